#include "openvpnmon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "proxymanager.h"
#include "testutil.h"

using namespace Fenlo;
using FenloTest::TempDir;
using FenloTest::WriteFile;

namespace {

struct Case {
    std::string name;
    std::string profile;
    bool allowScripts;
    std::string text;
    bool needsStunnel;
    std::string host;
    uint16_t port;
    bool hasRemote;
};

}  // namespace

TEST(OpenVpnProfile, IsTrimmedPointedAtStunnelAndKeptFromRunningPrograms) {
    const std::vector<Case> cases = {
        {"plain lines are trimmed", "  client \r\n\ndev tun\t\nremote 10.0.0.1 1194\n", false,
         "client\n\ndev tun\nremote 10.0.0.1 1194\n", false, "", 0, true},
        {"stunnel remote, any case", "Remote VPN.Example.COM 443 STUNNEL\nremote other 1 stunnel\n", false,
         "remote localhost 1194\nremote localhost 1194\n", true, "vpn.example.com", 443, true},
        {"invalid port is kept", "remote h 99999 stunnel\n", false, "remote h 99999 stunnel\n", true, "h", 0,
         true},
        {"unrecognised mention is kept", "# remote via stunnel\nremote h 1\n", false,
         "# remote via stunnel\nremote h 1\n", true, "remote", 0, true},
        {"hooks are dropped",
         "remote h 1\nscript-security 2\nup /bin/sh\n--plugin x.so\nroute-up \"/x\"\nlog /etc/passwd\n",
         false, "remote h 1\n", false, "", 0, true},
        {"hooks stay when allowed", "remote h 1\nup /bin/sh\n", true, "remote h 1\nup /bin/sh\n", false, "",
         0, true},
        {"inline blocks are left alone", "<ca>\nup\nlog\n</ca>\n", false, "<ca>\nup\nlog\n</ca>\n", false, "",
         0, false},
        {"garbage has no remote", "<html><body>502</body></html>", false, "<html><body>502</body></html>\n",
         false, "", 0, false},
    };
    for (const Case& c : cases) {
        const PreparedProfile prepared = PrepareProfile(c.profile, c.allowScripts);
        EXPECT_EQ(prepared.text, c.text) << c.name;
        EXPECT_EQ(prepared.needsStunnel, c.needsStunnel) << c.name;
        EXPECT_EQ(prepared.hasRemote, c.hasRemote) << c.name;
        if (c.needsStunnel) {
            EXPECT_EQ(prepared.stunnelHost, c.host) << c.name;
            EXPECT_EQ(prepared.stunnelPort, c.port) << c.name;
        }
    }
    EXPECT_EQ(PrepareProfile("up a\nplugin b\n", false).dropped, (std::vector<std::string>{"up", "plugin"}));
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

    void start(bool registered = false) {
        OpenVpnMonitor::Timing timing;
        timing.retryDelay = std::chrono::milliseconds(50);
        timing.retryJitter = std::chrono::milliseconds(0);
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
    bool waitFor(const std::string& name, size_t count = 1) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] {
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
