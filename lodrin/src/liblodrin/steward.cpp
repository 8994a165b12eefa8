/*
 * Runs the logging engine as a state machine: commands, component events, timer expiries and API
 * calls become StewardEvent objects, which are handled one at a time on a strand served by a
 * single thread. StewardApp translates what the host's components report into events, and Steward
 * posts its own. StewardPriv::handle first deals with the events that mean the same in every
 * state, then with those that depend on the state. Loading a configuration feeds the device
 * registry, the pull applications and the push interface; the connection to the broker is made
 * separately, once its parameters have been requested and received. The configuration file section
 * holds the logging configuration between runs.
 */
#include "liblodrin/steward.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>
#include <optional>
#include <thread>

#include "commandlistener.h"
#include "configfile.h"
#include "delays.h"
#include "liblodrin/deviceregistry.h"
#include "liblodrin/processorstorage.h"
#include "liblodrin/pullappmanager.h"
#include "liblodrin/pushinterface.h"
#include "liblodrin/transmissionthread.h"
#include "logger.h"
#include "logmask.h"
#include "stringhelpers.h"

namespace Lodrin {

namespace {

const char* const kConfigKey = "config";
// The hash the platform issued for the configuration, kept only when the stored copy differs from
// what was received (line breaks, outer blanks), since the copy's own hash would then be one the
// platform never issued.
const char* const kConfigHashKey = "config_hash";
const char* const kSaltKey = "hash_salt";
const char* const kPersistentStorageKey = "persistent_storage";
// The address the push interface listens on; all interfaces when unset.
const char* const kPushListenAddressKey = "push_listen_address";
// Protocols, comma-separated, whose pull applications take their key from the environment besides
// our own.
const char* const kPullAppKeyEnvKey = "pullapp_key_env";
const char* const kBrokerCaFile = "fenlo.ttr";

// The salt is kept out of the binary's plain strings; each byte is stored XOR 0x5A.
constexpr unsigned char kStoredSalt[16] = {0x31, 0x6d, 0x0b, 0x37, 0x68, 0x22, 0x0c, 0x2d,
                                           0x63, 0x08, 0x2e, 0x16, 0x6e, 0x2a, 0x00, 0x39};

// Rounds down to whole seconds and clamps the result to 1 to 65535, so that it fits the cast and
// is not zero: 1500 ms gives 1, 300 ms would give 0 and becomes 1, and 100000 s becomes 65535.
uint16_t Seconds(std::chrono::milliseconds value) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(value).count();
    return static_cast<uint16_t>(std::min<long long>(std::max<long long>(seconds, 1), 65535));
}

// JSON treats line breaks outside strings as blanks, and the configuration file keeps one value
// per line.
std::string OneLine(std::string text) {
    for (char& c : text) {
        // Each character is replaced on its own, so the length stays the same and a CR LF pair
        // becomes two blanks.
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    return text;
}

}  // namespace

// The table is indexed by the event's number, so it has to follow the order of the enumerators,
// with APP_SHUTDOWN last. A new event needs its name at the same position; numbers outside the
// table give "unknown".
const char* StewardEventName(int32_t type) {
    static const char* const names[] = {"APP_STARTUP",         "LOGGING_CONFIG_SET",  "PROXY_CHANGED",
                                        "APP_CONFIG_EXECUTED", "RECEIVED_TRR_CONFIG", "ERROR_TRR_CONFIG",
                                        "TRR_CONFIG_TIMER",    "TRR_CONN_FAILED",     "RECONNECT_CMD",
                                        "ENABLE_REALTIME",     "DISABLE_REALTIME",    "UNREGISTERED",
                                        "APP_SHUTDOWN"};
    return type >= 0 && type <= APP_SHUTDOWN ? names[type] : "unknown";
}

// Indexed like the event names: the order has to match the enumerators, and CLOSED_DOWN has to
// stay the last one, as the range check relies on it.
const char* StewardStateName(int32_t state) {
    static const char* const names[] = {
        "UNINITIALIZED", "DORMANT",    "WAITING_FOR_TRR_CONFIG", "WAITING_FOR_TRR_CONFIG_TIMER",
        "BUSY",          "CLOSED_DOWN"};
    return state >= 0 && state <= CLOSED_DOWN ? names[state] : "unknown";
}

// Undoes the XOR byte by byte. StewardPriv::salt falls back to this value when the configuration
// section sets none.
std::string BuiltInLoggingConfigSalt() {
    std::string salt;
    for (unsigned char c : kStoredSalt) {
        salt.push_back(static_cast<char>(c ^ 0x5A));
    }
    return salt;
}

// The digest covers prefix, salt and text joined by dots: salt "s" and text "{}" hash the string
// "lodrin-config.s.{}". The text counts byte for byte, so a changed line break gives another hash.
std::string LoggingConfigHash(const std::string& salt, const std::string& config) {
    return Fenlo::Sha256Base64("lodrin-config." + salt + "." + config);
}

// Each lookup passes the option's present value as its default. The two options kept as 16-bit
// seconds go through Seconds for clamping; the others keep the duration type that the lookup
// returns.
Steward::Options Steward::Options::FromDelays() {
    Options options;
    options.connectTimeout =
        Seconds(Fenlo::Delays::Get("logging_connect", std::chrono::seconds(options.connectTimeout)));
    options.pullAppRestartDelay =
        Seconds(Fenlo::Delays::Get("pullapp_restart", std::chrono::seconds(options.pullAppRestartDelay)));
    options.brokerConfigRetry = Fenlo::Delays::Get("logging_retry", options.brokerConfigRetry);
    options.realTimeWindow = Fenlo::Delays::Get("realtime_window", options.realTimeWindow);
    options.pushSelectDeadline = Fenlo::Delays::Get("push_select", options.pushSelectDeadline);
    options.dropReportInterval = Fenlo::Delays::Get("drop_report", options.dropReportInterval);
    return options;
}

// The transmission reaches the rest of the agent through the host alone.
static TransmissionThreadHooks transmissionHooks(const Fenlo::LoggingEngineHost& host) {
    TransmissionThreadHooks hooks;
    if (host.processEvent) {
        // The callback is copied into the hook, so the hook does not depend on the lifetime of
        // host. The two names match the ones StewardApp::ProcessEvent turns into TRR_CONN_FAILED,
        // which brings the failure back to the strand instead of handling it on the caller's
        // thread.
        hooks.connectionFailed = [processEvent = host.processEvent] {
            processEvent("logging_transmissionthread", "connectionfailed", {});
        };
    }
    if (host.processCommand) {
        // StewardApp::ProcessCommand maps this command to ENABLE_REALTIME, so both strings have to
        // stay in step with it.
        hooks.enableRealTime = [processCommand = host.processCommand] {
            processCommand("logging_steward", "enable_realtime", "");
        };
    }
    hooks.proxyManager = [proxyManager = host.proxyManager] { return proxyManager; };
    return hooks;
}

static PushInterfaceLimits pushLimits(const Steward::Options& options) {
    PushInterfaceLimits limits;
    limits.selectDeadline = options.pushSelectDeadline;
    return limits;
}

// The state behind Steward. Event handlers and timer callbacks run on the strand and so need no
// locks among themselves; state is atomic and live has a mutex because other threads read them
// through Steward's methods.
class StewardPriv {
public:
    // The parameter is moved from by the first initialiser, so the later ones read this->options.
    // The registry comes before the transmission, the push interface and the pull applications,
    // which all share it.
    explicit StewardPriv(Steward::Options options)
        : options(std::move(options)),
          registry(std::make_shared<DeviceRegistry>(this->options.realTimeQueueLimit,
                                                    this->options.historicalQueueLimit)),
          transmission(new TransmissionThread(registry, this->options.connectTimeout, this->options.keepAlive,
                                              transmissionHooks(this->options.host))),
          push(new PushInterface(registry, this->options.pushPort, pushLimits(this->options))),
          pullApps(
              new PullAppManager(registry, this->options.pullAppSuffix, this->options.pullAppRestartDelay)),
          strand(boost::asio::make_strand(ioContext)),
          brokerConfigTimer(ioContext),
          realTimeTimer(ioContext) {
        DropReporter::setReportInterval(static_cast<uint64_t>(this->options.dropReportInterval.count()));
        // Used only when the caller supplied no request function of its own. The answer comes back
        // through StewardApp::ProcessEvent: a download event carrying the parameters, or an
        // exception event whose first argument is this same command name.
        if (!this->options.requestBrokerConfig && this->options.host.processCommand) {
            this->options.requestBrokerConfig = [processCommand = this->options.host.processCommand] {
                processCommand("apiclient", "downloadmqttlodrinconfig", "");
            };
        }
    }

    void runIos();
    void post(const StewardEvent& event);
    void processEvent_(const StewardEvent& event);
    void handle(const StewardEvent& event);
    void connectTransmission(const std::vector<std::string>& args);
    void requestBrokerConfig();
    void armBrokerConfigTimer();
    void applyConfig(const std::string& text);

    std::string storedConfig() const { return section ? section->GetValue(kConfigKey) : std::string(); }
    // Stores the configuration as received, on one line, with the hash issued for it.
    void storeConfig(const std::string& text);
    // The hash to report for the stored text: the one issued when it was kept, else the text's own.
    std::string storedConfigHash(const std::string& text) const;
    std::string salt() const;
    void setState(StewardState next) { state = next; }

    Steward::Options options;
    // Empty until setConfigSection is called; storedConfig, storeConfig and salt all cope with its
    // absence.
    std::optional<Fenlo::ConfigFileSection> section;
    // Declared before the strand and the timers, which are built on it: members are constructed in
    // this order and destroyed in reverse, so the context outlives them.
    boost::asio::io_context ioContext;
    // Keeps ioContext.run() from returning while no event is waiting. Dropping it is what lets the
    // thread end.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> workGuard;
    std::thread thread;
    std::shared_ptr<DeviceRegistry> registry;
    std::unique_ptr<TransmissionThread> transmission;
    std::unique_ptr<PushInterface> push;
    std::unique_ptr<PullAppManager> pullApps;
    std::atomic<int32_t> state{UNINITIALIZED};
    // Events posted from any thread and expired timers are all bound to this strand, so handlers
    // run one after another.
    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    boost::asio::steady_timer brokerConfigTimer;
    boost::asio::steady_timer realTimeTimer;
    // Set by keepLiveHistory; the history locks itself for its readers.
    std::mutex liveMutex;
    std::shared_ptr<const LiveHistory> live;
};

// The command front "logging_steward".
class StewardApp : public Fenlo::CommandListener {
public:
    explicit StewardApp(StewardPriv* steward) : steward_(steward) {}

    // Only queues an event: the call returns before the command has taken effect. Commands not
    // known here go to the base class.
    void ProcessCommand(const std::string& command, const std::string& data) override {
        if (command == "reconnect") {
            post(RECONNECT_CMD);
        } else if (command == "enable_realtime") {
            post(ENABLE_REALTIME);
        } else {
            Fenlo::CommandListener::ProcessCommand(command, data);
        }
    }

    void ProcessEvent(const std::string& component, const std::string& event,
                      const std::vector<std::string>& args) override {
        if (steward_ == nullptr) {
            return;
        }
        if (component == "apiclient") {
            if (event == "mqttlodrinconfigdownloaded") {
                FENLO_LOG_DEBUG("Received MQTT Lodrin config from API client");
                // The arguments are passed on by position; connectTransmission relies on their
                // order, and handle checks their number.
                post(RECEIVED_TRR_CONFIG, args);
            } else if ((event == "apirequestexception" || event == "httprequestexception" ||
                        event == "apiprotocolexception") &&
                       !args.empty() && args[0] == "downloadmqttlodrinconfig") {
                FENLO_LOG_DEBUG("API server failed to download MQTT Lodrin config");
                // The first argument names the request that failed, so failures of the API
                // client's other requests do not start a retry here.
                post(ERROR_TRR_CONFIG);
            } else if (event == "unregistered") {
                FENLO_LOG_DEBUG("Unregistered from API server");
                post(UNREGISTERED);
            }
        } else if (component == "config") {
            // Other results are ignored, so a configuration that did not execute properly does not
            // move the state machine.
            if (event == "executeresult" && !args.empty() && args[0] == "Ok") {
                post(APP_CONFIG_EXECUTED);
            }
        } else if (component == "logging_transmissionthread") {
            if (event == "connectionfailed") {
                post(TRR_CONN_FAILED);
            }
        } else if (component == "proxymanager") {
            if (event == "proxychanged") {
                post(PROXY_CHANGED);
            }
        }
    }

    std::string GetHelp() override { return "Manages the Vorn logging\n"; }

private:
    void post(StewardEventType type, const std::vector<std::string>& args = {}) {
        if (steward_ != nullptr) {
            StewardEvent event;
            event.type = type;
            event.args = args;
            steward_->post(event);
        }
    }

    StewardPriv* steward_;
};

void StewardPriv::runIos() {
    FENLO_LOG_DEBUG("Starting thread");
    for (;;) {
        try {
            // An exception from a handler leaves run(), and calling it again goes on with the
            // handlers still queued. A normal return means that no work is left, which happens
            // after the work guard is dropped, and ends the thread.
            ioContext.run();
            break;
        } catch (const std::exception& e) {
            Fenlo::LogErr(std::string("Logging steward: ") + e.what());
        }
    }
    FENLO_LOG_DEBUG("Finished thread");
}

void StewardPriv::post(const StewardEvent& event) {
    // The event is copied into the handler, so the caller's object may go at once. Events posted
    // before the thread runs wait in the context in their order.
    boost::asio::post(strand, [this, event] { processEvent_(event); });
}

void StewardPriv::processEvent_(const StewardEvent& event) {
    // The text is built only when debug messages are wanted, which spares copying long
    // configurations otherwise.
    if (Fenlo::IsLogLevelEnabled(7)) {
        std::string text = std::string("processEvent(") + StewardEventName(event.type);
        for (size_t i = 0; i < event.args.size(); ++i) {
            // The broker password and the device keys never reach a log line.
            if (event.type == RECEIVED_TRR_CONFIG && i == 4) {
                text += ", ***";
            } else if (event.type == LOGGING_CONFIG_SET) {
                text += ", " + Fenlo::MaskedForLog(event.args[i], Fenlo::kConfigLogLimit);
            } else {
                text += ", " + event.args[i];
            }
        }
        FENLO_LOG_DEBUG(text + "); state=" + StewardStateName(state));
    }
    // A failing handler is logged and goes no further, so the promise below is still fulfilled and
    // a caller waiting for SetLoggingConfig does not hang.
    try {
        handle(event);
    } catch (const std::exception& e) {
        Fenlo::LogErr(std::string("Logging steward: handling ") + StewardEventName(event.type) +
                      " failed: " + e.what());
    }
    if (event.promise) {
        try {
            // A promise that already has its value throws future_error here; for the waiting side
            // nothing changes, so it is ignored.
            event.promise->set_value();
        } catch (const std::future_error&) {
        }
    }
}

// The registry is loaded first because the steps after it depend on the new devices: the disk
// estimate counts them, and the pull applications and the push interface share the registry.
void StewardPriv::applyConfig(const std::string& text) {
    registry->loadConfig(text);
    ProcessorStorage::describeDiskRoom(".", registry->getDeviceIds().size());
    pullApps->update();
    push->configChanged();
}

void StewardPriv::storeConfig(const std::string& text) {
    if (!section) {
        return;
    }
    // The file trims its values when it reads them back; trimmed now, memory and file agree.
    const std::string stored = Fenlo::Trim(OneLine(text));
    Fenlo::ConfigChanges changes;
    if (text.empty()) {
        // An empty text means no configuration: both keys go, after which storedConfig returns an
        // empty string and the states treat the steward as unconfigured.
        changes.Remove(kConfigKey).Remove(kConfigHashKey);
    } else {
        changes.Set(kConfigKey, stored);
        // A text of "{", a line break and "}" is stored as "{ }". The two differ, so the hash of
        // the received text is kept beside it; a text stored unchanged needs no second key, and an
        // old one is removed.
        if (stored != text) {
            changes.Set(kConfigHashKey, LoggingConfigHash(salt(), text));
        } else {
            changes.Remove(kConfigHashKey);
        }
    }
    // One save for both keys, so a hash never outlives or precedes its configuration.
    if (!section->Apply(changes)) {
        Fenlo::LogErr("Could not store the logging configuration in the configuration file");
    }
}

std::string StewardPriv::storedConfigHash(const std::string& text) const {
    if (text.empty()) {
        return std::string();
    }
    // The section is used without a check: GetLoggingConfig passes what storedConfig returned, and
    // that is not empty only when a section exists.
    const std::string issued = section->GetValue(kConfigHashKey);
    return issued.empty() ? LoggingConfigHash(salt(), text) : issued;
}

// The same salt serves the check in SetLoggingConfig and the hashes made when storing and
// reporting, so changing it affects all of them together.
std::string StewardPriv::salt() const {
    const std::string configured = section ? section->GetValue(kSaltKey) : std::string();
    return configured.empty() ? BuiltInLoggingConfigSalt() : configured;
}

void StewardPriv::requestBrokerConfig() {
    if (options.requestBrokerConfig) {
        options.requestBrokerConfig();
    }
}

void StewardPriv::armBrokerConfigTimer() {
    // Setting a new expiry cancels a wait still pending, so at most one retry is armed. The second
    // argument is the built-in default of the retry delay, not the configured one.
    brokerConfigTimer.expires_after(
        Fenlo::Delays::Spread(options.brokerConfigRetry, Steward::Options().brokerConfigRetry));
    brokerConfigTimer.async_wait(
        boost::asio::bind_executor(strand, [this](const boost::system::error_code& ec) {
            // A cancelled wait arrives with an error and is dropped. The handler already runs on
            // the strand, so the event is processed directly instead of being posted.
            if (!ec) {
                StewardEvent event;
                event.type = TRR_CONFIG_TIMER;
                processEvent_(event);
            }
        }));
}

// Expects at least eight arguments, which handle checks before calling; the ninth and tenth are
// optional and become empty strings when absent.
void StewardPriv::connectTransmission(const std::vector<std::string>& args) {
    uint16_t port = 0;
    if (!Fenlo::ParseDecimal(args[2], port)) {
        // Handled like a failed download: asked again after the retry delay.
        Fenlo::LogErr("Logging broker port is not a port number: " + args[2]);
        armBrokerConfigTimer();
        setState(WAITING_FOR_TRR_CONFIG_TIMER);
        return;
    }
    transmission->disconnect();
    // The order here is not that of the list: the optional args[8] goes between args[5] and
    // args[6], and args[9] comes last.
    transmission->connect(args[0], args[1], port, kBrokerCaFile, args[3], args[4], args[5],
                          args.size() > 8 ? args[8] : std::string(), args[6], args[7],
                          args.size() > 9 ? args[9] : std::string());
    setState(BUSY);
}

// Runs on the strand only. Cases that deal with an event return; one that breaks out of the second
// switch ends at the error message at the bottom, so an event ignored on purpose needs its own
// return.
void StewardPriv::handle(const StewardEvent& event) {
    // CLOSED_DOWN is final: events still queued behind the shutdown have no effect, though their
    // promises are fulfilled by processEvent_.
    if (state == CLOSED_DOWN) {
        return;
    }
    switch (event.type) {
        case APP_SHUTDOWN:
            // Pull applications go first, so that none sees its connection end and waits for a restart;
            // then the push interface, so that every value it confirmed is in the chains when their
            // last passes store it.
            pullApps->stopAll();
            push->stop();
            // The empty configuration goes to the registry alone. applyConfig would also update
            // the pull applications and the push interface just stopped, and storeConfig would
            // erase the configuration needed at the next start.
            registry->loadConfig("");
            registry->stop();
            transmission->stop();
            // A pending wait counts as work and would hold run() until it expired. Cancelled, the
            // waits finish at once with an error that their handlers ignore.
            brokerConfigTimer.cancel();
            realTimeTimer.cancel();
            workGuard.reset();
            setState(CLOSED_DOWN);
            return;
        case LOGGING_CONFIG_SET: {
            const std::string text = event.args.empty() ? std::string() : event.args[0];
            // Applied before it is stored, so a configuration whose loading throws is not written
            // to the file. The state stays as it is here; APP_CONFIG_EXECUTED later makes the
            // state machine look at what is stored.
            applyConfig(text);
            storeConfig(text);
            return;
        }
        // Takes effect in every state but CLOSED_DOWN: the devices, the stored configuration and
        // the broker connection all go.
        case UNREGISTERED:
            applyConfig("");
            storeConfig("");
            transmission->disconnect();
            setState(DORMANT);
            return;
        case ENABLE_REALTIME:
            // A repeated request does not announce the change to the push interface again; it only
            // extends the window below.
            if (!registry->isRealTimeEnabled()) {
                Fenlo::LogInfo("Enabling real time logging");
                registry->setRealTimeEnabled(true);
                push->realTimeChanged();
            }
            // Each request restarts the window, as the new expiry cancels the previous wait. With
            // a window of 10 minutes, a second request after 4 minutes moves the end to 14 minutes
            // after the first.
            realTimeTimer.expires_after(options.realTimeWindow);
            realTimeTimer.async_wait(
                boost::asio::bind_executor(strand, [this](const boost::system::error_code& ec) {
                    if (!ec) {
                        StewardEvent expired;
                        expired.type = DISABLE_REALTIME;
                        processEvent_(expired);
                    }
                }));
            return;
        case DISABLE_REALTIME:
            Fenlo::LogInfo("Disabling real time logging");
            registry->setRealTimeEnabled(false);
            push->realTimeChanged();
            return;
        default:
            break;
    }

    // Judged by the configuration file section, not by the registry: without a section the steward
    // counts as unconfigured.
    const bool stored = !storedConfig().empty();
    // Kept so that the message at the end names the state in which the event arrived.
    const int32_t current = state;
    const StewardEventType type = event.type;
    switch (current) {
        case UNINITIALIZED:
            if (type == APP_STARTUP) {
                registry->start();
                // The stored devices are loaded before the push interface listens, so that a
                // client connecting at start-up finds its device; pull applications start after
                // it, so that they find it listening.
                if (stored) {
                    registry->loadConfig(storedConfig());
                    ProcessorStorage::describeDiskRoom(".", registry->getDeviceIds().size());
                }
                push->setVersion(options.host.version ? options.host.version() : std::string());
                push->start();
                transmission->start();
                if (!stored) {
                    // Without devices no broker connection is needed, so no parameters are
                    // requested until a configuration has been stored and executed.
                    setState(DORMANT);
                } else {
                    pullApps->update();
                    requestBrokerConfig();
                    setState(WAITING_FOR_TRR_CONFIG);
                }
                return;
            }
            break;
        case DORMANT:
            if (type == APP_CONFIG_EXECUTED) {
                // LOGGING_CONFIG_SET may have stored a configuration meanwhile; this event is what
                // takes the steward out of DORMANT.
                if (stored) {
                    requestBrokerConfig();
                    setState(WAITING_FOR_TRR_CONFIG);
                }
                return;
            }
            if (type == PROXY_CHANGED || type == RECONNECT_CMD) {
                return;
            }
            // An answer can still arrive after the configuration was removed while the request was
            // under way.
            if (type == RECEIVED_TRR_CONFIG) {
                FENLO_LOG_DEBUG("Ignoring received config");
                return;
            }
            break;
        case WAITING_FOR_TRR_CONFIG:
            // A request is already pending and no connection is up, so there is nothing to renew.
            if (type == PROXY_CHANGED || type == RECONNECT_CMD) {
                return;
            }
            if (type == APP_CONFIG_EXECUTED) {
                if (!stored) {
                    setState(DORMANT);
                }
                return;
            }
            if (type == RECEIVED_TRR_CONFIG) {
                // Fields 0 to 7 are read without further checks: seven fields lead to a retry,
                // eight are enough to connect.
                if (event.args.size() < 8) {
                    Fenlo::LogErr("Logging broker configuration has too few fields");
                    armBrokerConfigTimer();
                    setState(WAITING_FOR_TRR_CONFIG_TIMER);
                } else {
                    connectTransmission(event.args);
                }
                return;
            }
            if (type == ERROR_TRR_CONFIG) {
                armBrokerConfigTimer();
                setState(WAITING_FOR_TRR_CONFIG_TIMER);
                return;
            }
            break;
        case WAITING_FOR_TRR_CONFIG_TIMER:
            // The running timer looks at the stored configuration when it expires, so nothing
            // needs deciding now.
            if (type == APP_CONFIG_EXECUTED) {
                return;
            }
            if (type == TRR_CONFIG_TIMER) {
                // The configuration may have been removed during the delay; then the retries end
                // here.
                if (stored) {
                    requestBrokerConfig();
                    setState(WAITING_FOR_TRR_CONFIG);
                } else {
                    setState(DORMANT);
                }
                return;
            }
            break;
        case BUSY:
            if (type == APP_CONFIG_EXECUTED) {
                if (!stored) {
                    transmission->disconnect();
                    setState(DORMANT);
                } else {
                    // The connection is kept: a changed device configuration does not call for new
                    // broker parameters.
                    transmission->configChanged();
                }
                return;
            }
            if (type == PROXY_CHANGED || type == RECONNECT_CMD) {
                transmission->disconnect();
                // The broker parameters are requested afresh instead of reusing the last ones, and
                // the connection is made when they arrive.
                requestBrokerConfig();
                setState(WAITING_FOR_TRR_CONFIG);
                return;
            }
            if (type == TRR_CONN_FAILED) {
                // The delay comes before the new request, so a broker that cannot be reached is
                // not tried in a tight loop. connectTransmission disconnects the old attempt
                // before it connects again.
                armBrokerConfigTimer();
                setState(WAITING_FOR_TRR_CONFIG_TIMER);
                return;
            }
            break;
        default:
            break;
    }
    Fenlo::LogErr(std::string("Logging steward: Unhandled event ") + StewardEventName(type) + " in state " +
                  StewardStateName(current));
}

// The command front holds a plain pointer to the private part, so a listener obtained from getApp
// must not be called once the steward is destroyed.
Steward::Steward(Options options) : d_(new StewardPriv(std::move(options))), app_(new StewardApp(d_.get())) {}

Steward::~Steward() {
    // The thread is joinable only after start and before stop has joined it, so a steward never
    // started or already stopped is simply released.
    if (d_->thread.joinable()) {
        stop();
    }
}

void Steward::start() {
    // Taken before the thread starts; otherwise run() could return as soon as the start-up event
    // was handled and no other work was pending.
    d_->workGuard.emplace(d_->ioContext.get_executor());
    StewardEvent event;
    event.type = APP_STARTUP;
    postEvent(event);
    d_->thread = std::thread([this] { d_->runIos(); });
}

// Blocks until the thread has handled the shutdown and ended. It must not be called from a handler
// on that thread, which would then be joining itself.
void Steward::stop() {
    StewardEvent event;
    event.type = APP_SHUTDOWN;
    postEvent(event);
    // The guard is the steward thread's alone: the shutdown drops it there, and so does this, after
    // the shutdown, for a steward already closed down. Never from two threads at once.
    StewardPriv* d = d_.get();
    boost::asio::post(d->strand, [d] { d->workGuard.reset(); });
    if (d_->thread.joinable()) {
        d_->thread.join();
    }
}

std::future<void> Steward::SetLoggingConfig(const Fenlo::LoggingConfig& config) {
    // An empty configuration is accepted without a hash, since it removes the stored one. On a
    // mismatch the returned future has no shared state, so callers must check valid() before
    // waiting.
    if (!config.config.empty() && config.hash != LoggingConfigHash(d_->salt(), config.config)) {
        Fenlo::LogErr("Ignoring log config - hash mismatch");
        return std::future<void>();
    }
    StewardEvent event;
    event.type = LOGGING_CONFIG_SET;
    event.args.push_back(config.config);
    event.promise = std::make_shared<std::promise<void>>();
    std::future<void> applied = event.promise->get_future();
    postEvent(event);
    // Becomes ready once the event has been processed, even when applying it failed; the failure
    // appears only in the log.
    return applied;
}

Fenlo::LoggingConfig Steward::GetLoggingConfig() {
    Fenlo::LoggingConfig config;
    config.config = d_->storedConfig();
    config.hash = d_->storedConfigHash(config.config);
    return config;
}

std::shared_ptr<Fenlo::CommandListener> Steward::getApp() {
    return app_;
}

// Belongs before start: the start-up event reads the stored configuration from this section, and
// without one the steward goes to DORMANT.
void Steward::setConfigSection(const Fenlo::ConfigFileSection& section) {
    d_->section.emplace(section);
    d_->push->setListenAddress(section.GetValue(kPushListenAddressKey));
    // Built anew from the options each time, so values from an earlier section do not carry over.
    PushInterfaceLimits limits = pushLimits(d_->options);
    limits.applySettings([&section](const std::string& key) { return section.GetValue(key); });
    d_->push->setLimits(limits);
    const std::string persistent = section.GetValue(kPersistentStorageKey);
    if (persistent == "true" || persistent == "1") {
        ProcessorStorage::setPersistentStorage(true);
        Fenlo::LogInfo("Point storage: persistent (page files in the data directory)");
    } else if (!persistent.empty() && persistent != "false" && persistent != "0") {
        Fenlo::LogNotice("Ignoring persistent_storage=" + persistent + "; point storage stays in memory");
    }
    ProcessorStorage::applySettings([&section](const std::string& key) { return section.GetValue(key); });
    ProcessorStorage::describeDiskRoom(".", d_->registry->getDeviceIds().size());
    const std::string keyEnv = section.GetValue(kPullAppKeyEnvKey);
    std::vector<std::string> protocols;
    // NextToken moves the position on, so the loop has no step of its own. Blank entries are
    // skipped: "a, b,,c" gives a, b and c.
    for (size_t at = 0; at < keyEnv.size();) {
        const std::string protocol = Fenlo::Trim(Fenlo::NextToken(keyEnv, ',', at));
        if (!protocol.empty()) {
            protocols.push_back(protocol);
        }
    }
    d_->pullApps->setKeyFromEnvironment(protocols);
}

void Steward::postEvent(const StewardEvent& event) {
    d_->post(event);
}

std::vector<Fenlo::DeviceCounterSnapshot> Steward::deviceCounters() {
    return d_->registry->counterSnapshot();
}

Fenlo::LoggingEngineCounters Steward::engineCounters() {
    Fenlo::LoggingEngineCounters out;
    out.devices = d_->registry->counterSnapshot();
    // Running applications are counted over the devices of this one snapshot, so the number
    // matches the device list returned with it.
    for (const auto& device : out.devices) {
        out.pullAppsRunning += d_->pullApps->isProcessRunning(device.device) ? 1 : 0;
    }
    out.pullAppRestarts = PullAppManager::restarts();
    // Read once, so that the three numbers below come from the same reading.
    const PushInterface::ConnectionCounts push = d_->push->connectionCounts();
    out.pushLocal = push.local;
    out.pushNetwork = push.network;
    out.pushSelected = push.selected;
    out.publishAcknowledgement = d_->transmission->acknowledgementTimes();
    return out;
}

std::vector<std::pair<std::string, std::string>> Steward::describe() {
    size_t pulled = 0;
    size_t running = 0;
    const std::vector<std::string> ids = d_->registry->getDeviceIds();
    for (const std::string& device : ids) {
        const DevicePtr found = d_->registry->getDevice(device);
        // A device can disappear between listing and lookup, hence the null check. Devices with
        // the protocol "custom" are left out of both numbers: three others with two running
        // applications show as "2/3".
        if (found && found->protocol != "custom") {
            ++pulled;
            running += d_->pullApps->isProcessRunning(device) ? 1 : 0;
        }
    }
    std::vector<std::pair<std::string, std::string>> out{
        {"logging_config", d_->registry->getConfig()},
        {"logging_devices", std::to_string(ids.size())},
        {"pullapps_running", std::to_string(running) + "/" + std::to_string(pulled)}};
    uint64_t accepted = 0;
    uint64_t delivered = 0;
    // Both lines are left out when the registry has no figures for the last minute, so a missing
    // line is not the same as a zero.
    if (d_->registry->lastMinute(accepted, delivered)) {
        out.emplace_back("logging_accepted_last_minute", std::to_string(accepted));
        out.emplace_back("logging_delivered_last_minute", std::to_string(delivered));
    }
    uint64_t backlog = 0;
    for (const Fenlo::DeviceCounterSnapshot& device : d_->registry->counterSnapshot()) {
        // Takes the larger of the two backlogs, not their sum: 100 points in memory and 250 on
        // disk add 250.
        backlog += std::max(device.backlogMemoryPoints, device.backlogDiskPoints);
    }
    out.emplace_back("logging_backlog_points", std::to_string(backlog));
    return out;
}

void Steward::keepLiveHistory() {
    // The registry is told to keep a history before the pointer to it is fetched; liveUpdate
    // returns an empty update until that pointer is set.
    d_->registry->keepLiveHistory();
    std::lock_guard<std::mutex> lock(d_->liveMutex);
    d_->live = d_->registry->liveHistory();
}

Fenlo::LiveUpdate Steward::liveUpdate(uint64_t since) {
    std::shared_ptr<const LiveHistory> live;
    {
        std::lock_guard<std::mutex> lock(d_->liveMutex);
        // Only the pointer is copied under the mutex. The copy keeps the history alive, and the
        // possibly longer query below runs without holding up other callers.
        live = d_->live;
    }
    return live ? live->since(since) : Fenlo::LiveUpdate();
}

StewardState Steward::state() const {
    // A momentary value: the steward thread may have moved on by the time the caller looks at it.
    return static_cast<StewardState>(d_->state.load());
}

}  // namespace Lodrin
