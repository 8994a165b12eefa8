/*
 * Runs one MQTT session between the agent and its command broker on top of libmosquitto. The
 * constructor prepares TLS, proxy and QoS, connect() sets credentials and last will before opening
 * the connection, and the rest is driven by callbacks. A successful on_connect publishes the
 * agent-connect event; its acknowledgement in on_publish starts the subscriptions and sends dumps
 * that were waiting. Incoming messages pass through on_message to a handler chosen by topic, which
 * hands them to the application or the logging steward. Message ids kept in the members tie each
 * tracked acknowledgement to the step it completes, with 0 meaning none.
 */
#include "mosquittoclient.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <set>

#include "application.h"
#include "deviceconfig.h"
#include "logger.h"
#include "logmask.h"
#include "proxymanager.h"
#include "socketoptions.h"
#include "statusboard.h"
#include "stringhelpers.h"

namespace Fenlo {

namespace {

const int kQosConnection = 2;
const int kQosSubscribe = 2;
const int kQosPublish = 1;
// Bounds the wait for the steward in handleExecuteLoggingConfig_, which runs on the thread that
// also serves the connection.
const std::chrono::milliseconds kLoggingConfigWait{250};

// Brokers without QoS 2 (RabbitMQ) acknowledge a QoS 2 publish as if it were QoS 1, which the library
// takes for a protocol error and ends the session. Such a broker is remembered for the rest of the run
// and gets the connection messages and the last will at QoS 1.
class BrokersWithoutQos2 {
public:
    bool contains(const std::string& broker) {
        std::lock_guard<std::mutex> lock(mutex_);
        return brokers_.count(broker) != 0;
    }
    void add(const std::string& broker) {
        std::lock_guard<std::mutex> lock(mutex_);
        brokers_.insert(broker);
    }

private:
    // Guards brokers_, because the one instance is shared by all client objects in the process.
    std::mutex mutex_;
    // Keys have the form "host:port", such as "broker:8883". The constructor's lookup and the add
    // in on_disconnect must build the same text, or a remembered broker is not found again.
    std::set<std::string> brokers_;
};

// The set lives outside the client because a client covers a single session: what one session
// learns has to reach the next object. The local static is created on first use, and the language
// makes that initialisation thread-safe.
BrokersWithoutQos2& WithoutQos2() {
    static BrokersWithoutQos2 brokers;
    return brokers;
}

std::string LibraryError(int rc) {
    return mosqpp::strerror(rc);
}

// Setup failures are logged and setup goes on.
void LogSetupFailure(int rc, const std::string& what) {
    // Taken before anything else is called, since building strings and logging can change errno.
    const int savedErrno = errno;
    FENLO_LOG_DEBUG("rc=" + std::to_string(rc));
    FENLO_LOG_DEBUG("errno=" + std::to_string(savedErrno));
    LogErr(what + LibraryError(rc));
}

// Why the CA file could not be used: the file's own problem when it has one, else the library's text.
std::string CaFileProblem(const std::string& caFile, const std::string& libraryText) {
    // Each branch returns a non-empty text. The constructor relies on this, because connect()
    // takes an empty tlsError_ to mean that TLS is ready.
    if (caFile.empty()) {
        return "no CA file";
    }
    // Asks the system first, as errno tells a missing file from an unreadable one. If the file can
    // be read, the trouble lies in its content or in the TLS setup, and the library's text is
    // used.
    if (::access(caFile.c_str(), R_OK) != 0) {
        return "CA file " + caFile + ": " + std::strerror(errno);
    }
    return "CA file " + caFile + ": " + libraryText;
}

// A configuration carries device keys and may carry other secrets: masked, and only its beginning.
std::string PayloadForLog(const std::string& payload) {
    return MaskedForLog(payload, kCommandPayloadLogLimit);
}

}  // namespace

// Gives for example "user:****@host:8883?publicId=p1&caFile=/ca.pem". The mask has a fixed length,
// so it does not reveal how long the password is, and an empty password shows as nothing after the
// colon.
std::string CommandConnectionInfo::ToString() const {
    return username + ":" + (password.empty() ? "" : "****") + "@" + host + ":" + std::to_string(port) +
           "?publicId=" + publicId + "&caFile=" + caFile;
}

// Builds one "key=value" line per item, each ended by a newline. The flags select three uses:
// (true, false) after the broker accepts the session, (false, false) for an orderly end, and
// (false, true) for the last will, which the broker publishes itself when the session is lost.
// randomId lets a reader match an end to its start.
std::string CommandConnectionEventText(bool connect, bool lwt, const std::string& publicId,
                                       const std::string& randomId, const std::string& username,
                                       const std::string& host, uint16_t port) {
    std::string text = connect ? "event=agent-connect\n" : "event=agent-disconnect\n";
    text += "agent.public_id=" + publicId + "\n";
    text += "mqtt_session.random_id=" + randomId + "\n";
    text += "mqtt_session.username=" + username + "\n";
    if (lwt) {
        text += "mqtt_session.lwt=true\n";
    }
    text += "mqtt_server.host=" + host + "\n";
    text += "mqtt_server.port=" + std::to_string(port) + "\n";
    return text;
}

// Reads the fields straight into the result through a table of pointers. If the second field is
// malformed the outcome is "(component): " plus the reader's reason, and the fields after it are
// not read.
Result<ExecuteCommand> DecodeExecuteCommand(const std::string& payload) {
    ExecuteCommand command;
    FieldReader reader(payload);
    // The order of this table is the order of the fields in the payload, so reordering it changes
    // the protocol.
    const std::pair<const char*, std::string*> fields[] = {{"reference", &command.reference},
                                                           {"component", &command.component},
                                                           {"command", &command.command},
                                                           {"data", &command.data}};
    for (const auto& f : fields) {
        reader.Read(*f.second);
        if (reader.HasError()) {
            return Fail(std::string("(") + f.first + "): " + reader.GetError());
        }
    }
    return command;
}

// The text before the first comma is the hash and everything after it is the configuration,
// further commas included: "h1,{"a":1,"b":2}" gives hash "h1" and config "{"a":1,"b":2}". Without
// a comma the whole payload is the hash.
LoggingConfig SplitLoggingConfig(const std::string& payload) {
    LoggingConfig config;
    // Without this case the general split would give an empty hash but "{}" as the configuration,
    // not an empty one.
    if (payload == ",{}") {
        return config;
    }
    const size_t comma = payload.find(',');
    if (comma == std::string::npos) {
        config.hash = payload;
    } else {
        config.hash = payload.substr(0, comma);
        config.config = payload.substr(comma + 1);
    }
    return config;
}

// The username doubles as the MQTT client id. The session is a clean one, so the broker keeps no
// subscriptions from an earlier session and they are made anew each time. Only a keep-alive out of
// range throws; library setup failures are logged, and a TLS failure is also stored for connect().
MosquittoClient::MosquittoClient(const CommandConnectionInfo& info, uint16_t secKeepAlive)
    : mosqpp::mosquittopp(info.username.c_str(), true),
      randomId_(RandomAlphanumeric(12)),
      publicId_(info.publicId),
      host_(info.host),
      port_(info.port),
      secKeepAlive_(secKeepAlive),
      username_(info.username),
      password_(info.password),
      qosConnection_(WithoutQos2().contains(info.host + ":" + std::to_string(info.port)) ? 1
                                                                                         : kQosConnection) {
    // Both limits are allowed: 10 and 600 pass, 9 and 601 throw.
    if (secKeepAlive_ < 10 || secKeepAlive_ > 600) {
        throw std::invalid_argument("MQTT keep-alive outside 10..600: " + std::to_string(secKeepAlive_));
    }
    // Tells libmosquitto that the application runs threads of its own, as the library's own loop
    // thread is not started here.
    int rc = threaded_set(true);
    if (rc != MOSQ_ERR_SUCCESS) {
        LogSetupFailure(rc, "Command client could not set threaded mode; ");
    }
    int version = MQTT_PROTOCOL_V311;
    rc = opts_set(MOSQ_OPT_PROTOCOL_VERSION, &version);
    if (rc != MOSQ_ERR_SUCCESS) {
        LogSetupFailure(rc, "Command client could not set protocol version; ");
    }
    rc = tls_set(info.caFile.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
        // Without TLS the library would send the credentials in clear: this session never connects.
        tlsError_ = CaFileProblem(info.caFile, LibraryError(rc));
        LogSetupFailure(rc, "Command client could not use TLS; ");
    }
    setUpProxy_();
}

MosquittoClient::~MosquittoClient() = default;

// Only SOCKS5 is handed to the library. With no proxy, or with one of another type, no proxy is
// set on the session and setup goes on.
void MosquittoClient::setUpProxy_() {
    const std::shared_ptr<ProxyManager> proxy = Application::Instance().GetProxyManager();
    const std::string type = proxy ? proxy->type() : std::string();
    if (type.empty()) {
        FENLO_LOG_DEBUG("No proxy configured");
        return;
    }
    if (!proxy->isSocks5()) {
        LogErr("Command client could not use proxy of type " + type);
        return;
    }
    const std::string host = proxy->host();
    const uint16_t port = proxy->portNumber();
    int rc;
    if (proxy->hasAuth()) {
        const std::string username = proxy->username();
        // Kept in a member, not a local, because on_log needs it later to mask the library's log
        // lines.
        proxyPassword_ = proxy->password();
        FENLO_LOG_DEBUG("Using SOCKS5 proxy " + host + ":" + std::to_string(port) + " with username " +
                        username);
        rc = socks5_set(host.c_str(), port, username.c_str(), proxyPassword_.c_str());
    } else {
        FENLO_LOG_DEBUG("Using SOCKS5 proxy " + host + ":" + std::to_string(port) +
                        " without authentication");
        rc = socks5_set(host.c_str(), port);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        LogErr("Command client could not use SOCKS5 proxy; " + LibraryError(rc));
    }
}

std::string MosquittoClient::peer_() const {
    return host_ + ":" + std::to_string(port_) + " with username " + username_;
}

// Returns a libmosquitto code. Success means that the connection was opened, not that the broker
// accepted the session: that answer comes in on_connect, and connected_ stays false until then.
int MosquittoClient::connect() {
    // Has to precede every step that could send something, because the credentials travel in the
    // first packet.
    if (!tlsError_.empty()) {
        LogErr("Command client will not connect to " + peer_() + " without TLS; " + tlsError_);
        return MOSQ_ERR_TLS;
    }
    int rc = username_pw_set(username_.c_str(), password_.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
        LogErr("Command client could not set username/password; " + LibraryError(rc));
        return rc;
    }
    const std::string will =
        CommandConnectionEventText(false, true, publicId_, randomId_, username_, host_, port_);
    // The will travels inside the CONNECT packet, so it must be set before connecting. It uses the
    // same topic as the connect and disconnect events, so a subscriber sees all three in one
    // place. A failure here is logged and the session goes on without a will.
    const std::string willTopic = "/agents/" + publicId_ + "/mqtt-connection";
    rc = will_set(willTopic.c_str(), static_cast<int>(will.size()), will.data(), qosConnection_, false);
    if (rc != MOSQ_ERR_SUCCESS) {
        LogSetupFailure(rc, "Command client could not set the last will; ");
    }
    FENLO_LOG_DEBUG("secKeepAlive_=" + std::to_string(secKeepAlive_));
    rc = mosqpp::mosquittopp::connect(host_.c_str(), port_, secKeepAlive_);
    if (rc != MOSQ_ERR_SUCCESS) {
        LogNotice("Unable to connect to command server at " + peer_() + ": " + LibraryError(rc));
        SetOperatorStatus("command_channel", "unable to connect to " + peer_() + ": " + LibraryError(rc));
        return rc;
    }
    // An acknowledgement follows the packet that completes a command at once; without this the
    // second small write waits for the broker's delayed TCP acknowledgement (about 40 ms).
    if (!SetTcpNoDelay(socket())) {
        FENLO_LOG_DEBUG("Could not set TCP_NODELAY: errno=" + std::to_string(errno));
    }
    // A child process that inherited the descriptor would hold the TCP connection open after this
    // process closed its own copy. Both socket settings need an existing socket, hence their place
    // after the connect.
    if (!KeepSocketFromChildren(socket())) {
        FENLO_LOG_DEBUG("Could not keep socket from child processes: error " + std::to_string(errno));
    }
    return rc;
}

// Builds the full topic, so publicId "p1" and suffix "/dump-status" give "/agents/p1/dump-status".
// mid receives the id that on_publish later reports and may be null when no one tracks the
// acknowledgement. Messages are not retained, so a later subscriber does not get old ones.
int MosquittoClient::publish_(int* mid, const std::string& suffix, const std::string& payload, int qos) {
    const std::string topic = "/agents/" + publicId_ + suffix;
    return publish(mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, false);
}

// Ends the session in two steps: it publishes the agent-disconnect event, then on_publish closes
// the connection once that message is acknowledged. Closing at once could lose the event, and
// after an orderly MQTT disconnect the broker discards the will, so nothing would announce the
// end.
void MosquittoClient::sendDisconnectMessage() {
    if (disconnectSent_) {
        return;
    }
    // Set before any attempt, so repeated calls neither publish a second event nor disconnect
    // twice.
    disconnectSent_ = true;
    if (!connected_) {
        // Nobody was told that the agent is here: just close.
        disconnect();
        return;
    }
    const std::string text =
        CommandConnectionEventText(false, false, publicId_, randomId_, username_, host_, port_);
    const int rc = publish_(&disconnectMid_, "/mqtt-connection", text, qosConnection_);
    if (rc != MOSQ_ERR_SUCCESS) {
        FENLO_LOG_DEBUG("Could not publish agent-disconnect: " + MosquittoErrorText(rc));
        // With no message on its way there will be no acknowledgement to trigger the close, so it
        // happens here.
        disconnect();
    }
}

// Sends the current configuration, or keeps the text when there is no session yet or the publish
// fails. There is one slot: a later dump replaces the one waiting. on_publish sends it when
// agent-connect is acknowledged.
void MosquittoClient::publishConfigDump() {
    const auto config =
        std::dynamic_pointer_cast<DeviceConfig>(Application::Instance().GetComponent("config"));
    if (!config) {
        return;
    }
    const std::string text = config->DumpToText();
    if (connected_ && publish_(nullptr, "/dump-config", text, kQosPublish) == MOSQ_ERR_SUCCESS) {
        return;
    }
    pendingConfigDump_ = text;
    hasPendingConfigDump_ = true;
}

void MosquittoClient::publishLoggingConfigDump() {
    const std::shared_ptr<LoggingConfigHolder> steward = Application::Instance().GetSteward();
    LoggingConfig config;
    if (steward) {
        config = steward->GetLoggingConfig();
    } else {
        FENLO_LOG_DEBUG("No logging steward present; dumping an empty logging config");
    }
    // The same "hash,config" form that SplitLoggingConfig reads. Without a steward both parts are
    // empty and the text is a single comma.
    const std::string text = config.hash + "," + config.config;
    if (connected_ && publish_(nullptr, "/dump-logging-config", text, kQosPublish) == MOSQ_ERR_SUCCESS) {
        return;
    }
    pendingLoggingConfigDump_ = text;
    hasPendingLoggingConfigDump_ = true;
}

// Unlike the two dumps, a status is tracked by its message id, so that isBusyWithStatus() can tell
// when the broker has acknowledged it.
void MosquittoClient::publishStatus(const std::string& status) {
    if (connected_ && publish_(&statusMid_, "/dump-status", status, kQosPublish) == MOSQ_ERR_SUCCESS) {
        return;
    }
    pendingStatus_ = status;
    hasPendingStatus_ = true;
}

// Calls the library's write step only when it has output waiting; with nothing to write it reports
// success.
int MosquittoClient::flush() {
    return want_write() ? loop_write() : MOSQ_ERR_SUCCESS;
}

// True while a status waits for the session or is sent but not yet acknowledged. A caller can use
// it to hold back the disconnect until the status has arrived.
bool MosquittoClient::isBusyWithStatus() const {
    return hasPendingStatus_ || statusMid_ != 0;
}

// rc is the broker's answer to CONNECT, with 0 for accepted. On a refusal connected_ stays false,
// so a later sendDisconnectMessage() closes without announcing anything.
void MosquittoClient::on_connect(int rc) {
    FENLO_LOG_DEBUG("rc=" + std::to_string(rc));
    if (rc != 0) {
        LogNotice("Unable to complete connection to command server at " + peer_() + ": " +
                  mosqpp::connack_string(rc));
        SetOperatorStatus("command_channel", "refused by " + peer_() + ": " + mosqpp::connack_string(rc));
        return;
    }
    connected_ = true;
    LogInfo("Connected to command server at " + peer_());
    SetOperatorStatus("command_channel", "connected to " + peer_());
    const std::string text =
        CommandConnectionEventText(true, false, publicId_, randomId_, username_, host_, port_);
    // No subscription is made here. Those wait in on_publish for this message to be acknowledged,
    // so no command is delivered before the broker has taken the agent-connect event.
    const int publishRc = publish_(&connectMid_, "/mqtt-connection", text, qosConnection_);
    if (publishRc != MOSQ_ERR_SUCCESS) {
        LogErr("Command client could not publish agent-connect; " + LibraryError(publishRc));
    }
}

void MosquittoClient::on_disconnect(int rc) {
    FENLO_LOG_DEBUG("rc=" + std::to_string(rc));
    // The pattern left by a broker without QoS 2: the session was accepted, agent-connect went out
    // at QoS 2, and a protocol error came before its acknowledgement. A protocol error after the
    // acknowledgement, or at QoS 1, has another cause and must not mark the broker. qosConnection_
    // is read in the constructor, so the change takes effect with the next client object.
    if (rc == MOSQ_ERR_PROTOCOL && connected_ && connectMid_ != 0 && !connectAcknowledged_ &&
        qosConnection_ == 2) {
        LogNotice("Command server at " + host_ + ":" + std::to_string(port_) +
                  " does not take QoS 2; its connection messages go at QoS 1 from now on");
        WithoutQos2().add(host_ + ":" + std::to_string(port_));
    }
}

// For QoS 1 and 2 the library calls this when the broker has completed the acknowledgement, not
// when the message is sent. That makes it the place where the session moves on: agent-connect
// leads to the subscriptions, agent-disconnect to the close.
void MosquittoClient::on_publish(int mid) {
    FENLO_LOG_DEBUG("mid=" + std::to_string(mid));
    // The id members start at 0 for "nothing sent", so an id of 0 would match one that was never
    // used.
    if (mid == 0) {
        return;
    }
    if (mid == connectMid_) {
        connectAcknowledged_ = true;
        FENLO_LOG_DEBUG("Successfull published client-connect on mqtt-connection topic");
        const std::string prefix = "/agents/" + publicId_;
        subscribe(&executeConfigMid_, (prefix + "/execute-config").c_str(), kQosSubscribe);
        subscribe(&executeLoggingConfigMid_, (prefix + "/execute-logging-config").c_str(), kQosSubscribe);
        subscribe(&executeCommandMid_, (prefix + "/execute-command").c_str(), kQosSubscribe);
        if (hasPendingConfigDump_) {
            hasPendingConfigDump_ = false;
            publish_(nullptr, "/dump-config", pendingConfigDump_, kQosPublish);
            pendingConfigDump_.clear();
        }
        if (hasPendingLoggingConfigDump_) {
            hasPendingLoggingConfigDump_ = false;
            publish_(nullptr, "/dump-logging-config", pendingLoggingConfigDump_, kQosPublish);
            pendingLoggingConfigDump_.clear();
        }
        // A status already under way is not sent a second time. hasPendingStatus_ stays set here,
        // unlike the flags of the dumps, and is cleared by the acknowledgement, so
        // isBusyWithStatus() remains true in between.
        if (hasPendingStatus_ && statusMid_ == 0) {
            publish_(&statusMid_, "/dump-status", pendingStatus_, kQosPublish);
        }
    } else if (mid == statusMid_) {
        hasPendingStatus_ = false;
        pendingStatus_.clear();
        statusMid_ = 0;
    } else if (mid == disconnectMid_) {
        disconnect();
    }
}

void MosquittoClient::on_subscribe(int mid, int /*qosCount*/, const int* /*grantedQos*/) {
    FENLO_LOG_DEBUG("mid=" + std::to_string(mid));
    if (mid == 0) {
        return;
    }
    if (mid == executeConfigMid_) {
        FENLO_LOG_DEBUG("Successfull subscribe to execute-config channel");
    } else if (mid == executeLoggingConfigMid_) {
        FENLO_LOG_DEBUG("Successfull subscribe to execute-logging-config channel");
    } else if (mid == executeCommandMid_) {
        FENLO_LOG_DEBUG("Successfull subscribe to execute-command channel");
    }
}

void MosquittoClient::on_unsubscribe(int mid) {
    FENLO_LOG_DEBUG("mid=" + std::to_string(mid));
}

void MosquittoClient::on_log(int level, const char* text) {
    // Checked first, so that masking and string building cost nothing while this level is off.
    if (!IsLogLevelEnabled(7) || text == nullptr) {
        return;
    }
    // The library's own lines are outside our control: no secret passes.
    FENLO_LOG_DEBUG(std::to_string(level) + " " + MaskSecrets(text, password_, proxyPassword_));
}

// Everything a broker delivers is outside input: nothing it sends may end the engine thread.
void MosquittoClient::on_message(const struct mosquitto_message* message) {
    try {
        // A negative length must be caught before the cast below, where -1 would turn into a huge
        // unsigned value.
        if (message == nullptr || message->topic == nullptr || message->payloadlen < 0) {
            return;
        }
        const std::string topic = message->topic;
        const size_t length = static_cast<size_t>(message->payloadlen);
        FENLO_LOG_DEBUG("message.topic=" + topic);
        FENLO_LOG_DEBUG("message.payloadlen=" + std::to_string(length));
        // A payload of exactly the limit, 16777216 bytes, is still handled; one byte more is
        // refused before it is copied.
        if (length > kCommandPayloadLimit) {
            LogErr("Refusing message of " + std::to_string(length) + " bytes from command server on " +
                   topic);
            return;
        }
        // Built from pointer and length because a payload is plain bytes and may contain zeros, at
        // which a C string would end.
        const std::string payload = length == 0 || message->payload == nullptr
                                        ? std::string()
                                        : std::string(static_cast<const char*>(message->payload), length);
        handleMessage_(topic, payload);
    } catch (const std::exception& e) {
        LogErr(std::string("Error while handling a message from command server: ") + e.what());
    } catch (...) {
        LogErr("Error while handling a message from command server");
    }
}

// Compares complete topics, so a message for another publicId or with a longer path falls through
// to the last branch and is only noted in the debug log.
void MosquittoClient::handleMessage_(const std::string& topic, const std::string& payload) {
    const std::string prefix = "/agents/" + publicId_;
    if (topic == prefix + "/execute-config") {
        FENLO_LOG_DEBUG(PayloadForLog(payload));
        LogInfo("Received config to execute from command server");
        Application::Instance().ProcessCommand("config", "execute", payload);
    } else if (topic == prefix + "/execute-logging-config") {
        handleExecuteLoggingConfig_(payload);
    } else if (topic == prefix + "/execute-command") {
        handleExecuteCommand_(payload);
    } else {
        FENLO_LOG_DEBUG("Received message on unrecognized channel");
    }
}

// Applies a logging configuration through the steward and reports the result as an event. The
// event goes out only after the steward has accepted the configuration: an empty payload, no
// steward or a refusal all return before it.
void MosquittoClient::handleExecuteLoggingConfig_(const std::string& payload) {
    if (payload.empty()) {
        LogInfo("Ignoring empty logging config");
        return;
    }
    FENLO_LOG_DEBUG(PayloadForLog(payload));
    LogInfo("Received logging config to execute from command server");
    const LoggingConfig config = SplitLoggingConfig(payload);
    FENLO_LOG_DEBUG("info.json=" + PayloadForLog(config.config));
    const std::shared_ptr<LoggingConfigHolder> steward = Application::Instance().GetSteward();
    if (!steward) {
        LogInfo("No logging steward present; logging config not applied");
        return;
    }
    std::future<void> applied = steward->SetLoggingConfig(config);
    if (!applied.valid()) {
        // Refused by the steward (it says why): nothing was executed.
        return;
    }
    try {
        // wait_for gives up after 250 ms and does not rethrow an exception stored in the future,
        // as get() would.
        applied.wait_for(kLoggingConfigWait);
    } catch (const std::exception&) {
        FENLO_LOG_DEBUG("Exception while waiting for SetLoggingConfig future");
    }
    Application::Instance().ProcessEvent("config", "executeresult", {"Ok"});
}

// Runs the command on the calling thread and then acknowledges it with its reference. The
// acknowledgement follows ProcessCommand, so if that throws, on_message catches the exception and
// none is sent. A payload that cannot be decoded is logged and not acknowledged either.
void MosquittoClient::handleExecuteCommand_(const std::string& payload) {
    const Result<ExecuteCommand> decoded = DecodeExecuteCommand(payload);
    if (!decoded) {
        LogErr("Parser error during execute-command message fromcommand server " + decoded.error());
        return;
    }
    const ExecuteCommand& command = decoded.value();
    // Gives only the size of the data, since its content could be secret or large.
    LogInfo("Received command to execute from command server: " + command.component + "." + command.command +
            ", reference is " + command.reference + ", with " + std::to_string(command.data.size()) +
            " bytes of data");
    Application::Instance().ProcessCommand(command.component, command.command, command.data);
    const int rc = publish_(nullptr, "/acknowledge-command", command.reference, kQosPublish);
    if (rc != MOSQ_ERR_SUCCESS) {
        LogErr("Command client could not acknowledge command " + command.reference + "; " + LibraryError(rc));
    }
}

}  // namespace Fenlo
