#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commandlistener.h"
#include "configfile.h"
#include "openvpnmanifacemon.h"
#include "stunnelmon.h"

namespace Fenlo {

class ProxyManager;
class OpenVpnMonitorPriv;

// The result of preparing a downloaded profile for use.
struct PreparedProfile {
    std::string text;
    bool needsStunnel = false;
    // One tunnel per stunnel server the profile names.
    std::vector<StunnelService> stunnelServices;
    bool hasRemote = false;
    // Options left out, and for each why.
    std::vector<std::string> dropped;
    std::vector<std::string> droppedReasons;
};

// Rewrites a profile: every line trimmed; each "remote HOST PORT stunnel" line pointed at its own
// local stunnel port (one service per server; a line stunnel cannot carry is dropped); and only the options a
// client profile needs kept, read as OpenVPN reads them (quotes, escapes, "--", "setenv opt", inline blocks,
// <connection> blocks). Options that run programs are kept too when `allowScripts`.
PreparedProfile PrepareProfile(const std::string& profile, bool allowScripts);

// The version part of OpenVPN's first "--version" line when it lacks the " built on " marker.
std::string OpenVpnVersionFromFirstLine(const std::string& line);

// What OpenVPN's first output line says about the program started ("OpenVPN", version and
// platform); empty when the line does not name OpenVPN.
std::string OpenVpnStartText(const std::string& line);

// Delays of the OpenVPN monitor; the defaults are the agent's values.
struct OpenVpnMonitorTiming {
    std::chrono::milliseconds firstConnectTimeout{std::chrono::seconds(120)};
    // Once a profile has connected: this plus a random part of up to knownConnectSpread.
    std::chrono::milliseconds knownConnectTimeout{std::chrono::seconds(900)};
    std::chrono::milliseconds knownConnectSpread{std::chrono::seconds(300)};
    // Download retry: this plus or minus up to retryJitter.
    std::chrono::milliseconds retryDelay{std::chrono::seconds(30)};
    std::chrono::milliseconds retryJitter{std::chrono::seconds(5)};
    // Pause before OpenVPN is started again after it ended by itself.
    std::chrono::milliseconds restartDelay{std::chrono::seconds(10)};
    // Wait for OpenVPN to leave after SIGTERM before it is killed.
    std::chrono::milliseconds gracePeriod{std::chrono::seconds(5)};
    // Wait for stunnel to report a successful configuration before OpenVPN is started again.
    std::chrono::milliseconds stunnelReadyTimeout{std::chrono::seconds(60)};
    uint16_t managementPort = 7505;
};

// The component "openvpn": brings the VPN tunnel up, watches it and tears it down.
class OpenVpnMonitor : public CommandListener {
public:
    enum State : int32_t {
        WaitingForStartCommand = 0,
        NeedConfig = 1,
        WaitingForConfig = 2,
        ConfigReceiveFailed = 3,
        ConfigReceived = 4,
        StartingStunnel = 5,
        StunnelReady = 6,
        ReadyToStart = 7,
        WaitingForStarted = 8,
        Started = 9,
        NeedToRestart = 10,
        NeedToStop = 11,
        NeedToExit = 12
    };
    static std::string StateName(int32_t state);
    // What an operator is told of the state: "connected", "connecting" or "inactive".
    static std::string StatusText(int32_t state);

    static const char* const kSectionName;  // "cirrane.fenlo.openvpn"

    using Timing = OpenVpnMonitorTiming;

    // Where the monitor's events and commands go; empty members mean the application.
    struct Outlet {
        VpnEventSink event;
        std::function<void(const std::string& component, const std::string& command, const std::string& data)>
            command;
    };

    OpenVpnMonitor(ConfigFileSection section, std::shared_ptr<ProxyManager> proxy, Timing timing = Timing(),
                   Outlet outlet = Outlet());
    ~OpenVpnMonitor() override;

    void ProcessCommand(const std::string& command, const std::string& data) override;
    void ProcessEvent(const std::string& component, const std::string& event,
                      const std::vector<std::string>& args) override;
    std::string GetStatus() override;
    std::string GetHelp() override;

    void StartThread(bool registered);
    void JoinThread();
    void EndThread();

    State GetState() const;

    // The OpenVPN version for the user agent; empty when OpenVPN is not installed.
    static std::string openVpnVersion();

private:
    std::unique_ptr<OpenVpnMonitorPriv> d_;
};

}  // namespace Fenlo
