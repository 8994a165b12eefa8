/*
 * Checks FindTcpOwnerInTable, which searches text in the format of Linux's /proc/net/tcp and
 * /proc/net/tcp6 for the socket with the given local and remote ends, and hands back its user id.
 * One test uses fixed tables with near misses; the other makes a real connection and looks for it
 * in the live table. Addresses and ports are passed in host byte order, while the tables print
 * them in hexadecimal.
 */
#include "consoleaccess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "plainlistener.h"

using Fenlo::FindTcpOwnerInTable;

namespace {

// Kept in host byte order: it needs htonl before it goes into a socket address, and adding 1 gives
// 127.0.0.2.
constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1

// As a little-endian machine prints them (x86, ARM): 127.0.0.1:9240 is "0100007F:2418".
const char* const kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:2418 00000000:0000 0A 00000000:00000000 00:00000000 00000000   105        0 23456 1 "
    "0000000000000000 100 0 0 10 0\n"
    "   1: 0200007F:D431 0100007F:2418 01 00000000:00000000 00:00000000 00000000  2000        0 23458 1 "
    "0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:D431 0100007F:2418 01 00000000:00000000 00:00000000 00000000  1000        0 23457 1 "
    "0000000000000000 20 4 30 10 -1\n"
    "   3: 0100007F:2418 0100007F:D431 01 00000000:00000000 00:00000000 00000000   105        0 23459 1 "
    "0000000000000000 20 4 30 10 -1\n"
    "   4: garbage\n";

// Both lines have the same ports, 0xD432 = 54322 and 0x2418 = 9240, so only the address tells them
// apart: ::1 first, then ::ffff:127.0.0.1. Each 32-bit word is printed as a little-endian number,
// which turns the bytes 00 00 FF FF into "FFFF0000".
const char* const kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue "
    "tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:D432 00000000000000000000000001000000:2418 01 00000000:00000000 "
    "00:00000000 00000000  3000        0 1 1 0000000000000000 20 4 30 10 -1\n"
    "   1: 0000000000000000FFFF00000100007F:D432 0000000000000000FFFF00000100007F:2418 01 00000000:00000000 "
    "00:00000000 00000000  1001        0 2 1 0000000000000000 20 4 30 10 -1\n";

// The number 1 has its 1 in the first byte in memory only when the low byte is stored first.
bool LittleEndian() {
    const uint16_t one = 1;
    return *reinterpret_cast<const uint8_t*>(&one) == 1;
}

}  // namespace

TEST(ConsoleAccess, FindsTheOwnerOfAConnectionInTheKernelsTables) {
    if (!LittleEndian()) {
        GTEST_SKIP() << "the tables are written as a little-endian machine prints them";
    }
    const struct {
        const char* what;
        const char* table;
        uint16_t localPort;
        uint32_t remoteAddress;
        uint16_t remotePort;
        int expected;  // -1: not found
    } cases[] = {
        {"the client's end of the console connection", kTcp, 54321, kLoopback, 9240, 1000},
        {"the same ports from another address are another socket", kTcp, 54321, kLoopback + 1, 9240, -1},
        {"the agent's end is the other way round", kTcp, 9240, kLoopback, 54321, 105},
        {"a listener has no remote end", kTcp, 9240, 0, 0, 105},
        {"no such connection", kTcp, 54322, kLoopback, 9240, -1},
        {"IPv4-mapped in the IPv6 table, not the ::1 line before it", kTcp6, 54322, kLoopback, 9240, 1001},
        {"an IPv4 end is never an IPv6 loopback line", kTcp6, 54322, 1, 9240, -1},
    };
    for (const auto& c : cases) {
        // No line of the tables has this user id, so a match that forgets to set uid fails the
        // comparison.
        uint32_t uid = 4242;
        const bool found =
            FindTcpOwnerInTable(c.table, kLoopback, c.localPort, c.remoteAddress, c.remotePort, uid);
        EXPECT_EQ(found ? static_cast<int>(uid) : -1, c.expected) << c.what;
    }
}

TEST(ConsoleAccess, FindsItsOwnConnectionInProcNetTcp) {
    FenloTest::PlainListener listener;
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(kLoopback);
    server.sin_port = htons(listener.port);
    // The kernel lists the connection once connect has returned, so the table can be read right
    // away.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&server), sizeof(server)), 0);
    sockaddr_in mine{};
    socklen_t length = sizeof(mine);
    // The kernel chose the client's port during connect, and the lookup needs it.
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &length), 0);

    std::ifstream in("/proc/net/tcp");
    std::ostringstream text;
    text << in.rdbuf();
    uint32_t uid = 4242;
    EXPECT_TRUE(FindTcpOwnerInTable(text.str(), ntohl(mine.sin_addr.s_addr), ntohs(mine.sin_port), kLoopback,
                                    listener.port, uid))
        << text.str();
    // A new socket belongs to the effective user of the process, hence geteuid and not getuid.
    EXPECT_EQ(uid, ::geteuid());
    ::close(client);
}
