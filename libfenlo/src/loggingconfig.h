#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "livestatus.h"
#include "loggingcounters.h"

namespace Fenlo {

class CommandListener;
class ConfigFileSection;
class ProxyManager;

// A logging configuration as the platform sends it: hash and configuration text.
struct LoggingConfig {
    std::string hash;
    std::string config;
};

// What the command channel needs of the logging steward: it hands over configurations received
// from the platform and reports the one in force.
class LoggingConfigHolder {
public:
    virtual ~LoggingConfigHolder() = default;
    // An invalid future when the configuration is refused; else ready once it is applied.
    virtual std::future<void> SetLoggingConfig(const LoggingConfig& config) = 0;
    virtual LoggingConfig GetLoggingConfig() = 0;
};

// What the application needs of the logging steward to own it. The steward lives in the
// logging engine's library, which builds on this one, so the program hands the application a
// factory for it.
class LoggingSteward : public LoggingConfigHolder {
public:
    virtual void start() = 0;
    virtual void stop() = 0;
    // The command front, registered as "logging_steward".
    virtual std::shared_ptr<CommandListener> getApp() = 0;
    virtual void setConfigSection(const ConfigFileSection& section) = 0;
    // What an operator asks first, as (key, value): the configuration in force, its devices and
    // their pull applications.
    virtual std::vector<std::pair<std::string, std::string>> describe() { return {}; }
    // Keeps the device page's history of tag values and rates from now on: only an agent that
    // serves the page pays for it.
    virtual void keepLiveHistory() {}
    // What the history gained after `since` (a cursor from an earlier update; 0 for everything).
    virtual LiveUpdate liveUpdate(uint64_t since) {
        (void)since;
        return {};
    }
    // Every configured device's counters, in ID order; cheap enough to call every second.
    virtual std::vector<DeviceCounterSnapshot> deviceCounters() { return {}; }
    // The same with the engine's other counts.
    virtual LoggingEngineCounters engineCounters() { return {}; }
};

// What the agent hands the logging engine when it creates it; the engine reaches the rest of the
// agent only through these.
struct LoggingEngineHost {
    // The agent's version, named in the push interface's greeting; asked each time the push
    // interface starts, once the host has been prepared.
    std::function<std::string()> version;
    // The WAN proxy the logging connection goes through; none when null.
    std::shared_ptr<ProxyManager> proxyManager;
    // Queues a command for one component; false when it was dropped.
    std::function<bool(const std::string& component, const std::string& command, const std::string& data)>
        processCommand;
    // Raises an event to every component.
    std::function<void(const std::string& component, const std::string& event,
                       const std::vector<std::string>& args)>
        processEvent;
};

using LoggingStewardFactory = std::function<std::shared_ptr<LoggingSteward>(const LoggingEngineHost& host)>;

}  // namespace Fenlo
