#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commandlistener.h"
#include "openvpnmanifacemon.h"

namespace Fenlo {

class ProxyManager;
class StunnelMonitorPriv;

struct StunnelService {
    std::string name;
    uint16_t acceptPort = 0;
    std::string connectHost;
    uint16_t connectPort = 0;
    bool acceptOnAllInterfaces = false;
};

// Runs the text-mode stunnel as a local TLS client for the services given, optionally through the
// agent's proxy, and raises "ready" of "stunnel" when it reports a successful configuration.
// Never registered as a component.
class StunnelMonitor : public CommandListener {
public:
    static const char* const kConfigFileName;  // "stunnel.conf"

    StunnelMonitor(std::vector<StunnelService> services, std::shared_ptr<ProxyManager> proxy = nullptr,
                   VpnEventSink sink = VpnEventSink());
    ~StunnelMonitor() override;

    void StartThread();
    void JoinThread();
    void EndThread();
    // True from a successful start until EndThread.
    bool IsRunning() const;

    // The configuration file's text for these services and proxy settings; the debug lines
    // about the proxy are logged while it is built.
    static std::string ConfigText(const std::vector<StunnelService>& services, const ProxyManager* proxy);
    // The stunnel version for the user agent; empty when stunnel is not installed.
    static std::string Version();
    // The version word of stunnel's "-version" report (the line that starts with "stunnel ").
    static std::string VersionFromReport(const std::string& report);

private:
    std::unique_ptr<StunnelMonitorPriv> d_;
};

}  // namespace Fenlo
