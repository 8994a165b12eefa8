#pragma once

#include <future>
#include <string>

namespace Fenlo {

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

}  // namespace Fenlo
