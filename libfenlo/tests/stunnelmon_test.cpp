/*
 * Tests the stunnel supervisor from its text functions up to its threads. Configuration text and
 * version are compared as plain strings, with no process started. The last test puts a shell
 * script on PATH in place of the real program, starts the monitor and checks that ending it
 * neither hangs nor leaves the process behind.
 */
#include "stunnelmon.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "logger.h"
#include "proxymanager.h"
#include "testutil.h"

using namespace Fenlo;
using FenloTest::ReadFile;
using FenloTest::TempDir;
using FenloTest::WriteFile;

namespace {

// Stands at the head of every configuration. With `foreground = yes` and an empty `pid`, stunnel
// stays the process that was started and writes no process ID file.
const std::string kGlobal =
    "sslVersion = all\nsocket = l:TCP_NODELAY=1\nsocket = r:TCP_NODELAY=1\nforeground = yes\npid =\n";
// The part of the service that no proxy setting changes; the cases differ in what follows
// `accept`.
const std::string kService = "[openvpn]\nclient = yes\naccept = localhost:1194\n";

struct ConfigCase {
    std::string name;
    std::string proxyKeys;  // fenlo.conf lines of the proxy section
    std::string serviceTail;
};

}  // namespace

// Without a proxy `connect` names the target. With one it names the proxy, and the target moves to
// `protocolHost`. The type "HTTP" in capitals is not recognized: the proxy's address is still
// used, but no `protocol` line is written.
TEST(StunnelMonitor, WritesOneServiceDirectOrThroughTheProxy) {
    const std::string p = "cirrane.fenlo.wan_proxy.";
    const std::vector<ConfigCase> cases = {
        {"no proxy", "", "connect = vpn.example:443\n"},
        {"http basic",
         p + "type=http\n" + p + "host=10.0.0.9\n" + p + "port=8888\n" + p + "authtype=basic\n" + p +
             "username=u\n" + p + "password=pw\n",
         "connect = 10.0.0.9:8888\nprotocolHost = vpn.example:443\nprotocol = connect\n"
         "protocolAuthentication = basic\nprotocolPassword = pw\nprotocolUsername = u\n"},
        {"socks5 without authentication",
         p + "type=socks5\n" + p + "host=h\n" + p + "port=1080\n" + p + "authtype=none\n",
         "connect = h:1080\nprotocolHost = vpn.example:443\nprotocol = socks\n"},
        {"unusable type", p + "type=HTTP\n" + p + "host=h\n" + p + "port=1\n",
         "connect = h:1\nprotocolHost = vpn.example:443\n"},
    };
    for (const ConfigCase& c : cases) {
        // A new folder for each case, so that no proxy key of the case before can take effect.
        TempDir dir;
        WriteFile(dir.file("fenlo.conf"), c.proxyKeys);
        ProxyManager proxy(ConfigFile::Create(dir.file("fenlo.conf")));
        StunnelService service{"openvpn", 1194, "vpn.example", 443, false};
        EXPECT_EQ(StunnelMonitor::ConfigText({service}, &proxy), kGlobal + kService + c.serviceTail)
            << c.name;
    }
}

// The last member of the service switches `accept` from localhost to 0.0.0.0. A null proxy is
// allowed and means a direct connection.
TEST(StunnelMonitor, AcceptsOnAllInterfacesWhenAsked) {
    StunnelService service{"web", 8080, "h", 1, true};
    EXPECT_EQ(StunnelMonitor::ConfigText({service}, nullptr),
              kGlobal + "[web]\nclient = yes\naccept = 0.0.0.0:8080\nconnect = h:1\n");
}

// The version must come from the second line. The first has none, and the third has one that
// belongs to OpenSSL. An empty report gives an empty version.
TEST(StunnelMonitor, TakesTheVersionFromTheLineNamingStunnel) {
    EXPECT_EQ(StunnelMonitor::VersionFromReport("Initializing inetd mode configuration\n"
                                                "stunnel 5.68 on x86_64-pc-linux-gnu platform\n"
                                                "Compiled with OpenSSL 3.0.9 30 May 2023\n"),
              "5.68");
    EXPECT_EQ(StunnelMonitor::VersionFromReport(""), "");
}

TEST(StunnelMonitor, EndWithoutStartOnlyLogs) {
    // The capture sees standard output only, so the log has to go there.
    SetLogOutputMode(LogToConsole);
    StunnelMonitor monitor({});
    testing::internal::CaptureStdout();
    monitor.EndThread();
    monitor.JoinThread();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find(":EndThread: Cannot join monitor thread, not yet running\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find(":JoinThread: Cannot join monitor thread, not yet running\n"), std::string::npos)
        << log;
    EXPECT_FALSE(monitor.IsRunning());
}

namespace {

// A directory on the front of PATH holding a stand-in for stunnel; the test runs inside it.
class FakeStunnel {
public:
    explicit FakeStunnel(const std::string& script)
        : oldPath_(getenv("PATH")), oldDir_(boost::filesystem::current_path()) {
        const std::string program = dir.file("tstunnel");
        WriteFile(program, "#!/bin/sh\n" + script);
        // Without the execute permission the script could not be started as a program.
        boost::filesystem::permissions(program, boost::filesystem::owner_all);
        // In front of the old PATH, so that the script is found before an installed program of the
        // same name.
        setenv("PATH", (dir.path().string() + ":" + oldPath_).c_str(), 1);
        // The script writes its `pid` file by a relative name, into the working directory it
        // inherits from the test.
        boost::filesystem::current_path(dir.path());
    }
    ~FakeStunnel() {
        setenv("PATH", oldPath_.c_str(), 1);
        // The members are destroyed after this body, so the process has left the folder before
        // `dir` goes.
        boost::filesystem::current_path(oldDir_);
    }
    // The process ID the stand-in wrote to "pid", 0 until it has.
    pid_t pid() const {
        const std::string text = ReadFile(dir.file("pid"));
        // The ID counts once its line end is there. A read in the middle of writing "1234\n" could
        // otherwise give 12.
        return text.empty() || text.back() != '\n' ? 0 : static_cast<pid_t>(std::stol(text));
    }
    pid_t waitForPid() const {
        // Waits at most about five seconds, 500 times 10 ms.
        for (int i = 0; i < 500 && pid() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pid();
    }

    TempDir dir;

private:
    std::string oldPath_;
    boost::filesystem::path oldDir_;
};

}  // namespace

TEST(StunnelMonitor, EndsAStunnelThatClosedItsOutputButKeepsRunning) {
    // `exec` keeps the process ID, so the number the shell writes is later that of `sleep`.
    // Sending its output to /dev/null closes the monitor's end of it while the process lives on.
    FakeStunnel fake("echo $$ > pid\nexec >/dev/null 2>&1\nexec sleep 30\n");
    // Held by a plain pointer because the monitor must not be destroyed while hung threads still
    // use it; it is deleted only after a proper end.
    auto* monitor =
        new StunnelMonitor({{"openvpn", 0, "127.0.0.1", 1, false}}, nullptr,
                           [](const std::string&, const std::string&, const std::vector<std::string>&) {});
    monitor->StartThread();
    ASSERT_TRUE(monitor->IsRunning());
    const pid_t pid = fake.waitForPid();
    ASSERT_NE(pid, 0);
    // The end of its output has been seen and the process is being waited for.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Shared with the thread, which may be detached and set the value after this test has
    // returned.
    auto ended = std::make_shared<std::promise<void>>();
    std::thread ender([monitor, ended] {
        monitor->EndThread();
        ended->set_value();
    });
    // Five seconds is well below the 30 of the script, so a process that simply ran out cannot
    // pass for one that was ended.
    const bool done = ended->get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!done) {
        ::kill(pid, SIGKILL);
        ender.detach();  // the monitor is left to its hung threads
        FAIL() << "EndThread hangs while stunnel is reaped";
    }
    ender.join();
    // Signal 0 only asks whether the ID exists. A zombie still counts as existing, so a failure
    // here shows that the process was also reaped.
    EXPECT_NE(::kill(pid, 0), 0) << "stunnel still runs or was not reaped";
    delete monitor;
}
