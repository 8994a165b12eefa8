#include "openvpnmon.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "proxymanager.h"
#include "testutil.h"

using namespace Fenlo;
using FenloTest::ReadFile;
using FenloTest::TempDir;
using FenloTest::WriteFile;

namespace {

struct Case {
    std::string name;
    std::string profile;
    bool allowScripts;
    std::string text;
    bool hasRemote;
};

// "name accept-port host:port" for each stunnel service, to compare in one go.
std::vector<std::string> Services(const PreparedProfile& prepared) {
    std::vector<std::string> services;
    for (const StunnelService& s : prepared.stunnelServices) {
        services.push_back(s.name + " " + std::to_string(s.acceptPort) + " " + s.connectHost + ":" +
                           std::to_string(s.connectPort) + (s.acceptOnAllInterfaces ? " all" : ""));
    }
    return services;
}

}  // namespace

TEST(OpenVpnProfile, IsTrimmedAndKeptFromRunningPrograms) {
    const std::vector<Case> cases = {
        {"plain lines are trimmed", "  client \r\n\ndev tun\t\nremote 10.0.0.1 1194\n", false,
         "client\n\ndev tun\nremote 10.0.0.1 1194\n", true},
        {"hooks are dropped",
         "remote h 1\nscript-security 2\nup /bin/sh\n--plugin x.so\nroute-up \"/x\"\nlog /etc/passwd\n",
         false, "remote h 1\n", true},
        {"hooks stay when allowed", "remote h 1\nup /bin/sh\n", true, "remote h 1\nup /bin/sh\n", true},
        {"inline blocks are left alone", "<ca>\nup\nlog\n</ca>\n", false, "<ca>\nup\nlog\n</ca>\n", false},
        {"garbage has no remote", "<html><body>502</body></html>", false, "", false},
        {"remotes inside connection blocks",
         "client\n<connection>\nremote a 1194 udp\nup /bin/sh\n</connection>\n<connection>\nremote b 443 "
         "tcp\n</connection>\n",
         false,
         "client\n<connection>\nremote a 1194 udp\n</connection>\n<connection>\nremote b 443 "
         "tcp\n</connection>\n",
         true},
    };
    for (const Case& c : cases) {
        const PreparedProfile prepared = PrepareProfile(c.profile, c.allowScripts);
        EXPECT_EQ(prepared.text, c.text) << c.name;
        EXPECT_EQ(prepared.hasRemote, c.hasRemote) << c.name;
        EXPECT_FALSE(prepared.needsStunnel) << c.name;
    }
    EXPECT_EQ(PrepareProfile("up a\nplugin b\n", false).dropped, (std::vector<std::string>{"up", "plugin"}));
}

TEST(OpenVpnProfile, PointsEachStunnelRemoteAtItsOwnLocalPort) {
    struct Row {
        std::string name;
        std::string profile;
        std::string text;
        std::vector<std::string> services;
        std::vector<std::string> dropped;
    };
    const std::vector<Row> rows = {
        {"any case; the host name in lower case",
         "Remote VPN.Example.COM 443 STUNNEL\n",
         "remote localhost 1194\n",
         {"openvpn 1194 vpn.example.com:443"},
         {}},
        {"a comment mentioning both words is a comment",
         "# connect to the remote server through stunnel\nremote vpn.example.com 443 stunnel\n",
         "# connect to the remote server through stunnel\nremote localhost 1194\n",
         {"openvpn 1194 vpn.example.com:443"},
         {}},
        {"semicolon comment and trailing comment",
         "; remote old.example 443 stunnel\nremote a.example 443 stunnel # primary\n",
         "; remote old.example 443 stunnel\nremote localhost 1194\n",
         {"openvpn 1194 a.example:443"},
         {}},
        {"a backup server keeps its own host",
         "remote-random\nremote a.example 443 stunnel\nremote b.example 8443 stunnel\n",
         "remote-random\nremote localhost 1194\nremote localhost 1195\n",
         {"openvpn 1194 a.example:443", "openvpn-2 1195 b.example:8443"},
         {}},
        {"the same server twice shares its tunnel",
         "remote a 443 stunnel\nremote a 443 stunnel\n",
         "remote localhost 1194\nremote localhost 1194\n",
         {"openvpn 1194 a:443"},
         {}},
        {"stunnel remotes beside a direct one",
         "remote a 443 stunnel\nremote 10.0.0.9 1194 udp\n",
         "remote localhost 1194\nremote 10.0.0.9 1194 udp\n",
         {"openvpn 1194 a:443"},
         {}},
        {"a host named stunnel is a direct remote",
         "remote stunnel.example.com 1194\n",
         "remote stunnel.example.com 1194\n",
         {},
         {}},
        {"quoted and dashed",
         "--remote \"a.example\" '443' stunnel\nsetenv opt remote b 443 stunnel\n",
         "remote localhost 1194\nremote localhost 1195\n",
         {"openvpn 1194 a.example:443", "openvpn-2 1195 b:443"},
         {}},
        {"one per connection block",
         "<connection>\nremote a 443 stunnel\n</connection>\n<connection>\nremote b 443 "
         "stunnel\n</connection>\n",
         "<connection>\nremote localhost 1194\n</connection>\n<connection>\nremote localhost "
         "1195\n</connection>\n",
         {"openvpn 1194 a:443", "openvpn-2 1195 b:443"},
         {}},
        {"an invalid port is dropped; the next one still tunnels",
         "remote a 99999 stunnel\nremote b 0 stunnel\nremote c 443 stunnel\n",
         "remote localhost 1194\n",
         {"openvpn 1194 c:443"},
         {"remote", "remote"}},
        {"no port", "remote a stunnel\n", "", {}, {"remote"}},
        {"a host stunnel cannot name",
         "remote \"a b\" 443 stunnel\nremote b 443 stunnel\n",
         "remote localhost 1194\n",
         {"openvpn 1194 b:443"},
         {"remote"}},
        {"IPv6 server",
         "remote 2001:db8::1 443 stunnel\n",
         "remote localhost 1194\n",
         {"openvpn 1194 2001:db8::1:443"},
         {}},
    };
    for (const Row& row : rows) {
        const PreparedProfile prepared = PrepareProfile(row.profile, false);
        EXPECT_EQ(prepared.text, row.text) << row.name;
        EXPECT_EQ(Services(prepared), row.services) << row.name;
        EXPECT_EQ(prepared.needsStunnel, !row.services.empty()) << row.name;
        EXPECT_EQ(prepared.dropped, row.dropped) << row.name;
        EXPECT_EQ(prepared.hasRemote, !row.text.empty()) << row.name;
    }
}

TEST(OpenVpnProfile, NamesEveryStunnelRemoteItLeavesOut) {
    std::string profile;
    for (int i = 1; i <= 17; ++i) {
        profile += "remote s" + std::to_string(i) + ".example 443 stunnel\n";
    }
    profile += "remote x 70000 stunnel\n";
    const PreparedProfile prepared = PrepareProfile(profile, false);
    ASSERT_EQ(prepared.stunnelServices.size(), 16u);
    EXPECT_EQ(prepared.stunnelServices.back().acceptPort, 1209);
    ASSERT_EQ(prepared.droppedReasons.size(), 2u);
    EXPECT_NE(prepared.droppedReasons[0].find("remote s17.example 443 stunnel"), std::string::npos)
        << prepared.droppedReasons[0];
    EXPECT_NE(prepared.droppedReasons[1].find("remote x 70000 stunnel"), std::string::npos)
        << prepared.droppedReasons[1];
}

TEST(OpenVpnProfile, KeepsOnlyClientOptionsHoweverTheProfileSpellsThem) {
    struct Row {
        std::string name;
        std::string line;  // after "remote h 1\n"
        std::vector<std::string> dropped;
        std::string kept;  // what of `line` is written; empty when nothing
    };
    const std::vector<Row> rows = {
        {"double-quoted name", "\"up\" \"/bin/sh -c id\"", {"up"}, ""},
        {"single-quoted name", "'tls-verify' \"/usr/bin/touch /tmp/x\"", {"tls-verify"}, ""},
        {"leading dashes", "--ipchange /bin/true", {"ipchange"}, ""},
        {"setenv opt", "setenv opt script-security 2", {"script-security"}, ""},
        {"setenv opt with quotes", "setenv opt ipchange \"/bin/sh -c id\"", {"ipchange"}, ""},
        {"dashed setenv opt", "--setenv opt replay-persist /tmp/x", {"replay-persist"}, ""},
        {"quoted setenv opt", "\"setenv\" 'opt' up /bin/sh", {"up"}, ""},
        {"plain setenv", "setenv LD_PRELOAD /tmp/x.so", {"setenv"}, ""},
        {"file written where the profile says", "replay-persist /etc/cron.d/x", {"replay-persist"}, ""},
        {"engine", "engine dynamic", {"engine"}, ""},
        {"providers", "providers legacy default", {"providers"}, ""},
        {"pkcs11 providers", "pkcs11-providers /tmp/x.so", {"pkcs11-providers"}, ""},
        {"log file", "log-append /etc/passwd", {"log-append"}, ""},
        {"status file", "status /tmp/s 1", {"status"}, ""},
        {"upper case is another option to OpenVPN", "UP /bin/sh", {"UP"}, ""},
        {"mixed case", "Tls-Verify /bin/sh", {"Tls-Verify"}, ""},
        {"escaped blank keeps one word", "up\\ x /bin/sh", {"up x"}, ""},
        {"bad escape is refused by OpenVPN", "remote \\h 1", {"remote"}, ""},
        {"open quote", "cipher \"AES-256-GCM", {"cipher"}, ""},
        {"comment with hash", "# up /bin/sh", {}, "# up /bin/sh"},
        {"comment with semicolon", ";up /bin/sh", {}, ";up /bin/sh"},
        {"comment after an escape", "\\#up /bin/sh", {}, "\\#up /bin/sh"},
        {"trailing comment", "cipher AES-256-GCM # up", {}, "cipher AES-256-GCM # up"},
        {"continuation is no continuation", "cipher \\\nup /bin/sh", {"up"}, "cipher \\"},
        {"trailing escaped blank is trimmed away", "cipher x\\ ", {"cipher"}, ""},
        {"open word at the end", "cipher 'x", {"cipher"}, ""},
        {"a carriage return separates words", "dev tun\rup /bin/sh", {}, "dev tun\rup /bin/sh"},
        {"text after a zero byte is not read", std::string("verb 3\0up /bin/sh", 17), {}, "verb 3"},
        {"long line read in pieces", "# " + std::string(260, 'a') + " up /bin/sh", {"#"}, ""},
        {"script block", "<up>\n#!/bin/sh\nid\n</up>", {"<up>"}, ""},
        {"dashed script block", "--<tls-verify>\nx\n</tls-verify>", {"<tls-verify>"}, ""},
        {"unknown block", "<replay-persist>\nx\n</replay-persist>", {"<replay-persist>"}, ""},
        {"block with words is no block", "<ca> up", {"<ca>"}, ""},
        {"block without end", "<ca>\nx", {"<ca>"}, ""},
        {"end tag with a tail", "<ca>\nx\n</ca> up /bin/sh\nverb 3", {}, "<ca>\nx\n</ca>\nverb 3"},
        {"block ends at the first end tag",
         "<tls-auth>\n<ca>\n</tls-auth>\nup /bin/sh\n</ca>",
         {"up", "</ca>"},
         "<tls-auth>\n<ca>\n</tls-auth>"},
        {"hook inside a connection block",
         "<connection>\nremote b 2\n'up' x\n</connection>",
         {"up"},
         "<connection>\nremote b 2\n</connection>"},
        {"connection block without end", "<connection>\nup x", {"<connection>"}, ""},
        {"inline key material",
         "<key>\n-----BEGIN PRIVATE KEY-----\n</key>",
         {},
         "<key>\n-----BEGIN PRIVATE KEY-----\n</key>"},
        {"key from a file", "key /etc/fenlo/fenlo.key", {"key"}, ""},
        {"credentials from a file", "auth-user-pass fenlo.conf", {"auth-user-pass"}, ""},
        {"proxy credentials from a file", "http-proxy p 8080 /etc/shadow basic", {"http-proxy"}, ""},
        {"proxy asking the agent", "http-proxy p 8080 stdin basic", {}, "http-proxy p 8080 stdin basic"},
        {"socks credentials from a file", "socks-proxy p 1080 /etc/shadow", {"socks-proxy"}, ""},
        {"client options",
         "client\ndev tun\nproto udp\nnobind\nremote-cert-tls server\ncipher AES-256-GCM",
         {},
         "client\ndev tun\nproto udp\nnobind\nremote-cert-tls server\ncipher AES-256-GCM"},
        {"quoted allowed option", "\"verb\" '3'", {}, "\"verb\" '3'"},
        {"dashed allowed option", "--nobind", {}, "--nobind"},
        {"setenv opt allowed option", "setenv opt block-outside-dns", {}, "setenv opt block-outside-dns"},
        {"management taken by the agent", "management 0.0.0.0 7505", {"management"}, ""},
        {"configuration from elsewhere", "config /tmp/other.ovpn", {"config"}, ""},
        {"options real profiles use",
         "dev-node \"OpenVPN TAP\"\ncryptoapicert \"SUBJ:Fenlo\"\nstatic-challenge \"Enter PIN\" 1\n"
         "dns server 1 address 10.8.0.1\ntun-ipv6\nlladdr 00:ff:00:11:22:33\nuser nobody\ngroup "
         "nogroup\nmlock\n"
         "session-timeout 86400\ndhcp-renew\ndhcp-release\ntap-sleep 2\nsetenv FORWARD_COMPATIBLE 1\n"
         "setenv UV_SITE north",
         {},
         "dev-node \"OpenVPN TAP\"\ncryptoapicert \"SUBJ:Fenlo\"\nstatic-challenge \"Enter PIN\" 1\n"
         "dns server 1 address 10.8.0.1\ntun-ipv6\nlladdr 00:ff:00:11:22:33\nuser nobody\ngroup "
         "nogroup\nmlock\n"
         "session-timeout 86400\ndhcp-renew\ndhcp-release\ntap-sleep 2\nsetenv FORWARD_COMPATIBLE 1\n"
         "setenv UV_SITE north"},
        {"device file", "dev-node /dev/sda", {"dev-node"}, ""},
        {"other variables go to programs",
         "setenv LD_LIBRARY_PATH /tmp\nsetenv uv_x 1",
         {"setenv", "setenv"},
         ""},
        {"files outside the profile",
         "writepid /tmp/p\naskpass /etc/shadow\ncapath /etc\ncd /\ndaemon\nmemstats /tmp/m\npkcs11-id x",
         {"writepid", "askpass", "capath", "cd", "daemon", "memstats", "pkcs11-id"},
         ""},
    };
    for (const Row& row : rows) {
        const PreparedProfile prepared = PrepareProfile("remote h 1\n" + row.line + "\n", false);
        EXPECT_EQ(prepared.dropped, row.dropped) << row.name;
        EXPECT_EQ(prepared.dropped.size(), prepared.droppedReasons.size()) << row.name;
        EXPECT_EQ(prepared.text, "remote h 1\n" + (row.kept.empty() ? "" : row.kept + "\n")) << row.name;
    }
}

TEST(OpenVpnProfile, ScriptOptionsPassOnlyWhenScriptsAreAllowed) {
    const std::string profile =
        "remote h 1\n\"up\" /bin/x\nsetenv opt tls-verify /bin/y\nscript-security 2\nreplay-persist /tmp/z\n"
        "<engine>\nx\n</engine>\n";
    const PreparedProfile allowed = PrepareProfile(profile, true);
    EXPECT_EQ(allowed.text, "remote h 1\n\"up\" /bin/x\nsetenv opt tls-verify /bin/y\nscript-security 2\n");
    EXPECT_EQ(allowed.dropped, (std::vector<std::string>{"replay-persist", "<engine>"}));
    EXPECT_EQ(
        PrepareProfile(profile, false).dropped,
        (std::vector<std::string>{"up", "tls-verify", "script-security", "replay-persist", "<engine>"}));
    EXPECT_EQ(PrepareProfile(profile, false).droppedReasons[0],
              "it runs programs or writes files (see allow_scripts)");
    EXPECT_EQ(PrepareProfile(profile, false).droppedReasons[3], "it writes a file");
}

TEST(OpenVpnProfile, StartLineNamesOpenVpnItsVersionAndPlatform) {
    EXPECT_EQ(OpenVpnStartText("2026-12-15 19:00:00 OpenVPN 2.6.3 x86_64-pc-linux-gnu [SSL (OpenSSL)] [LZO]"),
              "OpenVPN 2.6.3 x86_64-pc-linux-gnu");
    EXPECT_EQ(OpenVpnStartText("Mon Jan 1 OpenVPN 2.4.6 arm-linux"), "OpenVPN 2.4.6 arm-linux");
    EXPECT_EQ(OpenVpnStartText("Options error: Unrecognized option or missing parameter(s)"), "");
}

TEST(OpenVpnProfile, VersionComesFromTheFirstLineOfNewerOpenVpn) {
    EXPECT_EQ(OpenVpnVersionFromFirstLine("OpenVPN 2.6.14 x86_64-pc-linux-gnu [SSL (OpenSSL)] [LZO]"),
              "2.6.14");
    EXPECT_EQ(OpenVpnVersionFromFirstLine("Options error: nothing"), "");
}

TEST(OpenVpnMonitorStates, NamesEveryStateAndUnknownOnes) {
    EXPECT_EQ(OpenVpnMonitor::StateName(OpenVpnMonitor::WaitingForStartCommand), "WaitingForStartCommand");
    EXPECT_EQ(OpenVpnMonitor::StateName(OpenVpnMonitor::NeedToExit), "NeedToExit");
    EXPECT_EQ(OpenVpnMonitor::StateName(13), "Unknown state: 13");
    EXPECT_EQ(OpenVpnMonitor::StateName(-1), "Unknown state: -1");
}

namespace {

struct Sent {
    std::string kind;  // "event" or "command"
    std::string component;
    std::string name;
    std::vector<std::string> args;
};

// A monitor whose events and commands are recorded instead of queued on the application.
class OpenVpnMonitorTest : public ::testing::Test {
protected:
    OpenVpnMonitorTest() {
        WriteFile(dir.file("fenlo.conf"), "");
        file = ConfigFile::Create(dir.file("fenlo.conf"));
    }
    ~OpenVpnMonitorTest() override {
        if (monitor) {
            monitor->EndThread();
        }
    }

    static OpenVpnMonitor::Timing fastTiming() {
        OpenVpnMonitor::Timing timing;
        timing.retryDelay = std::chrono::milliseconds(50);
        timing.retryJitter = std::chrono::milliseconds(0);
        return timing;
    }

    void start(bool registered = false, OpenVpnMonitor::Timing timing = fastTiming()) {
        OpenVpnMonitor::Outlet outlet;
        outlet.event = [this](const std::string& c, const std::string& e, const std::vector<std::string>& a) {
            record({"event", c, e, a});
        };
        outlet.command = [this](const std::string& c, const std::string& command, const std::string&) {
            record({"command", c, command, {}});
        };
        monitor = std::make_shared<OpenVpnMonitor>(*file->GetSection(OpenVpnMonitor::kSectionName),
                                                   std::make_shared<ProxyManager>(file), timing, outlet);
        monitor->StartThread(registered);
    }

    void record(const Sent& sent) {
        std::lock_guard<std::mutex> lock(mutex);
        this->sent.push_back(sent);
        changed.notify_all();
    }

    // Waits until `count` records with that name were sent.
    bool waitFor(const std::string& name, size_t count = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] {
            size_t n = 0;
            for (const Sent& s : sent) {
                n += s.name == name ? 1 : 0;
            }
            return n >= count;
        });
    }

    bool waitForState(OpenVpnMonitor::State state) {
        for (int i = 0; i < 500; ++i) {
            if (monitor->GetState() == state) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::string value(const std::string& key) { return file->GetValue(OpenVpnMonitor::kSectionName, key); }

    TempDir dir;
    std::shared_ptr<ConfigFile> file;
    std::shared_ptr<OpenVpnMonitor> monitor;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Sent> sent;
};

}  // namespace

TEST_F(OpenVpnMonitorTest, AutoconnectCommandStoresTheSettingAndReportsIt) {
    struct Row {
        std::string command;
        std::string stored;
        std::vector<std::string> args;
    };
    const std::vector<Row> rows = {
        {"autoconnect on", "1", {"autoconnect", "on", "ok"}},
        {"autoconnect  off ", "", {"autoconnect", "off", "ok"}},
        {"autoconnect on", "1", {"autoconnect", "on", "ok"}},
        {"autoconnect maybe", "1", {"autoconnect", "maybe", "invalid"}},
    };
    start();
    for (size_t i = 0; i < rows.size(); ++i) {
        monitor->ProcessCommand(rows[i].command, "");
        ASSERT_TRUE(waitFor("optset", i + 1));
        EXPECT_EQ(sent.back().args, rows[i].args) << rows[i].command;
        EXPECT_EQ(value("autoconnect"), rows[i].stored) << rows[i].command;
    }
}

TEST_F(OpenVpnMonitorTest, ConnectAsksForTheProfileAndDisconnectGoesIdle) {
    start();
    EXPECT_EQ(monitor->GetStatus(), "inactive");
    monitor->ProcessCommand("connect", "");
    ASSERT_TRUE(waitFor("downloadopenvpnconfig"));
    EXPECT_EQ(sent[0].name, "starting");
    EXPECT_EQ(sent[1].component, "apiclient");
    EXPECT_TRUE(waitForState(OpenVpnMonitor::WaitingForConfig));
    EXPECT_EQ(monitor->GetStatus(), "connecting");
    monitor->ProcessCommand("connect", "");  // already running: nothing new
    monitor->ProcessCommand("disconnect", "");
    ASSERT_TRUE(waitFor("stopping"));
    EXPECT_TRUE(waitForState(OpenVpnMonitor::WaitingForStartCommand));
    EXPECT_EQ(monitor->GetStatus(), "inactive");
    EXPECT_EQ(sent.size(), 3u);
}

TEST_F(OpenVpnMonitorTest, AFailedDownloadIsRetriedAndARefusalEndsTheAttempt) {
    start();
    monitor->ProcessCommand("connect", "");
    ASSERT_TRUE(waitFor("downloadopenvpnconfig"));
    ASSERT_TRUE(waitForState(OpenVpnMonitor::WaitingForConfig));
    monitor->ProcessEvent("apiclient", "apirequestexception", {"downloadopenvpnconfig", "0", "timeout"});
    ASSERT_TRUE(waitFor("downloadopenvpnconfig", 2));
    ASSERT_TRUE(waitForState(OpenVpnMonitor::WaitingForConfig));
    monitor->ProcessEvent("apiclient", "apiprotocolexception",
                          {"downloadopenvpnconfig", "0", "Not yet registered"});
    EXPECT_TRUE(waitForState(OpenVpnMonitor::WaitingForStartCommand));
}

TEST_F(OpenVpnMonitorTest, ADisabledTunnelNeitherStartsNorAutoconnects) {
    file->SetValue(OpenVpnMonitor::kSectionName, "disabled", "1");
    file->SetValue(OpenVpnMonitor::kSectionName, "autoconnect", "1");
    start(true);
    monitor->ProcessCommand("connect", "");
    ASSERT_TRUE(waitFor("openvpndisabled"));
    monitor->ProcessEvent("apiclient", "registered", {"id", "company"});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(monitor->GetState(), OpenVpnMonitor::WaitingForStartCommand);
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(OpenVpnMonitorTest, RegistrationWithAutoconnectStartsAndUnregistrationStops) {
    file->SetValue(OpenVpnMonitor::kSectionName, "autoconnect", "1");
    start(false);
    monitor->ProcessEvent("apiclient", "registered", {"id", "company"});
    ASSERT_TRUE(waitFor("downloadopenvpnconfig"));
    monitor->ProcessEvent("apiclient", "unregistered", {});
    ASSERT_TRUE(waitFor("stopping"));
}

TEST_F(OpenVpnMonitorTest, EventsOutOfTurnChangeNothing) {
    start();
    monitor->ProcessEvent("apiclient", "openvpnconfigdownloaded", {});
    monitor->ProcessEvent("stunnel", "ready", {});
    monitor->ProcessEvent("openvpn", "connected", {"10.8.0.2", "10.77.0.2"});
    monitor->ProcessEvent("openvpn", "reconnecting", {});
    monitor->ProcessEvent("proxymanager", "proxychanged", {});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(monitor->GetState(), OpenVpnMonitor::WaitingForStartCommand);
    EXPECT_TRUE(sent.empty());
}

namespace {

// Stand-ins for openvpn and stunnel on the front of PATH; the monitor runs inside the test's
// directory, where it writes the profile and the stand-ins write what they did.
class OpenVpnMonitorProgramsTest : public OpenVpnMonitorTest {
protected:
    OpenVpnMonitorProgramsTest() : oldPath_(getenv("PATH")), oldDir_(boost::filesystem::current_path()) {
        boost::filesystem::create_directories(dir.path() / "bin");
        setenv("PATH", ((dir.path() / "bin").string() + ":" + oldPath_).c_str(), 1);
        boost::filesystem::current_path(dir.path());
    }
    ~OpenVpnMonitorProgramsTest() override {
        if (monitor) {
            monitor->EndThread();
            monitor.reset();
        }
        for (const char* name : {"openvpn.pid", "stunnel.pid"}) {
            if (const pid_t pid = pidIn(name)) {
                ::kill(pid, SIGKILL);
            }
        }
        setenv("PATH", oldPath_.c_str(), 1);
        boost::filesystem::current_path(oldDir_);
    }

    void program(const std::string& name, const std::string& text) {
        const std::string path = (dir.path() / "bin" / name).string();
        WriteFile(path, text);
        boost::filesystem::permissions(path, boost::filesystem::owner_all);
    }

    // A management port nothing listens on.
    static uint16_t freePort() {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor acceptor(
            io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        return acceptor.local_endpoint().port();
    }

    OpenVpnMonitor::Timing timing() {
        OpenVpnMonitor::Timing t = fastTiming();
        t.restartDelay = std::chrono::milliseconds(100);
        t.managementPort = freePort();
        return t;
    }

    pid_t pidIn(const std::string& name) {
        const std::string text = ReadFile(dir.file(name));
        return text.empty() || text.back() != '\n' ? 0 : static_cast<pid_t>(std::stol(text));
    }

    // Whether the process is gone and reaped, waiting up to five seconds.
    static bool ends(pid_t pid) {
        for (int i = 0; i < 500; ++i) {
            if (::kill(pid, 0) != 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Answers the download command with `profile`, as the API client would.
    void deliver(const std::string& profile, size_t download) {
        ASSERT_TRUE(waitFor("downloadopenvpnconfig", download));
        ASSERT_TRUE(waitForState(OpenVpnMonitor::WaitingForConfig));
        WriteFile(dir.file("client.ovpn"), profile);
        monitor->ProcessEvent("apiclient", "openvpnconfigdownloaded", {});
    }

    // Passes stunnel's "ready" on, as the command handler would.
    void forwardReady(size_t count = 1) {
        ASSERT_TRUE(waitFor("ready", count));
        monitor->ProcessEvent("stunnel", "ready", {});
    }

    size_t count(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const Sent& s : sent) {
            n += s.name == name ? 1 : 0;
        }
        return n;
    }

    const std::string kStunnel =
        "#!/bin/sh\necho $$ > stunnel.pid\necho 'Configuration successful'\nexec sleep 30\n";

private:
    std::string oldPath_;
    boost::filesystem::path oldDir_;
};

}  // namespace

TEST_F(OpenVpnMonitorProgramsTest, AnOpenVpnThatCannotStartHangsNothingWhileTheTimeOutIsWatched) {
    program("openvpn", "not a program\n");  // executable, but exec refuses it
    start();
    std::atomic<bool> stop{false};
    auto* watched = monitor.get();
    // Every "reconnecting" runs the time-out supervision, so it races the failing start.
    auto stirring = std::make_shared<std::promise<void>>();
    std::thread stirrer([watched, &stop, stirring] {
        while (!stop) {
            watched->ProcessEvent("openvpn", "reconnecting", {});
        }
        stirring->set_value();
    });
    bool hung = false;
    for (size_t i = 1; i <= 40 && !hung; ++i) {
        monitor->ProcessCommand("connect", "");
        deliver("remote h 1\n", i);
        hung = !waitFor("openvpnerror", i);
    }
    stop = true;
    if (hung || stirring->get_future().wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        stirrer.detach();
        new std::shared_ptr<OpenVpnMonitor>(monitor);  // left to its hung threads
        monitor.reset();
        FAIL() << "the monitor hangs when OpenVPN cannot be started";
    }
    stirrer.join();
    ASSERT_EQ(sent.back().args.size(), 1u);
    EXPECT_EQ(sent.back().args[0].rfind("Could not start openvpn: ", 0), 0u) << sent.back().args[0];
}

TEST_F(OpenVpnMonitorProgramsTest, AStunnelThatNeverGetsReadyIsEndedAndTheTunnelStartedAgain) {
    program("tstunnel", "#!/bin/sh\necho $$ > stunnel.pid\nexec sleep 30\n");
    OpenVpnMonitor::Timing t = timing();
    t.stunnelReadyTimeout = std::chrono::milliseconds(300);
    start(false, t);
    monitor->ProcessCommand("connect", "");
    deliver("remote vpn.example 443 stunnel\n", 1);
    ASSERT_TRUE(waitFor("openvpnerror"));
    EXPECT_EQ(sent.back().args,
              std::vector<std::string>{"stunnel did not report a successful configuration within 1 seconds"});
    EXPECT_TRUE(ends(pidIn("stunnel.pid")));
    EXPECT_TRUE(waitFor("downloadopenvpnconfig", 2));
}

TEST_F(OpenVpnMonitorProgramsTest, DisconnectDuringTheRestartPauseEndsStunnel) {
    program("tstunnel", kStunnel);
    program("openvpn",
            "#!/bin/sh\necho 'x OpenVPN 2.6.3 x86_64-pc-linux-gnu [SSL]'\ntouch openvpn.ran\nexit 1\n");
    OpenVpnMonitor::Timing t = timing();
    t.restartDelay = std::chrono::seconds(30);
    start(false, t);
    monitor->ProcessCommand("connect", "");
    deliver("remote vpn.example 443 stunnel\n", 1);
    forwardReady();
    const pid_t stunnel = [&] {
        for (int i = 0; i < 500 && pidIn("stunnel.pid") == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pidIn("stunnel.pid");
    }();
    ASSERT_NE(stunnel, 0);
    // OpenVPN ended by itself; the monitor pauses before it fetches the profile again.
    for (int i = 0; i < 500 && !boost::filesystem::exists(dir.file("openvpn.ran")); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(waitForState(OpenVpnMonitor::NeedConfig));
    EXPECT_EQ(::kill(stunnel, 0), 0);
    monitor->ProcessCommand("disconnect", "");
    ASSERT_TRUE(waitFor("stopping"));
    EXPECT_TRUE(ends(stunnel));
    EXPECT_EQ(count("downloadopenvpnconfig"), 1u);
}

TEST_F(OpenVpnMonitorProgramsTest, ATakenManagementPortEndsOpenVpnAtOnceAndStartsItAgain) {
    program(
        "openvpn",
        "#!/bin/sh\necho $$ > openvpn.pid\necho 'x OpenVPN 2.6.3 x86_64-pc-linux-gnu [SSL]'\n"
        "echo 'x MANAGEMENT: Socket bind failed on local address [AF_INET]127.0.0.1:7505: Address already in "
        "use (errno=98)'\nexec sleep 30\n");
    start(false, timing());  // the connection time-out stays at its 120 s
    monitor->ProcessCommand("connect", "");
    deliver("remote h 1\n", 1);
    ASSERT_TRUE(waitFor("openvpnerror"));
    EXPECT_NE(sent.back().args.at(0).find("is already in use."), std::string::npos);
    for (int i = 0; i < 500 && pidIn("openvpn.pid") == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const pid_t first = pidIn("openvpn.pid");
    ASSERT_NE(first, 0);
    EXPECT_TRUE(waitFor("downloadopenvpnconfig", 2, std::chrono::seconds(10)));
    EXPECT_TRUE(ends(first));
}

TEST_F(OpenVpnMonitorProgramsTest, AProfileThatNeedsNoChangeIsUsedWithoutBeingWritten) {
    program("openvpn", "#!/bin/sh\necho $$ > openvpn.pid\nexec sleep 30\n");
    // Creating the temporary profile fails even for root while a folder holds its name.
    boost::filesystem::create_directory(dir.file("client.ovpn.tmp"));
    start(false, timing());
    monitor->ProcessCommand("connect", "");
    deliver("remote h 1\n", 1);
    for (int i = 0; i < 500 && pidIn("openvpn.pid") == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(pidIn("openvpn.pid"), 0);
    EXPECT_EQ(count("openvpnerror"), 0u);
}

TEST_F(OpenVpnMonitorProgramsTest, AProfileThatCannotBeRewrittenIsKeptWholeAndNotUsed) {
    program("openvpn", "#!/bin/sh\necho $$ > openvpn.pid\nexec sleep 30\n");
    boost::filesystem::create_directory(dir.file("client.ovpn.tmp"));
    start(false, timing());
    monitor->ProcessCommand("connect", "");
    deliver("  remote h 1\n", 1);
    ASSERT_TRUE(waitFor("openvpnerror"));
    EXPECT_EQ(sent.back().args, std::vector<std::string>{"OpenVPN profile could not be prepared"});
    EXPECT_EQ(ReadFile(dir.file("client.ovpn")), "  remote h 1\n");
    EXPECT_EQ(pidIn("openvpn.pid"), 0);
}
