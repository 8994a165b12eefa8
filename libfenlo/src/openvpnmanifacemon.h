#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Fenlo {

class ProxyManager;
class OpenVpnManIfaceMonitorClientPriv;

// Receives (component, event, arguments); by default the application's event queue.
using VpnEventSink = std::function<void(const std::string& component, const std::string& event,
                                        const std::vector<std::string>& args)>;

// One connection to OpenVPN's management interface on 127.0.0.1: releases the start hold, turns
// state notifications into the "openvpn" events "connected" and "reconnecting", answers proxy
// credential queries and carries signal requests. All socket work runs on the client's own thread.
class OpenVpnManIfaceMonitorClient {
public:
    struct Settings {
        uint16_t port = 7505;
        // Sent as the first line when OpenVPN was started with a management password file.
        std::string password;
        std::shared_ptr<ProxyManager> proxy;
        VpnEventSink sink;
    };

    explicit OpenVpnManIfaceMonitorClient(Settings settings);
    ~OpenVpnManIfaceMonitorClient();

    void StartThread();
    void JoinThread();
    void EndThread();
    // False once the thread has ended by itself (connection given up, closed or failed).
    bool IsRunning() const;
    void QueueWriteLine(const std::string& line);

    OpenVpnManIfaceMonitorClient(const OpenVpnManIfaceMonitorClient&) = delete;
    OpenVpnManIfaceMonitorClient& operator=(const OpenVpnManIfaceMonitorClient&) = delete;

private:
    std::unique_ptr<OpenVpnManIfaceMonitorClientPriv> d_;
};

// The holder inside the OpenVPN monitor: one client per OpenVPN run.
class OpenVpnManIfaceMonitor {
public:
    OpenVpnManIfaceMonitor(std::shared_ptr<ProxyManager> proxy = nullptr, VpnEventSink sink = VpnEventSink());
    ~OpenVpnManIfaceMonitor();

    void StartThread(uint16_t port, const std::string& password = std::string());
    bool IsRunning();
    // A client was started for this run and its thread has ended, by itself or by EndThread:
    // OpenVPN cannot be reached or told anything any more. JoinThread ends the run.
    bool HasFailed();
    void JoinThread();
    void EndThread();
    void cmd_signal(const std::string& signal);

private:
    std::mutex mutex_;
    std::unique_ptr<OpenVpnManIfaceMonitorClient> client_;
    bool ended_ = false;  // EndThread ended this run's client
    std::shared_ptr<ProxyManager> proxy_;
    VpnEventSink sink_;
};

}  // namespace Fenlo
