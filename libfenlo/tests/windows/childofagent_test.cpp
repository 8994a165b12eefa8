// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "externalprogram.h"

namespace bp = boost::process;

namespace {

const char* const kInJob = "in the job: yes";
const char* const kOutOfJob = "in the job: no";

std::string OwnPath() {
    std::vector<char> buffer(32768);
    const DWORD size = ::GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    return std::string(buffer.data(), size);
}

struct Winsock {
    Winsock() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~Winsock() { ::WSACleanup(); }
};

// A listening socket on a free loopback port, inheritable as every socket is by default.
SOCKET Listen(unsigned short port, int* error) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(s, 1) != 0) {
        *error = ::WSAGetLastError();
        ::closesocket(s);
        return INVALID_SOCKET;
    }
    *error = 0;
    return s;
}

unsigned short PortOf(SOCKET s) {
    sockaddr_in address{};
    int length = sizeof(address);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

}  // namespace

// Not a test: the child of the one below, started as this program with a filter for it. It says
// whether it was in a job from its first moment, then waits to be ended.
TEST(ChildOfAgentOnWindows, DISABLED_ChildSaysWhetherItRunsInAJob) {
    BOOL inJob = FALSE;
    ::IsProcessInJob(::GetCurrentProcess(), nullptr, &inJob);
    std::printf("%s\n", inJob ? kInJob : kOutOfJob);
    std::fflush(stdout);
    ::Sleep(INFINITE);
}

TEST(ChildOfAgentOnWindows, RunsOnlyInTheJobAndHoldsNoneOfTheAgentsSockets) {
    Winsock winsock;
    BOOL parentInJob = TRUE;
    ASSERT_TRUE(::IsProcessInJob(::GetCurrentProcess(), nullptr, &parentInJob));
    ASSERT_FALSE(parentInJob) << "the test itself runs in a job: a child's job cannot be told";
    int error = 0;
    SOCKET listener = Listen(0, &error);
    ASSERT_NE(listener, INVALID_SOCKET) << error;
    const unsigned short port = PortOf(listener);

    bp::ipstream output;
    bp::child child(OwnPath(),
                    bp::args({"--gtest_filter=ChildOfAgentOnWindows.DISABLED_ChildSaysWhetherItRunsInAJob",
                              "--gtest_also_run_disabled_tests"}),
                    bp::std_in<bp::null, bp::std_out> output, bp::std_err > bp::null, Fenlo::ChildOfAgent());
    std::string line;
    while (std::getline(output, line) && line.rfind("in the job", 0) != 0) {
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    EXPECT_EQ(line, kInJob);

    // Were the listener inherited, the child would keep the port after the agent closed it.
    ::closesocket(listener);
    SOCKET again = Listen(port, &error);
    EXPECT_NE(again, INVALID_SOCKET) << "the port is still held: error " << error;
    if (again != INVALID_SOCKET) {
        ::closesocket(again);
    }
    child.terminate();
}
