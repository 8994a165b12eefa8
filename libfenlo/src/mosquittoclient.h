#pragma once

#include <mosquittopp.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "loggingconfig.h"
#include "result.h"

namespace Fenlo {

// Where and as whom the command channel connects.
struct CommandConnectionInfo {
    std::string publicId;
    std::string host;
    uint16_t port = 0;
    std::string username;
    std::string password;
    std::string caFile;

    // The log form: the password is shown as "****", never itself.
    std::string ToString() const;
};

// Received payloads above this size are refused: no configuration or command comes near it. The check
// comes after libmosquitto has read the whole packet, since the library has no bound of its own on
// what it receives (no option for it under MQTT 3.1.1); it keeps such a payload from being copied and
// handled, not from being read.
constexpr size_t kCommandPayloadLimit = 16 * 1024 * 1024;
// Payloads are logged up to this many bytes.
constexpr size_t kCommandPayloadLogLimit = 4096;

// The text published on "/mqtt-connection" when the session starts, ends, or (lwt) is lost.
std::string CommandConnectionEventText(bool connect, bool lwt, const std::string& publicId,
                                       const std::string& randomId, const std::string& username,
                                       const std::string& host, uint16_t port);

// An "/execute-command" payload: four length-prefixed fields.
struct ExecuteCommand {
    std::string reference;
    std::string component;
    std::string command;
    std::string data;
};

// The four fields, or "(" + the first field that failed + "): " + why.
Result<ExecuteCommand> DecodeExecuteCommand(const std::string& payload);

// An "/execute-logging-config" payload split at its first comma; ",{}" is an empty configuration.
LoggingConfig SplitLoggingConfig(const std::string& payload);

// One MQTT session to the command broker, from one connect to the next disconnect. Every operation
// and callback runs on the command client engine's thread.
class MosquittoClient : public mosqpp::mosquittopp {
public:
    MosquittoClient(const CommandConnectionInfo& info, uint16_t secKeepAlive);
    ~MosquittoClient() override;

    int connect();
    void sendDisconnectMessage();
    void publishConfigDump();
    void publishLoggingConfigDump();
    void publishStatus(const std::string& status);
    bool isBusyWithStatus() const;
    // Writes what callbacks queued (acknowledgements) without waiting for the next loop step.
    int flush();
    bool isConnected() const { return connected_; }

    MosquittoClient(const MosquittoClient&) = delete;
    MosquittoClient& operator=(const MosquittoClient&) = delete;

private:
    void on_connect(int rc) override;
    void on_disconnect(int rc) override;
    void on_publish(int mid) override;
    void on_message(const struct mosquitto_message* message) override;
    void on_subscribe(int mid, int qosCount, const int* grantedQos) override;
    void on_unsubscribe(int mid) override;
    void on_log(int level, const char* text) override;

    void handleMessage_(const std::string& topic, const std::string& payload);
    void handleExecuteLoggingConfig_(const std::string& payload);
    void handleExecuteCommand_(const std::string& payload);
    int publish_(int* mid, const std::string& suffix, const std::string& payload, int qos);
    void setUpProxy_();
    std::string peer_() const;

    bool connected_ = false;
    bool disconnectSent_ = false;
    std::string randomId_;
    std::string publicId_;
    std::string host_;
    uint16_t port_;
    uint16_t secKeepAlive_;
    std::string username_;
    std::string password_;
    std::string proxyPassword_;
    // Why TLS could not be set up; a session with a reason here refuses to connect.
    std::string tlsError_;
    // QoS 2 unless this broker was found not to take it.
    int qosConnection_;
    int connectMid_ = 0;
    bool connectAcknowledged_ = false;
    int executeConfigMid_ = 0;
    int executeLoggingConfigMid_ = 0;
    int executeCommandMid_ = 0;
    int disconnectMid_ = 0;
    int statusMid_ = 0;
    std::string pendingLoggingConfigDump_;
    bool hasPendingLoggingConfigDump_ = false;
    std::string pendingConfigDump_;
    bool hasPendingConfigDump_ = false;
    std::string pendingStatus_;
    bool hasPendingStatus_ = false;
};

}  // namespace Fenlo
