#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commandlistener.h"
#include "livestatus.h"
#include "loggingconfig.h"

namespace Fenlo {

class ConfigFile;
class ProxyManager;
class DeviceWebServerHandler;
class ApplicationPriv;

// Called once by RunDaemon after every component has started.
class DeviceBoot {
public:
    virtual ~DeviceBoot() = default;
    virtual void Boot() = 0;
};

// The agent's single process-wide object: owns the command handler, the configuration file and
// every component, and runs the daemon lifecycle.
class Application {
public:
    static Application& Instance();

    int RunDaemon();

    // False when the command queue is full and the command was dropped.
    bool ProcessCommand(const std::string& component, const std::string& command, const std::string& data);
    void ProcessEvent(const std::string& component, const std::string& event,
                      const std::vector<std::string>& args);
    void ProcessEvent(const std::string& component, const std::string& event);

    std::vector<std::string> GetComponentNames() const;
    std::shared_ptr<CommandListener> GetComponent(const std::string& name) const;
    std::string GetComponentHelp(const std::string& name) const;
    void AddComponent(const std::string& name, const std::shared_ptr<CommandListener>& component);

    std::shared_ptr<ConfigFile> GetConfigFile() const;
    std::shared_ptr<ProxyManager> GetProxyManager() const;
    // The logging steward, or null while the agent has none.
    std::shared_ptr<LoggingConfigHolder> GetSteward() const;
    // What an operator checks first, as (key, value): registration, platform, both brokers, VPN
    // and data directory; "_since" keys say since when a connection is in its state.
    std::vector<std::pair<std::string, std::string>> GetOperatorInfo() const;
    // What the logging engine's history for the device page gained after `since`; empty without
    // a steward.
    LiveUpdate GetLiveUpdate(uint64_t since) const;
    // Needs no component, so "--version" works without loading the configuration.
    static std::string GetVersionString();

    void SetDeviceBoot(std::unique_ptr<DeviceBoot> boot);
    void SetDeviceConfig(const std::shared_ptr<CommandListener>& component);
    // The device page is off until a host sets a port; it then listens on 127.0.0.1 only.
    void SetWebServerHandler(const std::shared_ptr<DeviceWebServerHandler>& handler);
    void SetWebServerPort(uint16_t port, uint16_t fallbackPort);

    // Command-line front end. `prepare` readies the process for the daemon (data directory, working
    // directory, search path) before the instance is first built, so that the configuration file is
    // loaded from the data directory; a non-zero result ends the program with that code.
    static int RunFromCommandLine(int argc, char** argv, const std::function<int()>& prepare);

    // Process-wide settings written by the host before RunDaemon.
    static void SetDeviceName(const std::string& name);
    static std::string GetDeviceName();
    static void SetDeviceId(const std::string& id);
    static std::string GetDeviceId();
    static void SetApiEntryPointOverride(const std::string& url);
    static std::string GetApiEntryPointOverride();
    static void SetApplicationPublicId(const std::string& id);
    static std::string GetApplicationPublicId();
    static void SetApplicationSharedSecret(const std::string& secret);
    static std::string GetApplicationSharedSecret();
    // Set by the program before the instance is first built; without it the agent has no steward.
    static void SetStewardFactory(LoggingStewardFactory factory);

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

private:
    Application();
    ~Application();

    std::unique_ptr<ApplicationPriv> d_;
};

// Empty when the device ID is acceptable, else the reason.
std::string CheckDeviceId(const std::string& id);

}  // namespace Fenlo
