/*
 * Builds, runs and stops the agent as one process-wide object. The command line front end fills a
 * shared settings struct, lets the host prepare the process and then calls Instance(), whose first
 * call loads the configuration, builds the components and registers them with the command handler
 * under their routing names. RunDaemon settles the device ID, starts the components, blocks in a
 * signal loop and then stops them. Commands and events travel through the handler's queue by way
 * of ProcessCommand and ProcessEvent. Settings that construction reads, such as the steward
 * factory, must be in place before that first Instance() call.
 */
#include "application.h"

#include <openssl/crypto.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/filesystem.hpp>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>

#include "apiclient.h"
#include "commandclient.h"
#include "commandhandler.h"
#include "configfile.h"
#include "delays.h"
#include "localtime.h"
#include "logger.h"
#include "loggingconfig.h"
#include "metrics.h"
#include "openvpnmon.h"
#include "processfigures.h"
#include "processsignals.h"
#include "proxymanager.h"
#include "servicemanager.h"
#include "startedprocesses.h"
#include "statusboard.h"
#include "stringhelpers.h"
#include "stunnelmon.h"
#include "systemlog.h"
#include "tcpinterface.h"
#include "webserver.h"

namespace Fenlo {

namespace {

// A relative name, so the working directory at the time construct() runs decides which file is
// loaded. RunDaemon logs the same directory joined with this name, so changing directory in
// between would make that log line misleading.
const char* const kConfigFileName = "fenlo.conf";

// Kept outside Application so that a host can write these values, and --version and --device-id
// can read them, without building the instance and loading the configuration. No lock guards the
// strings, so they have to be written before the component threads run.
struct ProcessSettings {
    std::string deviceName = "Unknown Fenlo application";
    std::string deviceId;
    std::string apiEntryPointOverride;
    std::string applicationPublicId;
    std::string applicationSharedSecret;
    // Read only in construct(); a factory set after the instance exists has no effect.
    LoggingStewardFactory stewardFactory;
};

// Built on first use, so a setter called from another file's static initializer finds it ready.
// The Application constructor reaches it through StewardFactory(), so it is complete before the
// instance is and is destroyed after it.
ProcessSettings& Settings() {
    static ProcessSettings settings;
    return settings;
}

const LoggingStewardFactory& StewardFactory() {
    return Settings().stewardFactory;
}

// A version text kept once it has been obtained non-empty; an empty answer is asked again.
class VersionCache {
public:
    explicit VersionCache(std::function<std::string()> query) : query_(std::move(query)) {}

    std::string Get() {
        std::lock_guard<std::mutex> lock(mutex_);
        // The lock stays held during the query, so callers arriving together wait for one answer
        // instead of each running the query. The query must therefore not call Get() on the same
        // cache, which would lock the mutex twice.
        if (value_.empty() && query_) {
            value_ = query_();
        }
        return value_;
    }

private:
    std::function<std::string()> query_;
    std::mutex mutex_;
    std::string value_;
};

std::string QueryOpenSslVersion() {
    // "OpenSSL 3.0.11 19 Sep 2023": the bare number after the library name.
    const std::string text = OpenSSL_version(OPENSSL_VERSION);
    // "OpenSSL " takes 8 characters, so a text no longer than that holds no number. In the example
    // above the next blank is at index 14, and substr(8, 6) yields "3.0.11"; without a further
    // blank the rest of the text is taken.
    if (text.size() <= 8) {
        return std::string();
    }
    const size_t blank = text.find(' ', 8);
    return text.substr(8, blank == std::string::npos ? std::string::npos : blank - 8);
}

VersionCache& OpenSslVersion() {
    static VersionCache cache(QueryOpenSslVersion);
    return cache;
}

VersionCache& OpenVpnVersion() {
    static VersionCache cache(OpenVpnMonitor::openVpnVersion);
    return cache;
}

VersionCache& StunnelVersion() {
    static VersionCache cache(StunnelMonitor::Version);
    return cache;
}

std::vector<std::mutex>& CryptoLocks() {
    static std::vector<std::mutex> locks;
    return locks;
}

}  // namespace

// Holds the components and their lifecycle steps. construct() and registerComponents() run once in
// the Application constructor, startComponents() and stopComponents() once per RunDaemon. A new
// component needs a place in each of these steps that applies to it, and a position among the
// members that suits its destruction.
class ApplicationPriv {
public:
    // Declaration order is destruction order in reverse: components go before the handler's
    // registry and the configuration file they use.
    std::shared_ptr<CommandHandler> commandHandler;
    std::shared_ptr<ApiClient> apiClient;
    std::shared_ptr<CommandClient> commandClient;
    std::shared_ptr<WebServer> webServer;
    // GET /metrics, on its own listener; null unless switched on.
    std::unique_ptr<WebServer> metricsServer;
    // Shared with the VPN monitor and the steward's host, so it has to be created before both of
    // them.
    std::shared_ptr<ProxyManager> proxyManager;
    std::shared_ptr<OpenVpnMonitor> openVpnMonitor;
    std::shared_ptr<TcpInterface> tcpInterface;
    // Empty when the program installed no steward factory.
    std::shared_ptr<LoggingSteward> steward;
    std::shared_ptr<ConfigFile> configFile;
    // May stay null; RunDaemon then skips the boot step and only logs that.
    std::unique_ptr<DeviceBoot> deviceBoot;
    std::shared_ptr<CommandListener> deviceConfig;

    void construct();
    void constructMetrics();
    MetricsSources gatherMetrics();
    void registerComponents();
    void startComponents(bool registered);
    void stopComponents();
};

ApiClient::Timing ApiClientTiming() {
    ApiClient::Timing timing;
    // The delay is held in whole seconds but looked up in milliseconds, and the cast back drops
    // the fraction: 2500 ms becomes 2 s, and a value below 1000 ms becomes 0.
    timing.retryDelay = std::chrono::duration_cast<std::chrono::seconds>(
        Delays::Get("api_retry", std::chrono::duration_cast<std::chrono::milliseconds>(timing.retryDelay)));
    return timing;
}

CommandClient::Timing CommandChannelTiming() {
    CommandClient::Timing timing;
    // One delay name governs both waits, the one after a failed request for connection data and
    // the one after a failed connect. Each keeps its own built-in value as long as the name is not
    // overridden.
    timing.infoRetry = Delays::Get("command_retry", timing.infoRetry);
    timing.failedConnectRetry = Delays::Get("command_retry", timing.failedConnectRetry);
    return timing;
}

// A shortened delay replaces the built-in value together with its random spread.
std::chrono::milliseconds VpnDelay(const char* name, std::chrono::milliseconds builtIn,
                                   std::chrono::milliseconds* spread = nullptr) {
    // The override is recognised by its value: a delay given as exactly the built-in value counts
    // as not overridden and keeps its spread. With a different openvpn_retry, for instance,
    // retryJitter becomes 0 and the wait is no longer randomised by it.
    const std::chrono::milliseconds value = Delays::Get(name, builtIn);
    if (value != builtIn && spread != nullptr) {
        *spread = std::chrono::milliseconds(0);
    }
    return value;
}

OpenVpnMonitor::Timing OpenVpnTiming() {
    OpenVpnMonitor::Timing t;
    // No spread is passed for this delay, nor for restart, grace and stunnel_ready, so an override
    // of these changes one field. Only reconnect and retry have a companion spread to clear.
    t.firstConnectTimeout = VpnDelay("openvpn_connect", t.firstConnectTimeout);
    t.knownConnectTimeout = VpnDelay("openvpn_reconnect", t.knownConnectTimeout, &t.knownConnectSpread);
    t.retryDelay = VpnDelay("openvpn_retry", t.retryDelay, &t.retryJitter);
    t.restartDelay = VpnDelay("openvpn_restart", t.restartDelay);
    t.gracePeriod = VpnDelay("openvpn_grace", t.gracePeriod);
    t.stunnelReadyTimeout = VpnDelay("stunnel_ready", t.stunnelReadyTimeout);
    return t;
}

// The device page's and the metrics' limits; tests shorten the wait for a slow client.
WebServerLimits WebLimits() {
    WebServerLimits limits;
    limits.readTimeout = Delays::Get("web_read", limits.readTimeout);
    return limits;
}

TcpInterfaceLimits ConsoleLimits() {
    TcpInterfaceLimits limits;
    limits.listenRetryDelay = Delays::Get("console_retry", limits.listenRetryDelay);
    limits.refusalReportInterval = Delays::Get("drop_report", limits.refusalReportInterval);
    return limits;
}

namespace {

// What the console asks of the agent.
class ConsoleBackend : public TcpInterfaceBackend {
public:
    // Each method looks the instance up when it is called, not when the backend is built.
    // construct() creates the backend while Instance() is still initialising its static object,
    // and entering Instance() again from there would be undefined behaviour.
    std::string GetVersionString() override { return Application::GetVersionString(); }
    std::vector<std::string> GetComponentNames() override {
        return Application::Instance().GetComponentNames();
    }
    std::shared_ptr<CommandListener> GetComponent(const std::string& name) override {
        return Application::Instance().GetComponent(name);
    }
    std::string GetComponentHelp(const std::string& name) override {
        return Application::Instance().GetComponentHelp(name);
    }
    bool ProcessCommand(const std::string& component, const std::string& command,
                        const std::string& data) override {
        return Application::Instance().ProcessCommand(component, command, data);
    }
    std::vector<std::pair<std::string, std::string>> GetOperatorInfo() override {
        return Application::Instance().GetOperatorInfo();
    }
};

}  // namespace

// Every component is created, registered, started and stopped here, in the agent's fixed order.
void ApplicationPriv::construct() {
    // This runs inside the first call to Instance(). The callbacks handed out below go back
    // through Instance(), so no component may invoke them from its constructor; they are usable
    // only once the Application constructor has returned.
    commandHandler = std::make_shared<CommandHandler>();
    // Has to come before the components, since each section passed to them is taken from this
    // file.
    configFile = ConfigFile::Create(kConfigFileName);
    proxyManager = std::make_shared<ProxyManager>(*configFile->GetSection("cirrane.fenlo.wan_proxy"),
                                                  [](const std::string& component, const std::string& event) {
                                                      Application::Instance().ProcessEvent(component, event);
                                                  });
    apiClient = std::make_shared<ApiClient>(*configFile->GetSection("cirrane.agentapi"), ApiClientTiming());
    commandClient = std::make_shared<CommandClient>(*configFile->GetSection("cirrane.fenlo.command_client"),
                                                    CommandChannelTiming());
    webServer = std::make_shared<WebServer>(WebLimits());
    tcpInterface = std::make_shared<TcpInterface>(configFile->GetSection("cirrane.fenlo.tcp_interface"),
                                                  configFile->GetSection("cirrane.fenlo.console"),
                                                  std::make_shared<ConsoleBackend>(), ConsoleLimits());
    openVpnMonitor = std::make_shared<OpenVpnMonitor>(*configFile->GetSection(OpenVpnMonitor::kSectionName),
                                                      proxyManager, OpenVpnTiming());
    // With no factory installed, or with one that returns null, steward stays null. The later
    // steps that use it check for that, and the agent runs without a steward.
    if (StewardFactory()) {
        LoggingEngineHost host;
        host.version = &Application::GetVersionString;
        host.proxyManager = proxyManager;
        host.processCommand = [](const std::string& component, const std::string& command,
                                 const std::string& data) {
            return Application::Instance().ProcessCommand(component, command, data);
        };
        // Gives the steward the same event route that the proxy manager uses, so its events reach
        // the handler's queue rather than calling another component directly.
        host.processEvent = [](const std::string& component, const std::string& event,
                               const std::vector<std::string>& args) {
            Application::Instance().ProcessEvent(component, event, args);
        };
        steward = StewardFactory()(host);
        if (steward) {
            steward->setConfigSection(*configFile->GetSection("cirrane.dunmere.steward"));
        }
    }
    constructMetrics();
}

// Off unless "metrics_listen" names a port, on 127.0.0.1 unless it names an address too.
void ApplicationPriv::constructMetrics() {
    const std::string text = configFile->GetValue("cirrane.fenlo.webserver", "metrics_listen");
    // Leaves metricsServer null, which is what startComponents() and stopComponents() test.
    if (text.empty()) {
        return;
    }
    MetricsListen listen;
    // A malformed value costs only the metrics listener: it is logged and the rest of the agent is
    // built as usual.
    if (!ParseMetricsListen(text, listen)) {
        LogErr("Ignoring cirrane.fenlo.webserver.metrics_listen=" + text + ": not PORT or ADDRESS:PORT");
        return;
    }
    metricsServer = std::make_unique<WebServer>(WebLimits());
    // The lambda keeps a bare pointer to this object and reads steward through it. steward is
    // declared after metricsServer and so is destroyed before it, which means the server must
    // already be stopped by stopComponents() when destruction begins.
    metricsServer->SetHandler(
        std::make_shared<MetricsHandler>(std::make_shared<AgentMetrics>([this] { return gatherMetrics(); })));
    metricsServer->SetPorts(listen.port, 0);
    metricsServer->AddListenAddress(listen.address);
}

MetricsSources ApplicationPriv::gatherMetrics() {
    MetricsSources sources;
    // Without a steward the engine figures keep their default values, while channels and process
    // figures are still filled in.
    if (steward) {
        sources.engine = steward->engineCounters();
    }
    sources.channels = GetOperatorStatus();
    sources.process = ReadProcessFigures();
    return sources;
}

void ApplicationPriv::registerComponents() {
    // The names are the routing keys for ProcessCommand. CommandClient sends "downloadmqttconfig"
    // to "apiclient", so renaming that entry here would cut the command channel off from its
    // connection data.
    commandHandler->AddComponent("apiclient", apiClient);
    commandHandler->AddComponent("__tcpinterface__", tcpInterface);
    commandHandler->AddComponent("__commandclient__", commandClient);
    commandHandler->AddComponent("openvpn", openVpnMonitor);
    if (steward) {
        // What gets registered is the listener returned by getApp(), not the steward itself. The
        // web server and the proxy manager are not registered, so they cannot be addressed by a
        // command.
        commandHandler->AddComponent("logging_steward", steward->getApp());
    }
}

void ApplicationPriv::startComponents(bool registered) {
    // The order matters as a whole: the console is up before the VPN and the logging start, and
    // the handler's own thread comes last. The request for connection data that the command client
    // queues when registered therefore waits until the other components have been started.
    apiClient->StartThread();
    commandClient->StartThread(registered);
    tcpInterface->StartThread();
    // Ready only once the console listens, when it can; without it the agent runs on (logging and
    // the tunnel keep going) and the console comes up as soon as its port is free.
    tcpInterface->WaitUntilListening();
    openVpnMonitor->StartThread(registered);
    // Port 0 means that no host switched the device page on. A port set after this check has no
    // effect on the current run.
    if (webServer->GetPort() != 0) {
        // Before the page can ask for it.
        if (steward) {
            // Asked for only when the page will run, so an agent without a page does not have its
            // steward keep history for it.
            steward->keepLiveHistory();
        }
        webServer->Start();
    }
    if (steward) {
        steward->start();
    }
    if (metricsServer) {
        metricsServer->Start();
    }
    commandHandler->StartThread();
}

void ApplicationPriv::stopComponents() {
    // First: a scrape reads the steward's parts.
    if (metricsServer) {
        metricsServer->Stop();
    }
    // Ended before the components below, so that no queued command is handed to one that is
    // already stopped. The rest goes down in reverse order of starting.
    commandHandler->EndThread();
    if (steward) {
        steward->stop();
    }
    // Called without looking at the port, so Stop() is also reached when startComponents() never
    // started the page.
    webServer->Stop();
    openVpnMonitor->EndThread();
    tcpInterface->EndThread();
    commandClient->EndThread();
    apiClient->EndThread();
    // What the stopped components' children started themselves and left running.
    StartedProcesses::EndLeftovers();
}

Application& Application::Instance() {
    // Initialisation of a local static is thread safe, so simultaneous first callers get one
    // instance. The first call does the heavy work of loading the configuration and building the
    // components, so it must come after the host's prepare step.
    static Application instance;
    return instance;
}

Application::Application() : d_(new ApplicationPriv) {
    // d_ is already set when construct() runs, but the instance is not yet reachable through
    // Instance(). Registration follows as a separate step because it needs the finished
    // components, including the optional steward.
    d_->construct();
    d_->registerComponents();
}

// Defined here because destroying the unique_ptr needs the complete ApplicationPriv, which the
// header only declares.
Application::~Application() = default;

int Application::RunDaemon() {
    // An operator may pin the identity, so that a change of adapters never changes the device the
    // platform knows.
    const std::string pinned = d_->configFile->GetValue("cirrane.fenlo.host", "device_id");
    // A pinned ID takes over even when none was derived, so a device whose adapters yield no ID
    // can still run. It is stored before the components start, so that threads reading
    // GetDeviceId() see one value throughout.
    if (!pinned.empty() && pinned != GetDeviceId()) {
        LogInfo("Device ID " + pinned + " set by the configuration (derived: " +
                (GetDeviceId().empty() ? std::string("none") : GetDeviceId()) + ")");
        SetDeviceId(pinned);
    }
    const std::string deviceId = GetDeviceId();
    // This check and the next return before a thread is started, so there is nothing to stop on
    // these paths.
    if (deviceId.empty()) {
        LogErr("Device ID must be set before running daemon");
        return 1;
    }
    const std::string invalid = CheckDeviceId(deviceId);
    if (!invalid.empty()) {
        LogErr("Invalid device ID: " + invalid);
        return 1;
    }
    if (GetLogOutputMode() == LogToFile && !GetLogDirectory().empty()) {
        boost::system::error_code ec;
        // The error code keeps a failure from throwing. It is not examined, so an unwritable
        // directory does not keep the agent from starting.
        boost::filesystem::create_directories(GetLogDirectory(), ec);
    }
    FENLO_LOG_DEBUG("Starting thread");

    // Registered before any component starts, so that an early stop request is not lost.
    boost::asio::io_context signalContext;
    // SIGINT and SIGTERM are caught from here on, but their handler runs only inside
    // signalContext.run(). A signal arriving during start-up is held until then, so the components
    // are first started in full and then stopped in order.
    boost::asio::signal_set signals(signalContext, SIGINT, SIGTERM);
    // A hang-up (a closed terminal, a reload by habit) must not end the agent without its orderly stop.
    boost::asio::signal_set hangups(signalContext);
    if (HangupSignal() != 0) {
        hangups.add(HangupSignal());
    }
    // A named std::function rather than a plain lambda, because the handler has to pass itself to
    // async_wait again: one wait reports one signal. It captures itself by reference, so it must
    // live until run() has returned.
    std::function<void(const boost::system::error_code&, int)> onHangup =
        [&](const boost::system::error_code& ec, int) {
            if (!ec) {
                LogNotice("Received SIGHUP; the agent runs on (stop it with SIGTERM or SIGINT)");
                hangups.async_wait(onHangup);
            }
        };
    hangups.async_wait(onHangup);
    // The stop signal is waited for once. Cancelling the hang-up wait completes it with an error,
    // so onHangup does not wait again; with no work left, run() returns and the shutdown begins.
    signals.async_wait([&](const boost::system::error_code&, int) {
        boost::system::error_code ignored;
        hangups.cancel(ignored);
    });

    {
        LogDebug(__FILE__, __LINE__, "openssl_crypto_init_locks", "Initializing OpenSSL locks");
        std::vector<std::mutex> locks(static_cast<size_t>(CRYPTO_num_locks()));
        CryptoLocks().swap(locks);
    }
    LogInfo("Starting " + GetVersionString());
    LogInfo("Running on device " + deviceId);
    {
        boost::system::error_code ec;
        const boost::filesystem::path directory = boost::filesystem::current_path(ec);
        LogInfo("Data directory " + directory.string() + ", configuration file " +
                (directory / kConfigFileName).string());
    }
    if (!Delays::Describe().empty()) {
        LogNotice("Delays shortened for testing: " + Delays::Describe());
    }

    // The API client's registration record decides whether the channels connect at once.
    const std::string agentPublicId = d_->apiClient->GetRegistrationInfo().agentPublicId;
    if (!agentPublicId.empty()) {
        LogInfo("Registered to Cirrane with public ID " + agentPublicId);
        const std::string registeredId = d_->configFile->GetValue("cirrane.agentapi", "registered_device_id");
        // Only a notice: the agent goes on under the new ID. An agent registered as "unit-0001"
        // that now derives "unit-0002" logs the setting that would bring "unit-0001" back. An
        // empty registered ID gives nothing to compare and is passed over.
        if (!registeredId.empty() && registeredId != deviceId) {
            LogNotice("This agent registered as device " + registeredId + " but the device ID is now " +
                      deviceId + "; set cirrane.fenlo.host.device_id=" + registeredId + " in " +
                      kConfigFileName + " to keep the identity the platform knows");
        }
    }
    // Handed to the command client and the VPN monitor. When it is false the command client
    // requests nothing at start and waits for the API client's "registered" event.
    const bool registered = !agentPublicId.empty();
    d_->startComponents(registered);
    // startComponents returns once the console has tried its port: ready for the service manager.
    GetServiceManager()->Ready();

    if (d_->deviceBoot) {
        // Runs on this thread, before the signal loop is entered. A Boot() that does not return
        // would keep SIGTERM from being acted upon.
        d_->deviceBoot->Boot();
    } else {
        FENLO_LOG_DEBUG("No Device Boot installed");
    }

    // Blocks for the life of the daemon, until the handlers above leave no wait pending.
    signalContext.run();

    GetServiceManager()->Stopping();
    d_->stopComponents();
    LogInfo("Fenlo exit");
    FENLO_LOG_DEBUG("Finished thread");
    return 0;
}

bool Application::ProcessCommand(const std::string& component, const std::string& command,
                                 const std::string& data) {
    FENLO_LOG_DEBUG("component=" + component + ", command=" + command +
                    ", len(data)=" + std::to_string(data.size()));
    // Returns as soon as the command is queued or dropped; true says nothing about whether the
    // component accepted or completed it.
    return d_->commandHandler->QueueCommand(component, command, data);
}

void Application::ProcessEvent(const std::string& component, const std::string& event,
                               const std::vector<std::string>& args) {
    d_->commandHandler->QueueEvent(component, event, args);
}

void Application::ProcessEvent(const std::string& component, const std::string& event) {
    ProcessEvent(component, event, {});
}

std::vector<std::string> Application::GetComponentNames() const {
    return d_->commandHandler->GetComponentNames();
}

std::shared_ptr<CommandListener> Application::GetComponent(const std::string& name) const {
    return d_->commandHandler->GetComponent(name);
}

std::string Application::GetComponentHelp(const std::string& name) const {
    return d_->commandHandler->GetComponentHelp(name);
}

void Application::AddComponent(const std::string& name, const std::shared_ptr<CommandListener>& component) {
    d_->commandHandler->AddComponent(name, component);
}

std::shared_ptr<ConfigFile> Application::GetConfigFile() const {
    return d_->configFile;
}

std::shared_ptr<ProxyManager> Application::GetProxyManager() const {
    return d_->proxyManager;
}

std::shared_ptr<LoggingConfigHolder> Application::GetSteward() const {
    return d_->steward;
}

std::vector<std::pair<std::string, std::string>> Application::GetOperatorInfo() const {
    std::vector<std::pair<std::string, std::string>> info;
    // Taken once, so that the public ID, the company and the registered test below agree with each
    // other even if the registration changes meanwhile.
    const ApiClient::RegistrationInfo registration = d_->apiClient->GetRegistrationInfo();
    const bool registered = !registration.agentPublicId.empty();
    info.emplace_back("registration", d_->apiClient->GetStatus());
    info.emplace_back("public_id", registration.agentPublicId);
    info.emplace_back("company", registration.companyPublicId.empty()
                                     ? std::string()
                                     : registration.companyPublicId + " " + registration.companyName);
    const ApiClient::Problem problem = d_->apiClient->GetProblem();
    if (!problem.text.empty()) {
        info.emplace_back("platform", problem.text);
        info.emplace_back("platform_since",
                          LocalTimeText(std::chrono::system_clock::to_time_t(problem.since)));
    } else {
        // Reached only when no problem is recorded; answered then separates a working platform
        // from one that has not been contacted so far.
        info.emplace_back("platform", problem.answered ? "answering" : "not asked yet");
    }
    const std::map<std::string, OperatorStatus> board = GetOperatorStatus();
    for (const char* key : {"command_channel", "logging_broker"}) {
        const auto it = board.find(key);
        // Tested before the board, so an entry left from an earlier registration is not shown as
        // the current state. A registered agent whose channel has reported nothing yet shows
        // "connecting", without a "_since" line.
        if (!registered) {
            info.emplace_back(key, "not registered");
        } else if (it == board.end()) {
            info.emplace_back(key, "connecting");
        } else {
            info.emplace_back(key, it->second.text);
            info.emplace_back(std::string(key) + "_since",
                              LocalTimeText(std::chrono::system_clock::to_time_t(it->second.since)));
        }
    }
    if (d_->steward) {
        for (const auto& item : d_->steward->describe()) {
            info.push_back(item);
        }
    }
    info.emplace_back("vpn", d_->openVpnMonitor->GetStatus());
    boost::system::error_code ec;
    // With the error code a missing working directory gives an empty value instead of an
    // exception.
    info.emplace_back("data_directory", boost::filesystem::current_path(ec).string());
    return info;
}

LiveUpdate Application::GetLiveUpdate(uint64_t since) const {
    return d_->steward ? d_->steward->liveUpdate(since) : LiveUpdate();
}

std::string Application::GetVersionString() {
    // Optional parts are left out when their version is empty. A device named "Box" with OpenSSL
    // 3.0.11 and neither OpenVPN nor stunnel gives "Box (libfenlo/0.8.0; OpenSSL/3.0.11;
    // liblodrin/0.4.0)".
    std::string version = GetDeviceName() + " (libfenlo/0.8.0" + "; OpenSSL/" + OpenSslVersion().Get();
    const std::string openVpn = OpenVpnVersion().Get();
    if (!openVpn.empty()) {
        version += "; OpenVPN/" + openVpn;
    }
    const std::string stunnel = StunnelVersion().Get();
    if (!stunnel.empty()) {
        version += "; stunnel/" + stunnel;
    }
    return version + "; liblodrin/0.4.0" + ")";
}

void Application::SetDeviceBoot(std::unique_ptr<DeviceBoot> boot) {
    d_->deviceBoot = std::move(boot);
}

void Application::SetWebServerHandler(const std::shared_ptr<DeviceWebServerHandler>& handler) {
    d_->webServer->SetHandler(handler);
}

void Application::SetWebServerPort(uint16_t port, uint16_t fallbackPort) {
    // Has to be called before RunDaemon starts the components, which look at the port once.
    d_->webServer->SetPorts(port, fallbackPort);
    d_->webServer->AddListenAddress("127.0.0.1");
}

void Application::SetDeviceConfig(const std::shared_ptr<CommandListener>& component) {
    d_->deviceConfig = component;
    // The name matters: CommandClient listens for "executeresult" from "config" and then has the
    // configuration published.
    AddComponent("config", component);
}

namespace {

void PrintHelp(const std::string& program) {
    std::cout << "Usage: " << program << " [options]\n"
              << "\n"
              << "Run " << program << " --daemon to start the Fenlo.\n"
              << "ARGUMENTS:\n"
              << "  --daemon       Starts the libFenlo daemon\n"
              << "  --version      Show libFenlo's version\n"
              << "  --device-id    Shows the ID of the device as reported to the Cirrane\n"
              << "  --log-stdout   Set logger debug output to console\n"
              << "  --log-file     Set logger output to file\n"
              << "  --log-syslog   Set logger output to syslog\n"
              << "  --log-level=6  Set log level (high is more [0-9])\n"
              << "  --help         Display this help and exit\n"
              << "\n"
              << "Report bugs to: <fenlo-bugs@vorn.example>\n"
              << "Fenlo home page: <https://vorn.example/fenlo>\n"
              << "General help using Vorn software: <https://vorn.example/help>" << std::endl;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    // compare() clips the range to the text's length, so a text shorter than the prefix compares
    // unequal rather than reading past its end.
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

int Application::RunFromCommandLine(int argc, char** argv, const std::function<int()>& prepare) {
    bool help = false;
    bool daemon = false;
    bool version = false;
    bool deviceId = false;
    bool levelGiven = false;
    int16_t level = 0;
    int outputMode = GetLogOutputMode();
    std::string startupStatus;
    bool startupStatusGiven = false;
    bool plainLog = false;

    // Parsing ends at --help, so what follows it is not checked, while a bad argument before it
    // still ends the program with 1.
    for (int i = 1; i < argc && !help; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help") {
            help = true;
        } else if (argument == "--daemon") {
            daemon = true;
        } else if (argument == "--version") {
            version = true;
        } else if (argument == "--device-id") {
            deviceId = true;
        } else if (argument == "--log-stdout") {
            outputMode = LogToConsole;
        } else if (argument == "--log-file") {
            outputMode = LogToFile;
        } else if (argument == "--log-syslog") {
            outputMode = LogToSyslog;
        } else if (argument == "--log-plain") {
            plainLog = true;
        } else if (StartsWith(argument, "--log-level=")) {
            // "--log-level=" is 12 characters long, so "--log-level=6" leaves "6". The offsets 8
            // and 17 below match their prefixes in the same way and have to change with them.
            if (!ParseDecimal(argument.substr(12), level)) {
                std::cerr << "Invalid argument: " << argument << std::endl;
                return 1;
            }
            levelGiven = true;
        } else if (StartsWith(argument, "--delay=")) {
            const Result<> set = Delays::SetFromArgument(argument.substr(8));
            if (!set) {
                std::cerr << "Invalid argument: " << argument << " (" << set.error() << ")" << std::endl;
                return 1;
            }
        } else if (StartsWith(argument, "--startup-status=")) {
            startupStatus = argument.substr(17);
            startupStatusGiven = true;
        } else {
            std::cerr << "Unrecognized argument: " << argument << std::endl;
            return 1;
        }
    }

    // The informational options are answered in a fixed order, whatever their order on the command
    // line: help, version, device ID. They return before prepare() and Instance(), so they work
    // without a data directory.
    if (help) {
        PrintHelp(argc > 0 ? argv[0] : "fenlo");
        return 0;
    }
    if (version) {
        std::cout << GetVersionString() << std::endl;
        return 0;
    }
    if (deviceId) {
        std::cout << GetDeviceId() << std::endl;
        return 0;
    }
    if (!daemon) {
        return 0;
    }
    // Logging is set up before prepare(), so that what prepare() logs already goes to the chosen
    // output.
    SetLogOutputMode(outputMode);
    if (outputMode == LogToSyslog) {
        OpenSystemLog("fenlo");
    }
    const bool journal = outputMode == LogToConsole && StandardOutputIsTheJournal();
    SetLogToJournal(journal);
    // The journal and syslog stamp each line themselves, so a second timestamp is left out there;
    // --log-plain drops it for the other outputs too.
    SetLogTimestamps(!plainLog && !journal && outputMode != LogToSyslog);
    // A negative level is passed over, because the cast would turn -1 into 65535.
    if (levelGiven && level >= 0) {
        SetLogLevel(static_cast<uint16_t>(level));
    }
    if (prepare) {
        const int rc = prepare();
        if (rc != 0) {
            return rc;
        }
    }
    Application& app = Instance();
    if (startupStatusGiven) {
        // The engine exists from construction on, so the status can be queued before the client's
        // thread runs.
        app.d_->commandClient->QueueAgentStatus("MSG", startupStatus);
    }
    return app.RunDaemon();
}

void Application::SetDeviceName(const std::string& name) {
    Settings().deviceName = name;
}
std::string Application::GetDeviceName() {
    return Settings().deviceName;
}
void Application::SetDeviceId(const std::string& id) {
    Settings().deviceId = id;
}
std::string Application::GetDeviceId() {
    return Settings().deviceId;
}
void Application::SetApiEntryPointOverride(const std::string& url) {
    Settings().apiEntryPointOverride = url;
}
std::string Application::GetApiEntryPointOverride() {
    return Settings().apiEntryPointOverride;
}
void Application::SetApplicationPublicId(const std::string& id) {
    Settings().applicationPublicId = id;
}
std::string Application::GetApplicationPublicId() {
    return Settings().applicationPublicId;
}
void Application::SetApplicationSharedSecret(const std::string& secret) {
    Settings().applicationSharedSecret = secret;
}
std::string Application::GetApplicationSharedSecret() {
    return Settings().applicationSharedSecret;
}
void Application::SetStewardFactory(LoggingStewardFactory factory) {
    Settings().stewardFactory = std::move(factory);
}

std::string CheckDeviceId(const std::string& id) {
    // Accepts 8 to 128 characters from blank (32) to tilde (126). The reported position counts
    // from 0: seven letters followed by a tab give "Invalid char at position 7".
    if (id.size() <= 7) {
        return "Too short";
    }
    if (id.size() >= 129) {
        return "Too long";
    }
    for (size_t i = 0; i < id.size(); ++i) {
        const auto c = static_cast<unsigned char>(id[i]);
        if (c < 32 || c > 126) {
            return "Invalid char at position " + std::to_string(i);
        }
    }
    return std::string();
}

}  // namespace Fenlo
