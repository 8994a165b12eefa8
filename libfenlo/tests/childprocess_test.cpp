/*
 * Exercises the POSIX helpers for child processes, signals, sockets and thread numbers against the
 * real system: it forks children, creates files and opens loopback sockets. Each test makes its
 * own resources and compares what the helper reports with what the kernel says or does. A child
 * has to be awaited before it is reaped, since reaping removes it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <csignal>
#include <fstream>
#include <thread>

#include "externalprogram.h"
#include "processsignals.h"
#include "socketoptions.h"
#include "systemlog.h"

namespace fs = boost::filesystem;

namespace {

// A child that ends by itself with `code`, or waits to be killed when `code` is negative.
pid_t StartChild(int code) {
    // From here two processes run this function. Only the parent returns from it; the child stays
    // in the branch below until it ends.
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (code < 0) {
            // pause() returns after a handled signal, so the loop keeps the child alive until a
            // signal ends it.
            for (;;) {
                ::pause();
            }
        }
        ::_exit(code);
    }
    return pid;
}

TEST(ChildProcess, ReapGivesTheExitCodeOrTheSignal) {
    struct Case {
        int code;  // what the child does: exit with it, or wait (-1) to be killed
        bool kill;
        int expected;
    };
    // A child ended by a signal is reported as 128 plus the signal number, so SIGKILL (9) gives
    // 137.
    const Case cases[] = {{0, false, 0}, {3, false, 3}, {-1, true, 128 + SIGKILL}};
    for (const Case& c : cases) {
        const pid_t pid = StartChild(c.code);
        ASSERT_GT(pid, 0);
        if (c.kill) {
            EXPECT_TRUE(Fenlo::KillProcess(pid));
        }
        // Waited for without reaping: the process is still there to be collected.
        EXPECT_TRUE(Fenlo::AwaitProcessEnd(pid));
        EXPECT_EQ(Fenlo::ReapProcess(pid), c.expected) << "exit " << c.code;
        // Collected once only.
        EXPECT_EQ(Fenlo::ReapProcess(pid), -1);
        EXPECT_FALSE(Fenlo::AwaitProcessEnd(pid));
    }
}

TEST(ChildProcess, ExecutableFilesNeedTheExecuteBit) {
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("fenlo-exec-%%%%%%%%");
    fs::create_directories(dir);
    struct Case {
        const char* name;
        int mode;  // -1: not created
        bool executable;
    };
    const Case cases[] = {{"script", 0755, true}, {"data", 0644, false}, {"missing", -1, false}};
    for (const Case& c : cases) {
        const fs::path path = dir / c.name;
        // With mode -1 the path is never created, which covers the answer for a missing file.
        if (c.mode >= 0) {
            std::ofstream(path.string()) << "#!/bin/sh\n";
            // The mode of a newly created file depends on the umask, so the bits under test are
            // set explicitly.
            ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.mode)), 0);
        }
        EXPECT_EQ(Fenlo::IsExecutableFile(path.string()), c.executable) << c.name;
    }
    fs::remove_all(dir);
}

TEST(PlatformSignals, HangupIsWatchedOnPosix) {
    EXPECT_EQ(Fenlo::HangupSignal(), SIGHUP);
}

TEST(SocketOptions, NoDelayOnTcpSocketsOnly) {
    const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(tcp, 0);
    EXPECT_TRUE(Fenlo::SetTcpNoDelay(tcp));
    int value = 0;
    socklen_t size = sizeof(value);
    ASSERT_EQ(::getsockopt(tcp, IPPROTO_TCP, TCP_NODELAY, &value, &size), 0);
    EXPECT_NE(value, 0);
    ::close(tcp);
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(udp, 0);
    EXPECT_FALSE(Fenlo::SetTcpNoDelay(udp));
    ::close(udp);
}

TEST(SocketOptions, SocketsAreKeptFromChildProcesses) {
    const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(tcp, 0);
    // A new socket starts without the close-on-exec flag, so finding it set further down proves
    // that the helper set it.
    ASSERT_EQ(::fcntl(tcp, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_TRUE(Fenlo::KeepSocketFromChildren(tcp));
    EXPECT_NE(::fcntl(tcp, F_GETFD) & FD_CLOEXEC, 0);
    ::close(tcp);
    // The number no longer names an open descriptor, so the helper has to report failure.
    EXPECT_FALSE(Fenlo::KeepSocketFromChildren(tcp));
}

// A second listener on the agent's port is refused, even one that asks for address reuse itself.
TEST(SocketOptions, AClaimedListenerAddressIsNotShared) {
    // Returns the descriptor even when bind or listen fails, so the caller closes it in both
    // cases. The check inside is an EXPECT because a fatal ASSERT cannot be used in a function
    // that returns a value.
    const auto listener = [](uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_TRUE(Fenlo::ClaimListenerAddress(fd));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const bool bound =
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(fd, 1) == 0;
        return std::make_pair(fd, bound);
    };
    // Port 0 lets the kernel choose a free port; getsockname then tells which one the second
    // listener has to try.
    const auto first = listener(0);
    ASSERT_TRUE(first.second);
    sockaddr_in bound{};
    socklen_t size = sizeof(bound);
    ASSERT_EQ(::getsockname(first.first, reinterpret_cast<sockaddr*>(&bound), &size), 0);
    const auto second = listener(ntohs(bound.sin_port));
    EXPECT_FALSE(second.second);
    ::close(second.first);
    ::close(first.first);
}

TEST(SystemLog, ThreadNumbersDifferBetweenThreads) {
    const long own = Fenlo::CurrentThreadNumber();
    EXPECT_EQ(own, static_cast<long>(::getpid()));  // the test's main thread leads its process
    // Starts equal to the test's own number, so the final check fails unless the thread stores a
    // different one.
    long other = own;
    std::thread([&] { other = Fenlo::CurrentThreadNumber(); }).join();
    EXPECT_NE(other, own);
}

}  // namespace
