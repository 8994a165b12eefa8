/*
 * Decides whether a local user may use the console, either by uid or by tracing a TCP connection
 * back to the uid owning the client's socket. CheckTcpPeer gets that uid from FindTcpSocketOwner
 * and hands it to CheckUser, which weighs it against root, the agent's effective user and the
 * allowed group. The owner is first asked of the kernel over netlink; if that gives no uid, the
 * /proc connection tables are parsed instead. Addresses and ports travel in host byte order and
 * are converted only where they meet the kernel's formats. A failed lookup ends in refusal.
 */
#include "consoleaccess.h"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "stringhelpers.h"

namespace Fenlo {
namespace {

// Closes the descriptor on whichever return path is taken; a negative value, as from a failed
// socket(), is held but not closed.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// A text that ParseDecimal accepts is taken as the gid itself, without asking the group database:
// "27" gives 27 even if no group has that number. Other texts are looked up by name. On false, gid
// is left untouched.
bool GroupId(const std::string& group, gid_t& gid) {
    unsigned long number = 0;
    if (ParseDecimal(group, number)) {
        gid = static_cast<gid_t>(number);
        return true;
    }
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group* found = nullptr;
    // The call also returns 0 when the name has no entry, so found must be tested as well.
    if (::getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return false;
    }
    gid = found->gr_gid;
    return true;
}

bool UserInGroup(uid_t uid, gid_t gid) {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return false;
    }
    // The primary group is in the passwd entry, so a match here saves the search through the
    // supplementary groups.
    if (found->pw_gid == gid) {
        return true;
    }
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // With too small an array the call returns a negative value and puts the needed number in
    // count. For a user in 100 groups the first call fails with count at 100, the array grows to
    // that, and the second call fills it. On success count is the number of entries written, which
    // bounds the loop below.
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
            return false;
        }
    }
    for (int i = 0; i < count; ++i) {
        if (groups[static_cast<size_t>(i)] == gid) {
            return true;
        }
    }
    return false;
}

}  // namespace

ConsoleAccess::ConsoleAccess(std::string allowedGroup) : allowedGroup_(std::move(allowedGroup)) {}

// Root and the agent's own effective user pass before the group is considered, so a missing or
// misspelt group cannot shut them out. With an empty group nobody else passes.
Result<> ConsoleAccess::CheckUser(uint32_t uid) const {
    if (uid == 0 || uid == ::geteuid()) {
        return {};
    }
    gid_t gid = 0;
    if (!allowedGroup_.empty() && GroupId(allowedGroup_, gid) && UserInGroup(uid, gid)) {
        return {};
    }
    return Fail("user " + std::to_string(uid) + " may not use the console");
}

Result<> ConsoleAccess::CheckTcpPeer(uint32_t clientAddress, uint16_t clientPort, uint32_t serverAddress,
                                     uint16_t serverPort) const {
    // The client's end goes in as the local one, because the owner of the client's socket is
    // wanted. With the ends swapped the lookup would describe the server's end of the same
    // connection.
    const Result<uint32_t> uid = FindTcpSocketOwner(clientAddress, clientPort, serverAddress, serverPort);
    if (!uid) {
        // Unknown owner: refused, never let through.
        return Fail("the client's user cannot be told (" + uid.error() + ")");
    }
    return CheckUser(uid.value());
}

namespace {

// An address as the connection tables print it: each 32-bit word of the network-order address
// as the machine holds it in memory, in hexadecimal. The bytes in network order, or empty.
std::vector<uint8_t> TableAddressBytes(const std::string& hex) {
    if ((hex.size() != 8 && hex.size() != 32) ||
        hex.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) {
        return {};
    }
    std::vector<uint8_t> bytes;
    for (size_t at = 0; at < hex.size(); at += 8) {
        const uint32_t word = static_cast<uint32_t>(std::stoul(hex.substr(at, 8), nullptr, 16));
        uint8_t part[4];
        std::memcpy(part, &word, sizeof(part));
        bytes.insert(bytes.end(), part, part + 4);
    }
    return bytes;
}

// "ADDRESS:PORT" of a table line against an IPv4 end in host byte order; IPv6 only when IPv4-mapped.
bool SameEnd(const std::string& field, uint32_t address, uint16_t port) {
    const size_t colon = field.find(':');
    if (colon == std::string::npos || field.size() - colon - 1 != 4 ||
        field.find_first_not_of("0123456789ABCDEFabcdef", colon + 1) != std::string::npos) {
        return false;
    }
    // Unlike the address, the port is printed as a plain host-order number: "1F90" is 8080.
    if (std::stoul(field.substr(colon + 1), nullptr, 16) != port) {
        return false;
    }
    const std::vector<uint8_t> bytes = TableAddressBytes(field.substr(0, colon));
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    size_t at = 0;
    if (bytes.size() == 16 && std::memcmp(bytes.data(), kMapped, sizeof(kMapped)) == 0) {
        // The IPv4 address is the last four of the sixteen bytes, after the ::ffff: prefix.
        at = 12;
    } else if (bytes.size() != 4) {
        return false;
    }
    const uint8_t expected[4] = {static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                                 static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    return std::memcmp(bytes.data() + at, expected, sizeof(expected)) == 0;
}

// Sends one netlink request naming both ends of the connection and takes the uid from the reply.
// Failures come back as text, which FindTcpSocketOwner keeps for its own error.
Result<uint32_t> AskSocketDiagnostics(uint32_t localAddress, uint16_t localPort, uint32_t remoteAddress,
                                      uint16_t remotePort) {
    Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) {
        return Fail(std::string("socket diagnostics unavailable: ") + std::strerror(errno));
    }
    struct {
        struct nlmsghdr header;
        struct inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without a dump flag the kernel looks up the one socket described by the id below instead of
    // listing them.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0U;
    message.request.id.idiag_sport = htons(localPort);
    message.request.id.idiag_dport = htons(remotePort);
    message.request.id.idiag_src[0] = htonl(localAddress);
    message.request.id.idiag_dst[0] = htonl(remoteAddress);
    // The kernel's cookie for the socket is not known here; this value tells it to match on
    // addresses and ports alone.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    struct sockaddr_nl kernel {};
    // nl_pid stays zero, which is the kernel's own netlink address.
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &message, sizeof(message), 0, reinterpret_cast<struct sockaddr*>(&kernel),
                 sizeof(kernel)) < 0) {
        return Fail(std::string("socket diagnostics request failed: ") + std::strerror(errno));
    }
    // The buffer is read through nlmsghdr pointers below, so it needs that type's alignment.
    alignas(struct nlmsghdr) char buffer[8192];
    const ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), 0);
    if (n < 0) {
        return Fail(std::string("socket diagnostics answer failed: ") + std::strerror(errno));
    }
    auto* header = reinterpret_cast<struct nlmsghdr*>(buffer);
    int remaining = static_cast<int>(n);
    for (; NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining)) {
        if (header->nlmsg_type == NLMSG_ERROR) {
            const auto* failure = static_cast<const struct nlmsgerr*>(NLMSG_DATA(header));
            // The kernel reports a negative errno, hence the sign change before strerror.
            return Fail(std::string("no such socket: ") + std::strerror(-failure->error));
        }
        // The length is checked first, so idiag_uid is not read from a message too short to hold
        // it.
        if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            header->nlmsg_len >= NLMSG_LENGTH(sizeof(struct inet_diag_msg))) {
            const auto* diag = static_cast<const struct inet_diag_msg*>(NLMSG_DATA(header));
            return static_cast<uint32_t>(diag->idiag_uid);
        }
    }
    return Fail("no answer for the socket");
}

}  // namespace

// Scans the text of a /proc/net/tcp style table for the line whose two ends both match. Lines with
// fewer than eight fields are skipped, and uid is written only when true is returned.
bool FindTcpOwnerInTable(const std::string& table, uint32_t localAddress, uint16_t localPort,
                         uint32_t remoteAddress, uint16_t remotePort, uint32_t& uid) {
    std::istringstream lines(table);
    std::string line;
    // The heading first; then "sl local rem st queues tr:when retrnsmt uid timeout inode ...".
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, owner;
        // The queue and timer pairs are each joined by a colon and read as one word, which makes
        // the uid the eighth field.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> owner)) {
            continue;
        }
        if (SameEnd(local, localAddress, localPort) && SameEnd(remote, remoteAddress, remotePort) &&
            !owner.empty() && owner.find_first_not_of("0123456789") == std::string::npos) {
            uid = static_cast<uint32_t>(std::stoul(owner));
            return true;
        }
    }
    return false;
}

// Any failure of the netlink query, including "no such socket", leads on to the tables; its text
// is kept and returned if they have no match either.
Result<uint32_t> FindTcpSocketOwner(uint32_t localAddress, uint16_t localPort, uint32_t remoteAddress,
                                    uint16_t remotePort) {
    const Result<uint32_t> asked = AskSocketDiagnostics(localAddress, localPort, remoteAddress, remotePort);
    if (asked) {
        return asked;
    }
    // A kernel without TCP socket diagnostics (inet_diag), or an emulator that does not pass them
    // on, still has the connection tables: slower to read, but the same answer.
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(path);
        std::ostringstream text;
        text << in.rdbuf();
        uint32_t uid = 0;
        // A table that could not be opened leaves the stream false, and the loop goes on to the
        // next one.
        if (in && FindTcpOwnerInTable(text.str(), localAddress, localPort, remoteAddress, remotePort, uid)) {
            return uid;
        }
    }
    return Fail(asked.error() + "; not in /proc/net/tcp either");
}

}  // namespace Fenlo
