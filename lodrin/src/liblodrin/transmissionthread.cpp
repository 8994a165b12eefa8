#include "liblodrin/transmissionthread.h"

#include <mosquittopp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "delays.h"
#include "liblodrin/clock.h"
#include "liblodrin/devicecounters.h"
#include "liblodrin/message.h"
#include "liblodrin/queuethreadsafe.h"
#include "logger.h"
#include "logmask.h"
#include "proxymanager.h"
#include "statusboard.h"
#include "stringhelpers.h"

namespace Lodrin {

namespace {

enum Command : int { CONNECT = 0, CONFIG_CHANGED = 1, DISCONNECT = 3, EXIT = 4 };
const int kNoCommand = -1;

const int kQosMeta = 1;
const int kQosTracked = 1;
const int kQosRealTime = 0;
const int kLoopStepMs = 100;
// The wait for a command while a connect retry pauses; short, so a stop is never held up.
const std::chrono::milliseconds kPauseSlice{20};

const char* const kConnectPrefix = R"({"agent":{"event":"connect","data_config":{"id":")";
const char* const kConfigChangedPrefix = R"({"agent":{"event":"config-changed","data_config":{"id":")";
const char* const kConfigSuffix = R"("}}})";
const char* const kDisconnectMessage = R"({"agent":{"event":"disconnect"}})";
const char* const kWillMessage = R"({"agent":{"event":"connection-lost"}})";

std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

void logRcErrno(int rc) {
    const int savedErrno = errno;
    FENLO_LOG_DEBUG("rc=" + std::to_string(rc));
    FENLO_LOG_DEBUG("errno=" + std::to_string(savedErrno));
}

}  // namespace

std::string TransmissionConnectionData::toString() const {
    return std::string("mqtt") + (caFile.empty() ? "" : "s") + "://" + userName + "@" + host + ":" +
           std::to_string(port) + "/";
}

void TransmissionThreadPublishSet::reset() {
    alarms_ = historical_ = realTime_ = true;
}

bool TransmissionThreadPublishSet::empty() const {
    return !alarms_ && !historical_ && !realTime_;
}

TransmissionThreadPublishSet::Kind TransmissionThreadPublishSet::kind() const {
    if (alarms_) {
        return ALARMS;
    }
    if (historical_) {
        return HISTORICAL;
    }
    if (realTime_) {
        return REAL_TIME;
    }
    throw std::logic_error("Already empty");
}

void TransmissionThreadPublishSet::advance() {
    if (alarms_) {
        alarms_ = false;
    } else if (historical_) {
        historical_ = false;
    } else {
        realTime_ = false;
    }
}

class TransmissionClient;

class TransmissionThreadPriv {
public:
    TransmissionThreadPriv(std::shared_ptr<DeviceRegistry> registry, uint16_t connectTimeout,
                           uint16_t keepAlive, TransmissionThreadHooks hooks)
        : registry(std::move(registry)),
          connectTimeout(connectTimeout),
          keepAlive(keepAlive),
          hooks(std::move(hooks)) {}

    void threadWorker_();
    // Runs one connection cycle with a fresh client; true when it ended because of EXIT.
    bool runCycle_();
    bool connect_(TransmissionClient& client);
    // Without waiting; none gives the default.
    int nextCommand_(int none) { return commands.tryPop(none); }
    void pauseBeforeRetry_();
    void emitConnectionFailed_();

    std::shared_ptr<DeviceRegistry> registry;
    uint16_t connectTimeout;
    uint16_t keepAlive;
    queue_threadsafe<int> commands;
    TransmissionConnectionData connectionData;
    mutable std::shared_mutex connectionDataMutex;
    std::atomic<int32_t> state{TransmissionThread::STOPPED};
    std::thread thread;
    TransmissionThreadHooks hooks;

    // A tracked data publish that the broker has not acknowledged. It outlives the client that sent
    // it and goes out again, first and in order, on the next connection; its points are marked read
    // in the storage (through source) only when the broker has acknowledged it.
    struct Pending {
        std::string topic;
        std::string payload;
        std::shared_ptr<ProcessorStorage::PointSource> source;
        std::string device;
        bool historical = false;
        // What the message carries, as "3 points", for the line that reports it dropped.
        std::string content;
        // What it counts as when acknowledged or dropped: the values of its points, or its alarms.
        DeviceCountersPtr counters;
        uint64_t values = 0;
        uint64_t entries = 0;
        std::chrono::steady_clock::time_point sentAt;
        // The client that sent it and its message ID there; another client sends it again.
        uint64_t client = 0;
        int mid = 0;
    };
    // In the order they were published; at most hooks.window of them.
    std::deque<Pending> inFlight;
    TimeBuckets acknowledgementTimes;
    uint64_t clients = 0;
    // The devices a round visits, in ID order: those the registry reported ready, kept while they
    // may have more. Outlives the clients, like the registry's reports it was made of.
    std::set<std::string> active;
};

// One MQTT session per connection cycle; every call and callback runs on the transmission thread.
class TransmissionClient : public mosqpp::mosquittopp {
public:
    TransmissionClient(TransmissionThreadPriv& priv, const TransmissionConnectionData& data)
        : mosqpp::mosquittopp(nullptr, true),
          registry_(priv.registry),
          keepAlive_(priv.keepAlive),
          data_(data),
          priv_(priv),
          id_(++priv.clients),
          window_(std::max<size_t>(priv.hooks.window, 1)) {}

    bool setConnectionData();
    int connectOnce();

    bool connectFailed() const { return connectFailed_; }
    bool connectMessagePublished() const { return connectMessagePublished_; }
    bool disconnectRequested() const { return disconnectRequested_; }
    bool disconnectMessagePublished() const { return disconnectMessagePublished_; }
    void resetConnectMessage() { connectMessagePublished_ = false; }

    void publishDisconnectMessage();
    void publishConfigChangedMessage();
    void publishingStep();
    // The last round sent data and the window has room: the next round may have more (a backlog
    // drains), so the loop does not wait for the network first.
    bool hurry() const { return sentThisRound_ && priv_.inFlight.size() < window_ && !disconnectRequested_; }

private:
    void on_connect(int rc) override;
    void on_publish(int mid) override;
    void on_message(const struct mosquitto_message* message) override;
    void on_subscribe(int mid, int qosCount, const int* grantedQos) override;
    void on_log(int level, const char* text) override;

    std::string configMessage_(const char* prefix) const;
    std::string topic_(const std::string& pattern, const std::string& deviceId) const;
    int publish_(int* mid, const std::string& topic, const std::string& payload, int qos);
    // Publishes the entry at the end of the window; false when the library refused it for good: it
    // is dropped, its points marked read.
    bool publishTracked_(TransmissionThreadPriv::Pending& pending);
    // Sends again, in order, what another client sent and the broker never acknowledged; false when
    // one could not go and the round waits.
    bool resendInFlight_();
    void publishDevices_();
    bool fillMessage_(TransmissionThreadPublishSet::Kind kind, const std::string& deviceId, Message& message);
    bool historicalInFlight_(const std::string& deviceId) const;
    // The round is over: devices that showed nothing more leave the active set.
    void endRound_();

    std::shared_ptr<DeviceRegistry> registry_;
    uint16_t keepAlive_;
    TransmissionConnectionData data_;
    bool firstConnect_ = true;
    bool connectFailed_ = false;
    bool connectMessagePublished_ = false;
    bool disconnectRequested_ = false;
    bool disconnectMessagePublished_ = false;
    uint64_t lastRound_ = 0;
    int midMetaRealTime_ = 0;
    int midConnect_ = 0;
    int midDisconnect_ = 0;
    // The round stopped at a full window and goes on with the next acknowledgement.
    bool waitingForWindow_ = false;
    std::vector<std::string> devices_;
    // Per device of the round: it may have more for a later round.
    std::vector<bool> keep_;
    size_t devicePosition_ = 0;
    // Every device is visited in the first round of a connection: a kind this client has no topic
    // for has left devices with output out of the active set.
    bool seeded_ = false;
    TransmissionThreadPublishSet publishSet_;
    // The source of the historical points in the message being built.
    std::shared_ptr<ProcessorStorage::PointSource> source_;
    // Kinds without a topic, told once.
    bool noTopicTold_[3] = {false, false, false};
    bool sentThisRound_ = false;
    std::string proxyPassword_;
    TransmissionThreadPriv& priv_;
    const uint64_t id_;
    const size_t window_;
    MessageFormat_Json json_;
};

bool TransmissionClient::setConnectionData() {
    int rc = threaded_set(true);
    if (rc != MOSQ_ERR_SUCCESS) {
        logRcErrno(rc);
        Fenlo::LogErr("Transmission thread could not set threaded mode; " +
                      std::string(mosqpp::strerror(rc)));
        return false;
    }
    int version = MQTT_PROTOCOL_V311;
    rc = opts_set(MOSQ_OPT_PROTOCOL_VERSION, &version);
    if (rc != MOSQ_ERR_SUCCESS) {
        logRcErrno(rc);
        Fenlo::LogErr("Transmission thread could not set protocol version; " +
                      std::string(mosqpp::strerror(rc)));
        return false;
    }
    // The library keeps 20 in flight unless told; the window decides instead.
    rc = max_inflight_messages_set(static_cast<unsigned int>(window_));
    if (rc != MOSQ_ERR_SUCCESS) {
        logRcErrno(rc);
        Fenlo::LogErr("Transmission thread could not set the publish window; " +
                      std::string(mosqpp::strerror(rc)));
        return false;
    }
    if (!data_.caFile.empty()) {
        rc = tls_set(data_.caFile.c_str());
        if (rc != MOSQ_ERR_SUCCESS) {
            logRcErrno(rc);
            const int error = ::access(data_.caFile.c_str(), R_OK) == 0 ? 0 : errno;
            Fenlo::LogErr("Transmission thread could not use TLS; " + std::string(mosqpp::strerror(rc)) +
                          " (CA file " + data_.caFile +
                          (error ? ": " + std::string(std::strerror(error)) : "") + ")");
            return false;
        }
    }
    const std::shared_ptr<Fenlo::ProxyManager> proxy =
        priv_.hooks.proxyManager ? priv_.hooks.proxyManager() : nullptr;
    if (!proxy || !proxy->isEnabled()) {
        FENLO_LOG_DEBUG("No proxy configured");
    } else if (!proxy->isSocks5()) {
        Fenlo::LogErr("Transmission thread cannot use a proxy of type " + proxy->type());
    } else {
        const std::string host = proxy->host();
        const uint16_t port = proxy->portNumber();
        if (proxy->hasAuth()) {
            const std::string userName = proxy->username();
            proxyPassword_ = proxy->password();
            FENLO_LOG_DEBUG("Using SOCKS5 proxy " + host + ":" + std::to_string(port) + " with username " +
                            userName);
            rc = socks5_set(host.c_str(), port, userName.c_str(), proxyPassword_.c_str());
        } else {
            FENLO_LOG_DEBUG("Using SOCKS5 proxy " + host + ":" + std::to_string(port) +
                            " without authentication");
            rc = socks5_set(host.c_str(), port);
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            logRcErrno(rc);
            Fenlo::LogErr("Transmission thread could not use SOCKS5 proxy; " +
                          std::string(mosqpp::strerror(rc)));
        }
    }
    rc = username_pw_set(data_.userName.c_str(), data_.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
        logRcErrno(rc);
        Fenlo::LogErr("Transmission thread could not set username/password; " +
                      std::string(mosqpp::strerror(rc)));
        return false;
    }
    const std::string will = kWillMessage;
    rc = will_set(data_.metaTopic.c_str(), static_cast<int>(will.size()), will.data(), kQosMeta, false);
    if (rc != MOSQ_ERR_SUCCESS) {
        logRcErrno(rc);
        Fenlo::LogErr("Transmission thread could not set will; " + std::string(mosqpp::strerror(rc)));
        return false;
    }
    return true;
}

int TransmissionClient::connectOnce() {
    connectFailed_ = false;
    if (firstConnect_) {
        firstConnect_ = false;
        return connect(data_.host.c_str(), data_.port, keepAlive_);
    }
    return reconnect();
}

std::string TransmissionClient::configMessage_(const char* prefix) const {
    return prefix + registry_->getConfig() + kConfigSuffix;
}

std::string TransmissionClient::topic_(const std::string& pattern, const std::string& deviceId) const {
    return replaceAll(replaceAll(pattern, "{agentId}", data_.agentId), "{deviceId}", deviceId);
}

int TransmissionClient::publish_(int* mid, const std::string& topic, const std::string& payload, int qos) {
    if (Fenlo::IsLogLevelEnabled(8)) {
        Fenlo::LogGarrul("W " + topic + ": " + payload);
    }
    const int rc = publish(mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, false);
    if (rc != MOSQ_ERR_SUCCESS) {
        FENLO_LOG_DEBUG("Could not publish on " + topic + ": " + Fenlo::MosquittoErrorText(rc));
    }
    return rc;
}

void TransmissionClient::publishDisconnectMessage() {
    disconnectRequested_ = true;
    if (publish_(&midDisconnect_, topic_(data_.metaTopic, ""), kDisconnectMessage, kQosMeta) !=
        MOSQ_ERR_SUCCESS) {
        // Nobody can be told any more; close all the same.
        disconnectMessagePublished_ = true;
        disconnect();
    }
}

void TransmissionClient::publishConfigChangedMessage() {
    publish_(nullptr, topic_(data_.metaTopic, ""), configMessage_(kConfigChangedPrefix), kQosMeta);
}

namespace {

// Refusals no retry can change: the message is dropped rather than block every later one.
bool refusedForGood(int rc) {
    return rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_MALFORMED_UTF8 || rc == MOSQ_ERR_PAYLOAD_SIZE ||
           rc == MOSQ_ERR_OVERSIZE_PACKET || rc == MOSQ_ERR_QOS_NOT_SUPPORTED;
}

}  // namespace

bool TransmissionClient::publishTracked_(TransmissionThreadPriv::Pending& pending) {
    int mid = 0;
    const int rc = publish_(&mid, pending.topic, pending.payload, kQosTracked);
    // Without a connection the library keeps the message queued and sends it on reconnecting.
    if (rc == MOSQ_ERR_SUCCESS || (rc == MOSQ_ERR_NO_CONN && mid != 0)) {
        pending.client = id_;
        pending.mid = mid;
        pending.sentAt = std::chrono::steady_clock::now();
        return true;
    }
    if (refusedForGood(rc)) {
        Fenlo::LogErr("Transmission thread dropped a message with " + pending.content + " of device " +
                      pending.device + ": cannot publish on " + pending.topic + "; " + mosqpp::strerror(rc));
        if (pending.counters) {
            pending.counters->dropped(Fenlo::DropReason::UNPUBLISHABLE, pending.entries);
        }
        // Marked read: it would be refused again after every restart.
        if (pending.source) {
            pending.source->acknowledge();
        }
        for (auto it = priv_.inFlight.begin(); it != priv_.inFlight.end(); ++it) {
            if (&*it == &pending) {
                priv_.inFlight.erase(it);
                break;
            }
        }
        return false;
    }
    // Kept: the next publishing step sends it again before anything newer.
    Fenlo::LogErr("Transmission thread could not publish on " + pending.topic + "; " + mosqpp::strerror(rc));
    pending.client = 0;
    devices_.clear();
    return true;
}

bool TransmissionClient::resendInFlight_() {
    for (size_t i = 0; i < priv_.inFlight.size();) {
        TransmissionThreadPriv::Pending& pending = priv_.inFlight[i];
        if (pending.client == id_) {
            ++i;
            continue;
        }
        if (!publishTracked_(pending)) {
            continue;  // dropped for good: the next one moved into its place
        }
        if (pending.client != id_) {
            return false;
        }
        ++i;
    }
    return true;
}

bool TransmissionClient::historicalInFlight_(const std::string& deviceId) const {
    for (const auto& pending : priv_.inFlight) {
        if (pending.historical && pending.device == deviceId) {
            return true;
        }
    }
    return false;
}

void TransmissionClient::publishingStep() {
    if (!devices_.empty() || waitingForWindow_) {
        return;
    }
    // What this client never sent, or could not send, goes first and in order.
    if (!resendInFlight_() || priv_.inFlight.size() >= window_) {
        return;
    }
    sentThisRound_ = false;
    if (!seeded_) {
        seeded_ = true;
        for (std::string& id : registry_->getDeviceIds()) {
            priv_.active.insert(std::move(id));
        }
    }
    for (std::string& id : registry_->takeReadyDevices()) {
        priv_.active.insert(std::move(id));
    }
    if (priv_.active.empty()) {
        return;
    }
    lastRound_ = Clock::now();
    devices_.assign(priv_.active.begin(), priv_.active.end());
    keep_.assign(devices_.size(), false);
    devicePosition_ = 0;
    publishSet_.reset();
    publishDevices_();
}

void TransmissionClient::endRound_() {
    for (size_t i = 0; i < devices_.size(); ++i) {
        if (!keep_[i]) {
            priv_.active.erase(devices_[i]);
        }
    }
    devices_.clear();
}

bool TransmissionClient::fillMessage_(TransmissionThreadPublishSet::Kind kind, const std::string& deviceId,
                                      Message& message) {
    switch (kind) {
        case TransmissionThreadPublishSet::ALARMS:
            if (auto queue = registry_->getAlarmOutput(deviceId)) {
                while (message.alarms.size() < TransmissionThread::kMessageMax) {
                    AlarmStateTransitionPtr alarm = queue->tryPop();
                    if (!alarm) {
                        break;
                    }
                    message.alarms.push_back(std::move(*alarm));
                }
            }
            return !message.alarms.empty();
        case TransmissionThreadPublishSet::HISTORICAL:
            // Taken, not read: the points count as delivered when the broker acknowledges them.
            source_ = registry_->getPointSource(deviceId);
            if (source_) {
                source_->take(message);
            }
            return !message.points.empty();
        case TransmissionThreadPublishSet::REAL_TIME:
            if (auto queue = registry_->getRealTimeOutput(deviceId)) {
                while (message.points.size() < TransmissionThread::kMessageMax) {
                    PointPtr point = queue->tryPop();
                    if (!point) {
                        break;
                    }
                    message.points.push_back(std::move(*point));
                }
            }
            return !message.points.empty();
    }
    return false;
}

// Walks the round's devices for the current kind, then the next kinds, until a tracked publish has to
// wait for its acknowledgement or the round is over.
void TransmissionClient::publishDevices_() {
    if (disconnectRequested_) {
        // Nothing more after the goodbye; what is not fetched stays unread in the storage.
        devices_.clear();
        return;
    }
    waitingForWindow_ = false;
    while (true) {
        if (devicePosition_ >= devices_.size()) {
            publishSet_.advance();
            if (publishSet_.empty() || devices_.empty()) {
                endRound_();
                return;
            }
            devicePosition_ = 0;
        }
        const std::string deviceId = devices_[devicePosition_];
        const TransmissionThreadPublishSet::Kind kind = publishSet_.kind();
        // A device's stored points go one message at a time: the next is taken from where the
        // acknowledged one ended, so it waits for a later round.
        if (kind == TransmissionThreadPublishSet::HISTORICAL && historicalInFlight_(deviceId)) {
            keep_[devicePosition_] = true;
            ++devicePosition_;
            continue;
        }
        const std::string& pattern = kind == TransmissionThreadPublishSet::ALARMS ? data_.alarmTopic
                                     : kind == TransmissionThreadPublishSet::HISTORICAL
                                         ? data_.historicalTopic
                                         : data_.realTimeTopic;
        if (pattern.empty()) {
            // The platform may leave a topic out (the alarm topic is optional): that kind stays here.
            if (!noTopicTold_[kind]) {
                noTopicTold_[kind] = true;
                static const char* const names[] = {"alarms", "historical data", "real-time data"};
                Fenlo::LogNotice(std::string("Transmission thread has no topic for ") + names[kind] +
                                 "; not sending them");
            }
            devicePosition_ = devices_.size();
            continue;
        }
        Message message;
        source_.reset();
        if (!fillMessage_(kind, deviceId, message)) {
            // Alarms and real-time points make the registry report the device again; stored points
            // may be on a page still being loaded.
            if (kind == TransmissionThreadPublishSet::HISTORICAL && registry_->hasUnreadPoints(deviceId)) {
                keep_[devicePosition_] = true;
            }
            ++devicePosition_;
            continue;
        }
        // There may be more than one message held.
        keep_[devicePosition_] = true;
        message.sentTime = Clock::now();
        const std::string payload = json_.format(message);
        if (kind == TransmissionThreadPublishSet::REAL_TIME) {
            publish_(nullptr, topic_(data_.realTimeTopic, deviceId), payload, kQosRealTime);
            ++devicePosition_;
            continue;
        }
        TransmissionThreadPriv::Pending pending;
        pending.topic = topic_(pattern, deviceId);
        pending.payload = payload;
        pending.source = std::move(source_);
        pending.device = deviceId;
        pending.historical = kind == TransmissionThreadPublishSet::HISTORICAL;
        pending.content = kind == TransmissionThreadPublishSet::ALARMS
                              ? std::to_string(message.alarms.size()) + " alarms"
                              : std::to_string(message.points.size()) + " points";
        pending.counters = registry_->getCounters(deviceId);
        pending.entries =
            kind == TransmissionThreadPublishSet::ALARMS ? message.alarms.size() : message.points.size();
        if (pending.historical) {
            for (const Point& point : message.points) {
                pending.values += point.values.size();
            }
        }
        priv_.inFlight.push_back(std::move(pending));
        ++devicePosition_;
        if (!publishTracked_(priv_.inFlight.back())) {
            continue;
        }
        if (devices_.empty()) {
            return;  // could not go: kept for the next step
        }
        sentThisRound_ = true;
        if (priv_.inFlight.size() >= window_) {
            waitingForWindow_ = true;
            return;
        }
    }
}

void TransmissionClient::on_connect(int rc) {
    if (rc != 0) {
        connectFailed_ = true;
        Fenlo::LogErr(std::string("Unable to connect to logging broker: ") + mosqpp::connack_string(rc));
        Fenlo::SetOperatorStatus("logging_broker", std::string("refused: ") + mosqpp::connack_string(rc));
        priv_.emitConnectionFailed_();
        return;
    }
    if (data_.metaRealTimeTopic.empty()) {
        Fenlo::LogErr("Did not receive a meta RT topic to subscribe to");
    } else {
        subscribe(&midMetaRealTime_, data_.metaRealTimeTopic.c_str(), 0);
    }
    publish_(&midConnect_, topic_(data_.metaTopic, ""), configMessage_(kConnectPrefix), kQosMeta);
}

void TransmissionClient::on_publish(int mid) {
    if (mid == 0) {
        return;
    }
    // Message IDs wrap after 65535 publishes, so an ID is matched only while its message is in flight.
    if (mid == midConnect_) {
        midConnect_ = 0;
        connectMessagePublished_ = true;
    } else if (mid == midDisconnect_) {
        midDisconnect_ = 0;
        disconnectMessagePublished_ = true;
        disconnect();
    } else {
        auto it = priv_.inFlight.begin();
        while (it != priv_.inFlight.end() && !(it->client == id_ && it->mid == mid)) {
            ++it;
        }
        if (it == priv_.inFlight.end()) {
            return;
        }
        // Delivered: only now its points count as read, in memory and in their page file.
        if (it->counters && it->values != 0) {
            it->counters->delivered(it->values);
        }
        priv_.acknowledgementTimes.observe(
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - it->sentAt)
                                      .count()));
        if (it->source) {
            try {
                it->source->acknowledge();
            } catch (const std::exception& e) {
                Fenlo::LogErr(std::string("Transmission thread could not mark points read: ") + e.what());
            }
        }
        priv_.inFlight.erase(it);
        if (waitingForWindow_ && priv_.inFlight.size() < window_) {
            // Called from the library's C code: nothing may escape.
            try {
                publishDevices_();
            } catch (const std::exception& e) {
                Fenlo::LogErr(std::string("Transmission thread could not publish: ") + e.what());
                waitingForWindow_ = false;
                devices_.clear();
            }
        }
    }
}

void TransmissionClient::on_subscribe(int mid, int /*qosCount*/, const int* /*grantedQos*/) {
    if (mid == midMetaRealTime_) {
        FENLO_LOG_DEBUG("Subscribed to meta RT topic");
    } else {
        Fenlo::LogErr("TransmissionThread subscribed to invalid topic");
    }
}

// Whatever the broker sends is outside input: nothing it sends may end the thread.
void TransmissionClient::on_message(const struct mosquitto_message* message) {
    try {
        if (message == nullptr || message->topic == nullptr || message->payloadlen < 0) {
            return;
        }
        const std::string payload = message->payload == nullptr
                                        ? std::string()
                                        : std::string(static_cast<const char*>(message->payload),
                                                      static_cast<size_t>(message->payloadlen));
        FENLO_LOG_DEBUG(std::string("message.topic=") + message->topic);
        FENLO_LOG_DEBUG("message.payloadlen=" + std::to_string(message->payloadlen));
        if (payload == "RT") {
            if (priv_.hooks.enableRealTime) {
                priv_.hooks.enableRealTime();
            }
        } else {
            FENLO_LOG_DEBUG("Unrecognized meta RT message: " + payload);
        }
    } catch (const std::exception& e) {
        Fenlo::LogErr(std::string("Error while handling a message from logging broker: ") + e.what());
    } catch (...) {
        Fenlo::LogErr("Error while handling a message from logging broker");
    }
}

void TransmissionClient::on_log(int level, const char* text) {
    if (text == nullptr || !Fenlo::IsLogLevelEnabled(7)) {
        return;
    }
    // The library's own lines are outside our control: no secret passes.
    FENLO_LOG_DEBUG(std::to_string(level) + " " + Fenlo::MaskSecrets(text, data_.password, proxyPassword_));
}

void TransmissionThreadPriv::emitConnectionFailed_() {
    if (hooks.connectionFailed) {
        hooks.connectionFailed();
    }
}

void TransmissionThreadPriv::pauseBeforeRetry_() {
    const auto until =
        std::chrono::steady_clock::now() +
        Fenlo::Delays::Spread(hooks.connectRetryPause, TransmissionThreadHooks().connectRetryPause);
    while (commands.empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(kPauseSlice);
    }
}

bool TransmissionThreadPriv::connect_(TransmissionClient& client) {
    const auto start = std::chrono::steady_clock::now();
    const auto limit = std::chrono::seconds(connectTimeout);
    while (true) {
        const int rc = client.connectOnce();
        if (rc == MOSQ_ERR_SUCCESS) {
            return true;
        }
        FENLO_LOG_DEBUG("Failed connection attempt:");
        logRcErrno(rc);
        // Checked again after the pause, so neither a command nor the time-out waits for another attempt.
        for (int check = 0; check < 2; ++check) {
            if (std::chrono::steady_clock::now() - start > limit || !commands.empty()) {
                std::shared_lock<std::shared_mutex> lock(connectionDataMutex);
                Fenlo::LogErr("Unable to connect to " + connectionData.toString() +
                              " (have been trying for " +
                              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                 std::chrono::steady_clock::now() - start)
                                                 .count()) +
                              " seconds)");
                Fenlo::SetOperatorStatus("logging_broker",
                                         "unable to connect to " + connectionData.toString());
                return false;
            }
            if (check == 0) {
                pauseBeforeRetry_();
            }
        }
    }
}

bool TransmissionThreadPriv::runCycle_() {
    state = TransmissionThread::CONNECTING;
    std::unique_ptr<TransmissionClient> client;
    std::string connectionText;
    bool setUp = false;
    {
        std::shared_lock<std::shared_mutex> lock(connectionDataMutex);
        client = std::make_unique<TransmissionClient>(*this, connectionData);
        connectionText = connectionData.toString();
        setUp = client->setConnectionData();
    }
    if (!setUp) {
        // Nothing was sent (above all no credentials without TLS); the steward retries as after any
        // failed connect.
        emitConnectionFailed_();
        return false;
    }
    const auto connectLimit = std::chrono::seconds(connectTimeout);
    bool exitRequested = false;
    while (!client->disconnectMessagePublished()) {
        FENLO_LOG_DEBUG("Connecting...");
        client->resetConnectMessage();
        const auto start = std::chrono::steady_clock::now();
        bool connected = connect_(*client);
        int rc = MOSQ_ERR_SUCCESS;
        if (connected) {
            FENLO_LOG_DEBUG("Connecting success");
            FENLO_LOG_DEBUG("Looping Mosquitto");
            // A broker that takes the connection but never answers it counts as unreachable, and a
            // command waiting meanwhile is handled as after a failed attempt.
            while (!client->connectMessagePublished() && !client->connectFailed()) {
                rc = client->loop(kLoopStepMs, 1);
                if (rc != MOSQ_ERR_SUCCESS) {
                    break;
                }
                if (!commands.empty()) {
                    connected = false;
                    break;
                }
                if (std::chrono::steady_clock::now() - start > connectLimit) {
                    Fenlo::LogErr("Unable to connect to " + connectionText + " (no answer for " +
                                  std::to_string(connectTimeout) + " seconds)");
                    Fenlo::SetOperatorStatus("logging_broker", "no answer from " + connectionText);
                    rc = MOSQ_ERR_CONN_LOST;
                    break;
                }
            }
            if (client->connectFailed()) {
                // Reported by on_connect already.
                return false;
            }
            if (connected && rc != MOSQ_ERR_SUCCESS) {
                Fenlo::LogErr("Connection to logging broker failed before it was accepted: " +
                              Fenlo::MosquittoErrorText(rc));
                Fenlo::SetOperatorStatus("logging_broker", "failed: " + Fenlo::MosquittoErrorText(rc));
                emitConnectionFailed_();
                return false;
            }
        }
        if (!connected) {
            FENLO_LOG_DEBUG("Connecting failed");
            const int command = nextCommand_(CONFIG_CHANGED);
            if (command == DISCONNECT || command == EXIT) {
                return command == EXIT;
            }
            if (client->disconnectRequested()) {
                // The broker went away while we were saying goodbye: nothing left to report.
                return exitRequested;
            }
            if (command == CONNECT) {
                FENLO_LOG_DEBUG("Received CONNECT during failed connection");
            }
            emitConnectionFailed_();
            return false;
        }
        state = TransmissionThread::CONNECTED;
        Fenlo::LogInfo("Connected to logging server at " + connectionText);
        Fenlo::SetOperatorStatus("logging_broker", "connected to " + connectionText);
        std::chrono::steady_clock::time_point goodbyeAt;
        while ((rc = client->loop(client->hurry() ? 0 : kLoopStepMs, 1)) == MOSQ_ERR_SUCCESS) {
            if (client->disconnectRequested()) {
                if (!client->disconnectMessagePublished() &&
                    std::chrono::steady_clock::now() - goodbyeAt > hooks.goodbyeGrace) {
                    Fenlo::LogNotice("Logging broker did not acknowledge the goodbye; closing without it");
                    client->disconnect();
                }
                continue;
            }
            const int command = nextCommand_(kNoCommand);
            if (command == DISCONNECT || command == EXIT) {
                FENLO_LOG_DEBUG("Received disconnect or exit command");
                state = TransmissionThread::DISCONNECTING;
                exitRequested = command == EXIT;
                goodbyeAt = std::chrono::steady_clock::now();
                client->publishDisconnectMessage();
                continue;
            }
            if (command == CONFIG_CHANGED) {
                client->publishConfigChangedMessage();
            }
            client->publishingStep();
        }
        FENLO_LOG_DEBUG("Done looping Mosquitto");
        if (rc != MOSQ_ERR_NO_CONN) {
            Fenlo::LogNotice(std::string("Unexpected disconnected from logging broker: ") +
                             mosqpp::strerror(rc));
            Fenlo::SetOperatorStatus("logging_broker", std::string("disconnected: ") + mosqpp::strerror(rc));
        } else {
            Fenlo::SetOperatorStatus("logging_broker", "disconnected");
        }
        if (client->disconnectRequested()) {
            // Lost or closed after the goodbye: the broker's will says the rest, and reconnecting
            // would hold a stop up for the connect time-out.
            break;
        }
    }
    return exitRequested;
}

void TransmissionThreadPriv::threadWorker_() {
    FENLO_LOG_DEBUG("Starting thread");
    try {
        bool exit = false;
        while (!exit) {
            FENLO_LOG_DEBUG("Loop start");
            state = TransmissionThread::IDLE;
            const int command = commands.waitAndPop();
            if (command == EXIT) {
                break;
            }
            if (command == DISCONNECT) {
                continue;
            }
            try {
                exit = runCycle_();
            } catch (const std::exception& e) {
                Fenlo::LogErr(std::string("Transmission thread: connection cycle failed: ") + e.what());
            }
        }
    } catch (const std::exception& e) {
        Fenlo::LogErr(std::string("Transmission thread failed: ") + e.what());
    } catch (...) {
        Fenlo::LogErr("Transmission thread failed");
    }
    state = TransmissionThread::STOPPED;
    FENLO_LOG_DEBUG("Finished thread");
}

TransmissionThread::TransmissionThread(std::shared_ptr<DeviceRegistry> registry, uint16_t connectTimeout,
                                       uint16_t keepAlive, TransmissionThreadHooks hooks)
    : d_(std::make_unique<TransmissionThreadPriv>(std::move(registry), connectTimeout, keepAlive,
                                                  std::move(hooks))) {
    mosqpp::lib_init();
}

TransmissionThread::~TransmissionThread() {
    if (d_->thread.joinable()) {
        stop();
    }
    mosqpp::lib_cleanup();
}

void TransmissionThread::start() {
    if (d_->thread.joinable()) {
        FENLO_LOG_DEBUG("Cannot start thread, already running");
        return;
    }
    d_->state = IDLE;
    d_->thread = std::thread([this] { d_->threadWorker_(); });
}

void TransmissionThread::stop() {
    if (!d_->thread.joinable()) {
        FENLO_LOG_DEBUG("Cannot end thread, not yet running");
        return;
    }
    d_->commands.push(EXIT);
    d_->thread.join();
}

void TransmissionThread::connect(const std::string& agentId, const std::string& host, uint16_t port,
                                 const std::string& caFile, const std::string& userName,
                                 const std::string& password, const std::string& metaTopic,
                                 const std::string& metaRealTimeTopic, const std::string& realTimeTopic,
                                 const std::string& historicalTopic, const std::string& alarmTopic) {
    if (d_->state == STOPPED) {
        Fenlo::LogErr("TransmissionThread received connect command while STOPPED");
        return;
    }
    {
        std::unique_lock<std::shared_mutex> lock(d_->connectionDataMutex);
        d_->connectionData = TransmissionConnectionData{host,          port,
                                                        caFile,        userName,
                                                        password,      agentId,
                                                        metaTopic,     metaRealTimeTopic,
                                                        realTimeTopic, historicalTopic,
                                                        alarmTopic};
    }
    d_->commands.push(CONNECT);
}

void TransmissionThread::disconnect() {
    d_->commands.push(DISCONNECT);
}

void TransmissionThread::configChanged() {
    d_->commands.push(CONFIG_CHANGED);
}

Fenlo::TimeHistogram TransmissionThread::acknowledgementTimes() const {
    return d_->acknowledgementTimes.read();
}

TransmissionThread::State TransmissionThread::state() const {
    return static_cast<State>(d_->state.load());
}

}  // namespace Lodrin
