/*
 * Keeps the agent's command channel to its MQTT broker by turning commands and events into flags
 * and data for an engine that runs on its own thread. The connection data is not stored here: a
 * request goes to the API client, whose answer comes back through ProcessEvent and is passed to
 * the engine. The constructor builds the engine, StartThread runs it, and EndThread must stop it
 * before the object's engine and the mosquitto library are released.
 */
#include "commandclient.h"

#include <mosquittopp.h>

#include <atomic>
#include <charconv>
#include <thread>

#include "application.h"
#include "delays.h"
#include "detail/commandclient.h"
#include "logger.h"
#include "mosquittoclient.h"

namespace Fenlo {

namespace {

using Engine = LibFenlo::Detail::CommandClient<MosquittoClient, CommandConnectionInfo>;

const char* const kBrokerCaFile = "fenlo.ccl";
// Stands in when the API client's port cannot be parsed, so a bad port is logged but does not
// discard the rest of the connection data.
const uint16_t kFallbackPort = 443;

bool ParseUint16(const std::string& text, uint16_t& value) {
    const char* first = text.data();
    const char* last = first + text.size();
    unsigned parsed = 0;
    const auto result = std::from_chars(first, last, parsed);
    // from_chars takes no sign or leading blank, and the ptr test refuses trailing text such as
    // "443x". Parsing into a wider type lets 70000 be read and then refused by range instead of
    // wrapping. On failure value is left untouched.
    if (text.empty() || result.ec != std::errc() || result.ptr != last || parsed > 65535) {
        return false;
    }
    value = static_cast<uint16_t>(parsed);
    return true;
}

}  // namespace

bool ParseCommandKeepAlive(const std::string& text, uint16_t& seconds) {
    uint16_t value = 0;
    // Both limits are allowed: "10" and "600" pass, "9" and "601" do not. A refused text leaves
    // seconds as it was.
    if (!ParseUint16(text, value) || value < 10 || value > 600) {
        return false;
    }
    seconds = value;
    return true;
}

class CommandClientPriv {
public:
    CommandClientPriv(ConfigFileSection s, CommandClient::Timing t, CommandClient::EventSink e,
                      CommandClient::InfoRequest r)
        : section(std::move(s)), timing(t), sink(std::move(e)), request(std::move(r)) {}

    ConfigFileSection section;
    CommandClient::Timing timing;
    CommandClient::EventSink sink;
    CommandClient::InfoRequest request;
    // Atomic because a keepalive command may store it while another thread reads it through
    // GetKeepAlive().
    std::atomic<uint16_t> keepAlive{CommandClient::kDefaultKeepAlive};
    std::unique_ptr<Engine> engine;
    std::thread thread;
};

CommandClient::CommandClient(ConfigFileSection section, Timing timing, EventSink sink, InfoRequest request)
    : d_(new CommandClientPriv(std::move(section), timing, std::move(sink), std::move(request))) {
    mosqpp::lib_init();
    uint16_t configured = 0;
    // A missing or unacceptable setting falls back to the default without a message, and the
    // configuration file is not changed.
    d_->keepAlive =
        ParseCommandKeepAlive(d_->section.GetValue("keepalive"), configured) ? configured : kDefaultKeepAlive;
    if (!d_->request) {
        // Instance() is looked up when the request is made. This constructor runs while the
        // instance itself is being built, so the lookup must not happen here.
        d_->request = [] { Application::Instance().ProcessCommand("apiclient", "downloadmqttconfig", ""); };
    }
    LibFenlo::Detail::CommandClientTiming engineTiming;
    engineTiming.failedConnectRetry = d_->timing.failedConnectRetry;
    d_->engine.reset(new Engine(d_->keepAlive, d_->request, engineTiming));
}

CommandClient::~CommandClient() {
    if (d_->thread.joinable()) {
        // Destroying a std::thread that is still joinable ends the process through std::terminate,
        // so the thread is ended first. The engine goes next, because its client needs the library
        // that lib_cleanup() shuts down.
        EndThread();
    }
    d_->engine.reset();
    mosqpp::lib_cleanup();
}

uint16_t CommandClient::GetKeepAlive() const {
    return d_->keepAlive;
}

void CommandClient::ProcessCommand(const std::string& command, const std::string& data) {
    if (command == "sendconfig") {
        FENLO_LOG_DEBUG("Received sendconfig command");
        d_->engine->setFlag(LibFenlo::Detail::FLAG_PUBLISH_CONFIG);
    } else if (command == "reconnect") {
        FENLO_LOG_DEBUG("Received reconnect command");
        d_->engine->setFlag(LibFenlo::Detail::FLAG_NETWORK_CHANGED);
    } else if (command.compare(0, 10, "keepalive ") == 0) {
        const std::string value = command.substr(10);
        std::vector<std::string> args = {"keepalive", value};
        uint16_t seconds = 0;
        if (ParseCommandKeepAlive(value, seconds)) {
            // The parsed number is stored, so "060" is saved as "60" while the event repeats the
            // text as received. A refused value such as "5" changes nothing and is reported as
            // keepalive, 5, invalid.
            d_->section.SetValue("keepalive", std::to_string(seconds));
            d_->keepAlive = seconds;
            d_->engine->setKeepAliveTime(seconds);
        } else {
            args.push_back("invalid");
        }
        if (d_->sink) {
            d_->sink("optset", args);
        } else {
            EmitEvent("optset", args);
        }
    } else {
        CommandListener::ProcessCommand(command, data);
    }
}

void CommandClient::ProcessEvent(const std::string& component, const std::string& event,
                                 const std::vector<std::string>& args) {
    const std::string first = args.empty() ? std::string() : args[0];
    if (component == "apiclient") {
        if (event == "registered") {
            // Registration is what makes connection data available, so this starts the connection
            // of an agent whose StartThread was told not to connect.
            d_->request();
        } else if (event == "unregistered") {
            d_->engine->setFlag(LibFenlo::Detail::FLAG_STOP);
        } else if (event == "mqttconfigdownloaded") {
            if (args.size() < 5) {
                LogErr("Received incomplete MQTT config from apiclient");
                return;
            }
            CommandConnectionInfo info;
            info.publicId = args[0];
            info.host = args[1];
            if (!ParseUint16(args[2], info.port)) {
                LogErr("Received invalid port from apiclient");
                info.port = kFallbackPort;
            }
            info.username = args[3];
            info.password = args[4];
            info.caFile = kBrokerCaFile;
            d_->engine->receiveConnectionInfo(info);
        } else if (event == "apirequestexception" || event == "httprequestexception") {
            // The first argument names the API command that failed; failures of other commands do
            // not concern the channel. The engine is told how long to wait, based on the
            // configured delay and the built-in one.
            if (first == "downloadmqttconfig") {
                d_->engine->receiveConnectionInfoFailed(
                    Delays::Spread(d_->timing.infoRetry, Timing().infoRetry));
            }
        } else if (event == "apiprotocolexception") {
            // Only logged, with no retry scheduled: the "registered" event makes the request
            // again.
            if (first == "downloadmqttconfig" && args.size() > 2 && args[2] == "Not yet registered") {
                FENLO_LOG_DEBUG("Requested a MQTT config before registration");
            }
        } else if (event == "apiserverdeletedme") {
            if (first == "downloadmqttconfig") {
                FENLO_LOG_DEBUG("Requested a MQTT config but the server deleted me");
            } else {
                d_->engine->setFlag(LibFenlo::Detail::FLAG_STOP);
            }
        }
    } else if (component == "config" && event == "executeresult") {
        d_->engine->setFlag(LibFenlo::Detail::FLAG_PUBLISH_CONFIG);
    } else if (component == "proxymanager" && event == "proxychanged") {
        d_->engine->setFlag(LibFenlo::Detail::FLAG_RECONNECT);
    }
}

std::string CommandClient::GetHelp() {
    // Padded with blanks to 21 characters, so that the description starts in a fixed column.
    std::string keepalive = "keepalive";
    keepalive.resize(21, ' ');
    return "Connects to the Cirrane so remote commands can be received\n"
           "List of commands:\n" +
           keepalive + "Sets the keepalive time in seconds (10 <= 180 <= 600)\n";
}

void CommandClient::QueueAgentStatus(const std::string& type, const std::string& text) {
    // The type comes before the bar: "MSG" and "boot done" are queued as "MSG|boot done".
    d_->engine->queueAgentStatus(type + "|" + text);
}

void CommandClient::StartThread(bool connectNow) {
    if (d_->thread.joinable()) {
        FENLO_LOG_DEBUG("Cannot start monitor thread, already running");
        return;
    }
    // Logged here rather than at construction, so that a daemon refused for its device ID logs
    // nothing but the refusal.
    int major = 0, minor = 0, revision = 0;
    mosqpp::lib_version(&major, &minor, &revision);
    FENLO_LOG_DEBUG("libmosquitto version " + std::to_string(major) + "." + std::to_string(minor) + "." +
                    std::to_string(revision));
    // The engine runs before the data is requested; the answer reaches it later as an event, not
    // as a result of request().
    d_->thread = std::thread([this] { d_->engine->run(); });
    if (connectNow) {
        d_->request();
    }
}

void CommandClient::JoinThread() {
    // Unlike EndThread(), this does not ask the engine to stop, so it waits until run() ends for
    // another reason.
    if (!d_->thread.joinable()) {
        FENLO_LOG_DEBUG("Cannot join monitor thread, not yet running");
        return;
    }
    d_->thread.join();
}

void CommandClient::EndThread() {
    if (!d_->thread.joinable()) {
        FENLO_LOG_DEBUG("Cannot join monitor thread, not yet running");
        return;
    }
    // Has to precede the join, which would otherwise wait for a run() that nobody told to end.
    // Afterwards the thread is no longer joinable, so a second call only logs.
    d_->engine->stop();
    d_->thread.join();
}

}  // namespace Fenlo
