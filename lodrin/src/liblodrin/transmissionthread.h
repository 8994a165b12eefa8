#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "loggingcounters.h"

#include "liblodrin/deviceregistry.h"

namespace Fenlo {
class ProxyManager;
}

namespace Lodrin {

class TransmissionThreadPriv;

// Where and as whom the transmission connects, and the topics it uses.
struct TransmissionConnectionData {
    std::string host;
    uint16_t port = 0;
    std::string caFile;  // empty: no TLS
    std::string userName;
    std::string password;
    std::string agentId;
    std::string metaTopic;
    std::string metaRealTimeTopic;
    std::string realTimeTopic;
    std::string historicalTopic;
    std::string alarmTopic;

    // "mqtt[s]://user@host:port/" for log lines; the password never appears.
    std::string toString() const;
};

// The kinds a publishing round still has to send, in order: alarms, historical, real-time.
class TransmissionThreadPublishSet {
public:
    enum Kind : int { ALARMS = 0, HISTORICAL = 1, REAL_TIME = 2 };

    void reset();
    bool empty() const;
    // The first kind still set; throws std::logic_error("Already empty") on an empty set.
    Kind kind() const;
    // Clears the current kind.
    void advance();

private:
    bool alarms_ = false;
    bool historical_ = false;
    bool realTime_ = false;
};

// What the thread reaches outside itself. Empty members take the application's: the event
// "connectionfailed" of "logging_transmissionthread", the command "enable_realtime" to
// "logging_steward", and the application's proxy manager.
struct TransmissionThreadHooks {
    std::function<void()> connectionFailed;
    std::function<void()> enableRealTime;
    std::function<std::shared_ptr<Fenlo::ProxyManager>()> proxyManager;
    // Between two failed connect attempts; a waiting command cuts it short.
    std::chrono::milliseconds connectRetryPause{1000};
    // How long the goodbye may wait for its acknowledgement before the connection is closed without
    // it; a connection lost after the goodbye is not made again, so a stop never waits longer.
    std::chrono::milliseconds goodbyeGrace{3000};
    // Acknowledged publishes (alarms, stored points) in flight at once on the logging connection.
    size_t window = 16;
};

// Carries the logged data to the platform's logging broker over MQTT, one device at a time, on a
// thread of its own driven by a small command queue.
class TransmissionThread {
public:
    TransmissionThread(std::shared_ptr<DeviceRegistry> registry, uint16_t connectTimeout, uint16_t keepAlive,
                       TransmissionThreadHooks hooks = TransmissionThreadHooks());
    ~TransmissionThread();
    TransmissionThread(const TransmissionThread&) = delete;
    TransmissionThread& operator=(const TransmissionThread&) = delete;

    void start();
    void stop();
    void connect(const std::string& agentId, const std::string& host, uint16_t port,
                 const std::string& caFile, const std::string& userName, const std::string& password,
                 const std::string& metaTopic, const std::string& metaRealTimeTopic,
                 const std::string& realTimeTopic, const std::string& historicalTopic,
                 const std::string& alarmTopic);
    void disconnect();
    void configChanged();

    enum State : int32_t { IDLE = 0, CONNECTING = 1, CONNECTED = 2, DISCONNECTING = 3, STOPPED = 4 };
    State state() const;
    // How long the broker took to acknowledge each historical or alarm publish, from its last sending.
    Fenlo::TimeHistogram acknowledgementTimes() const;

    static constexpr uint16_t kConnectTimeout = 120;
    static constexpr uint16_t kKeepAlive = 10;
    // The most alarm transitions or real-time points one message carries.
    static constexpr size_t kMessageMax = 500;

private:
    std::unique_ptr<TransmissionThreadPriv> d_;
};

}  // namespace Lodrin
