#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "loggingconfig.h"

namespace Lodrin {

class StewardPriv;
class StewardApp;

enum StewardEventType : int32_t {
    APP_STARTUP = 0,
    LOGGING_CONFIG_SET = 1,
    PROXY_CHANGED = 2,
    APP_CONFIG_EXECUTED = 3,
    RECEIVED_TRR_CONFIG = 4,
    ERROR_TRR_CONFIG = 5,
    TRR_CONFIG_TIMER = 6,
    TRR_CONN_FAILED = 7,
    RECONNECT_CMD = 8,
    ENABLE_REALTIME = 9,
    DISABLE_REALTIME = 10,
    UNREGISTERED = 11,
    APP_SHUTDOWN = 12
};

enum StewardState : int32_t {
    UNINITIALIZED = 0,
    DORMANT = 1,
    WAITING_FOR_TRR_CONFIG = 2,
    WAITING_FOR_TRR_CONFIG_TIMER = 3,
    BUSY = 4,
    CLOSED_DOWN = 5
};

const char* StewardEventName(int32_t type);
const char* StewardStateName(int32_t state);

struct StewardEvent {
    StewardEventType type = APP_STARTUP;
    std::vector<std::string> args;
    std::shared_ptr<std::promise<void>> promise;
};

// The hash the platform sends with a logging configuration.
std::string LoggingConfigHash(const std::string& salt, const std::string& config);
// The salt both sides use unless the section "cirrane.dunmere.steward" sets "hash_salt".
std::string BuiltInLoggingConfigSalt();

// The data-logging engine's supervisor: owns the device registry, the transmission thread, the
// push interface and the pull-application manager, and drives them from one state machine on its
// own thread.
class Steward final : public Fenlo::LoggingSteward {
public:
    struct Options {
        uint16_t realTimeQueueLimit = 5;
        // Points the storage takes each round; room for a round of a device pushing at full speed.
        uint16_t historicalQueueLimit = 16384;
        uint16_t connectTimeout = 120;      // seconds
        uint16_t keepAlive = 10;            // seconds
        uint16_t pullAppRestartDelay = 60;  // seconds
        std::string pullAppSuffix;
        uint16_t pushPort = 9230;
        // A push client must have selected its device within this time.
        std::chrono::milliseconds pushSelectDeadline{30000};
        // Drops (full queues, rate limits) are summed up in one notice at most this often.
        std::chrono::milliseconds dropReportInterval{60000};
        std::chrono::milliseconds brokerConfigRetry{30000};
        std::chrono::milliseconds realTimeWindow{30000};
        // The rest of the agent, as the application hands it over.
        Fenlo::LoggingEngineHost host;
        // Sends "downloadmqttlodrinconfig" to the API client; by default through the host.
        std::function<void()> requestBrokerConfig;

        // The built-in values, with the delays the daemon was started with.
        static Options FromDelays();
    };

    explicit Steward(Options options = Options::FromDelays());
    ~Steward() override;
    Steward(const Steward&) = delete;
    Steward& operator=(const Steward&) = delete;

    void start() override;
    void stop() override;
    std::future<void> SetLoggingConfig(const Fenlo::LoggingConfig& config) override;
    Fenlo::LoggingConfig GetLoggingConfig() override;
    std::shared_ptr<Fenlo::CommandListener> getApp() override;
    void setConfigSection(const Fenlo::ConfigFileSection& section) override;
    std::vector<std::pair<std::string, std::string>> describe() override;
    void keepLiveHistory() override;
    Fenlo::LiveUpdate liveUpdate(uint64_t since) override;
    std::vector<Fenlo::DeviceCounterSnapshot> deviceCounters() override;
    Fenlo::LoggingEngineCounters engineCounters() override;

    void postEvent(const StewardEvent& event);
    StewardState state() const;

private:
    std::unique_ptr<StewardPriv> d_;
    std::shared_ptr<StewardApp> app_;
};

}  // namespace Lodrin
