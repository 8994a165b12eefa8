#include "openvpnmon.h"

#include <algorithm>
// Boost 1.74's process headers use these without including them.
#include <dirent.h>

#include <memory>

#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/process.hpp>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "application.h"
#include "externalprogram.h"
#include "fileutil.h"
#include "logger.h"
#include "proxymanager.h"
#include "stringhelpers.h"
#include "stunnelmon.h"

namespace bp = boost::process;
using Clock = std::chrono::steady_clock;

namespace Fenlo {

const char* const OpenVpnMonitor::kSectionName = "cirrane.fenlo.openvpn";

namespace {

const char* const kProfileFile = "client.ovpn";
const char* const kTemporarySuffix = ".tmp";
const char* const kManagementHost = "127.0.0.1";
const char* const kManagementPasswordFile = "openvpn-management.pw";
const uint16_t kStunnelLocalPort = 1194;
const std::chrono::seconds kIdleWait{1};
const std::chrono::milliseconds kGracePoll{100};

// Options of a profile that make OpenVPN run programs, load code or write files where the
// profile says. A profile is downloaded input, so these need the operator's "allow_scripts".
const std::set<std::string>& DeniedDirectives() {
    static const std::set<std::string> denied = {"up",
                                                 "down",
                                                 "route-up",
                                                 "route-pre-down",
                                                 "ipchange",
                                                 "tls-verify",
                                                 "tls-crypt-v2-verify",
                                                 "client-connect",
                                                 "client-disconnect",
                                                 "learn-address",
                                                 "auth-user-pass-verify",
                                                 "plugin",
                                                 "script-security",
                                                 "iproute",
                                                 "config",
                                                 "management",
                                                 "management-hold",
                                                 "management-query-passwords",
                                                 "management-client-auth",
                                                 "management-external-key",
                                                 "management-external-cert",
                                                 "management-client-user",
                                                 "management-client-group",
                                                 "daemon",
                                                 "log",
                                                 "log-append",
                                                 "writepid",
                                                 "status",
                                                 "cd",
                                                 "chroot",
                                                 "tmp-dir",
                                                 "setcon",
                                                 "user",
                                                 "group"};
    return denied;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string FirstWord(const std::string& line) {
    const size_t end = line.find_first_of(" \t");
    std::string word = Lower(line.substr(0, end));
    if (word.compare(0, 2, "--") == 0) {
        word.erase(0, 2);
    }
    return word;
}

std::string ErrnoText(const std::error_code& ec) {
    return ": " + ec.message() + " (" + std::to_string(ec.value()) + ")";
}

bool ConfigIsSet(const ConfigFileSection& section, const std::string& key) {
    return !section.GetValue(key).empty();
}

}  // namespace

PreparedProfile PrepareProfile(const std::string& profile, bool allowScripts) {
    PreparedProfile result;
    std::string remote, host, port, proto;
    bool mentionsStunnel = false;
    bool inBlock = false;
    std::ostringstream out;
    for (const std::string& raw : SplitLines(profile)) {
        const std::string line = Trim(raw);
        if (line.empty()) {
            out << "\n";
            continue;
        }
        if (inBlock) {
            inBlock = line.compare(0, 2, "</") != 0;
        } else if (line[0] == '<' && line.back() == '>' && line.compare(0, 2, "</") != 0) {
            inBlock = true;
        } else if (line[0] != '#' && line[0] != ';') {
            const std::string directive = FirstWord(line);
            if (directive == "remote") {
                result.hasRemote = true;
            }
            if (!allowScripts && DeniedDirectives().count(directive) != 0) {
                result.dropped.push_back(directive);
                continue;
            }
        }
        const std::string lower = Lower(line);
        if (lower.find("remote") == std::string::npos || lower.find("stunnel") == std::string::npos) {
            out << line << "\n";
            continue;
        }
        mentionsStunnel = true;
        std::vector<std::string> pieces;
        size_t position = 0;
        while (position != std::string::npos) {
            const std::string piece = NextToken(lower, ' ', position);
            if (!piece.empty()) {
                pieces.push_back(piece);
            }
        }
        size_t next = 0;
        for (std::string* token : {&remote, &host, &port, &proto}) {
            if (token->empty() && next < pieces.size()) {
                *token = pieces[next++];
            }
        }
        if (remote == "remote" && !host.empty() && !port.empty() && proto == "stunnel") {
            try {
                const int number = boost::lexical_cast<int>(port);
                if (number < 0 || number > 65535) {
                    throw boost::bad_lexical_cast();
                }
                result.stunnelPort = static_cast<uint16_t>(number);
                out << "remote localhost " << kStunnelLocalPort << "\n";
            } catch (const boost::bad_lexical_cast&) {
                LogNotice("Skipping line with invalid port: " + line);
                out << line << "\n";
            }
        } else {
            FENLO_LOG_DEBUG("remote=" + remote);
            FENLO_LOG_DEBUG("host=" + host);
            FENLO_LOG_DEBUG("port=" + port);
            FENLO_LOG_DEBUG("proto=" + proto);
            LogNotice("Skipping unrecognized line: " + line);
            out << line << "\n";
        }
    }
    result.text = out.str();
    result.needsStunnel = mentionsStunnel;
    result.stunnelHost = host;
    return result;
}

std::string OpenVpnVersionFromFirstLine(const std::string& line) {
    std::istringstream words(line);
    std::string name, version;
    words >> name >> version;
    return name == "OpenVPN" ? version : std::string();
}

class OpenVpnMonitorPriv {
public:
    OpenVpnMonitorPriv(OpenVpnMonitor* owner, ConfigFileSection s, std::shared_ptr<ProxyManager> p,
                       OpenVpnMonitor::Timing t, OpenVpnMonitor::Outlet o)
        : self(owner),
          section(std::move(s)),
          proxy(std::move(p)),
          timing(t),
          outlet(std::move(o)),
          random(std::random_device()()),
          manIface(proxy, outlet.event) {}

    OpenVpnMonitor* self;
    ConfigFileSection section;
    std::shared_ptr<ProxyManager> proxy;
    OpenVpnMonitor::Timing timing;
    OpenVpnMonitor::Outlet outlet;
    std::mt19937 random;

    std::thread monitorThread;
    std::thread workerThread;
    OpenVpnManIfaceMonitor manIface;
    int32_t state = OpenVpnMonitor::WaitingForStartCommand;
    bool connectedWithConfig = false;
    Clock::time_point connectStart = Clock::time_point::min();
    Clock::time_point connectDeadline = Clock::time_point::min();
    // Not before this may OpenVPN be started again after it ended by itself.
    Clock::time_point restartNotBefore = Clock::time_point::min();
    mutable std::mutex mainMutex;
    std::condition_variable wake;
    std::shared_ptr<bp::child> process;
    std::mutex processMutex;
    std::shared_ptr<StunnelMonitor> stunnel;
    std::mutex stunnelMutex;
    // Why the downloaded profile cannot be used; empty when it can.
    std::string profileProblem;

    void emit(const std::string& event, const std::vector<std::string>& args = {}) {
        outlet.event("openvpn", event, args);
    }
    void setState(int32_t next) {
        state = next;
        wake.notify_all();
    }
    bool disabled() const { return ConfigIsSet(section, "disabled"); }
    bool allowScripts() const { return section.GetValue("allow_scripts") == "1"; }
    std::chrono::milliseconds connectTimeout();
    std::chrono::milliseconds retryWait();
    void armDeadline() {
        connectStart = Clock::now();
        connectDeadline = connectStart + connectTimeout();
    }
    void clearTimes() {
        connectStart = Clock::time_point::min();
        connectDeadline = Clock::time_point::min();
    }
    // Stops here for good: nothing can make this run work, so the operator has to act.
    void giveUp(const std::string& reason) {
        LogErr(reason);
        emit("openvpnerror", {reason});
        endStunnel();
        clearTimes();
        setState(OpenVpnMonitor::WaitingForStartCommand);
    }

    void start();
    void stop();
    void mainThread(bool autoConnect);
    bool superviseTimeout(std::unique_lock<std::mutex>& lock);
    void terminateProcess();
    void awaitExitOrKill();
    void killProcess();
    bool checkConfigFileForStunnel();
    void runOnce();
    void endStunnel() {
        std::lock_guard<std::mutex> lock(stunnelMutex);
        if (stunnel) {
            stunnel->EndThread();
        }
    }
};

std::chrono::milliseconds OpenVpnMonitorPriv::connectTimeout() {
    if (!connectedWithConfig) {
        return timing.firstConnectTimeout;
    }
    const auto spread = timing.knownConnectSpread.count();
    return timing.knownConnectTimeout +
           std::chrono::milliseconds(spread > 0 ? random() % static_cast<uint64_t>(spread + 1) : 0);
}

std::chrono::milliseconds OpenVpnMonitorPriv::retryWait() {
    const auto jitter = timing.retryJitter.count();
    const int64_t offset =
        jitter > 0 ? static_cast<int64_t>(random() % static_cast<uint64_t>(2 * jitter + 1)) - jitter : 0;
    return timing.retryDelay + std::chrono::milliseconds(offset);
}

OpenVpnMonitor::OpenVpnMonitor(ConfigFileSection section, std::shared_ptr<ProxyManager> proxy, Timing timing,
                               Outlet outlet) {
    if (!outlet.event) {
        outlet.event = [](const std::string& component, const std::string& event,
                          const std::vector<std::string>& args) {
            Application::Instance().ProcessEvent(component, event, args);
        };
    }
    if (!outlet.command) {
        outlet.command = [](const std::string& component, const std::string& command,
                            const std::string& data) {
            Application::Instance().ProcessCommand(component, command, data);
        };
    }
    d_.reset(new OpenVpnMonitorPriv(this, std::move(section), std::move(proxy), timing, std::move(outlet)));
}

OpenVpnMonitor::~OpenVpnMonitor() {
    if (d_->monitorThread.joinable()) {
        EndThread();
    }
    if (d_->workerThread.joinable()) {
        d_->workerThread.join();
    }
}

std::string OpenVpnMonitor::StateName(int32_t state) {
    static const char* const names[] = {
        "WaitingForStartCommand", "NeedConfig",   "WaitingForConfig", "ConfigReceiveFailed", "ConfigReceived",
        "StartingStunnel",        "StunnelReady", "ReadyToStart",     "WaitingForStarted",   "Started",
        "NeedToRestart",          "NeedToStop",   "NeedToExit"};
    if (state < 0 || state > NeedToExit) {
        return "Unknown state: " + std::to_string(state);
    }
    return names[state];
}

OpenVpnMonitor::State OpenVpnMonitor::GetState() const {
    std::lock_guard<std::mutex> lock(d_->mainMutex);
    return static_cast<State>(d_->state);
}

void OpenVpnMonitor::ProcessCommand(const std::string& command, const std::string& data) {
    if (command == "connect") {
        d_->start();
    } else if (command == "disconnect") {
        d_->stop();
    } else if (command.compare(0, 12, "autoconnect ") == 0) {
        const std::string value = Trim(command.substr(12));
        std::string result = "ok";
        if (value == "on") {
            d_->section.SetValue("autoconnect", "1");
        } else if (value == "off") {
            d_->section.RemoveKey("autoconnect");
        } else {
            result = "invalid";
        }
        d_->emit("optset", {"autoconnect", value, result});
    } else {
        CommandListener::ProcessCommand(command, data);
    }
}

void OpenVpnMonitorPriv::start() {
    std::lock_guard<std::mutex> lock(mainMutex);
    if (state != OpenVpnMonitor::WaitingForStartCommand) {
        FENLO_LOG_DEBUG("Cannot start openvpn, already running");
    } else if (disabled()) {
        LogErr("OpenVPN is disabled and cannot be started");
        emit("openvpndisabled");
    } else {
        restartNotBefore = Clock::time_point::min();
        setState(OpenVpnMonitor::NeedConfig);
    }
}

void OpenVpnMonitorPriv::stop() {
    std::lock_guard<std::mutex> lock(mainMutex);
    if (state == OpenVpnMonitor::WaitingForStartCommand) {
        FENLO_LOG_DEBUG("Cannot stop openvpn, not yet running");
    } else {
        setState(OpenVpnMonitor::NeedToStop);
    }
}

void OpenVpnMonitor::ProcessEvent(const std::string& component, const std::string& event,
                                  const std::vector<std::string>& args) {
    std::lock_guard<std::mutex> lock(d_->mainMutex);
    const int32_t state = d_->state;
    const std::string stateName = StateName(state);
    if (component == "apiclient") {
        if (event == "registered") {
            if (state == WaitingForStartCommand && ConfigIsSet(d_->section, "autoconnect") &&
                !d_->disabled()) {
                d_->setState(NeedConfig);
            }
        } else if (event == "unregistered") {
            if (state != WaitingForStartCommand) {
                d_->setState(NeedToStop);
            }
        } else if (event == "openvpnconfigdownloaded") {
            if (state == WaitingForConfig) {
                d_->setState(ConfigReceived);
            } else {
                FENLO_LOG_DEBUG("Received OpenVPN config, but state is " + stateName);
            }
        } else if (event == "apiserverdeletedme") {
            if (state == WaitingForConfig) {
                d_->setState(WaitingForStartCommand);
            }
        } else if (event == "apiprotocolexception") {
            if (!args.empty() && args[0] == "downloadopenvpnconfig" && args.size() > 2 &&
                args[2] == "Not yet registered" && state == WaitingForConfig) {
                d_->setState(WaitingForStartCommand);
            }
        } else if (event == "apirequestexception" || event == "httprequestexception") {
            if (!args.empty() && args[0] == "downloadopenvpnconfig") {
                if (state == WaitingForConfig) {
                    FENLO_LOG_DEBUG("API server failed to download OpenVPN config");
                    d_->setState(ConfigReceiveFailed);
                } else {
                    FENLO_LOG_DEBUG(
                        "API server failed to download OpenVPN config, but OpenVPN monitor wasn't waiting "
                        "for one "
                        "anyhow");
                }
            }
        }
    } else if (component == "proxymanager") {
        if (event == "proxychanged" && (state == WaitingForStarted || state == Started)) {
            d_->setState(NeedToRestart);
        }
    } else if (component == "stunnel") {
        if (event == "ready") {
            if (state == StartingStunnel) {
                d_->setState(StunnelReady);
            } else {
                FENLO_LOG_DEBUG("Received stunnel ready, but state is " + stateName);
            }
        }
    } else if (component == "openvpn") {
        if (event == "connected") {
            if (state == WaitingForStarted) {
                d_->setState(Started);
                d_->clearTimes();
            } else {
                FENLO_LOG_DEBUG("Received connected event, but state is " + stateName);
            }
        } else if (event == "reconnecting") {
            if (state == WaitingForStarted || state == Started) {
                d_->setState(WaitingForStarted);
                if (d_->connectStart == Clock::time_point::min()) {
                    d_->armDeadline();
                }
            } else {
                FENLO_LOG_DEBUG("Received reconnecting event, but state is " + stateName);
            }
        }
    }
}

std::string OpenVpnMonitor::GetStatus() {
    const int32_t state = GetState();
    if (state == WaitingForStartCommand || state == NeedToExit) {
        return "inactive";
    }
    return state == Started ? "connected" : "connecting";
}

std::string OpenVpnMonitor::GetHelp() {
    return "Manages the OpenVPN connection\n"
           "List of commands:\n"
           "connect              Sets up the vpn connection\n"
           "disconnect           Stops the vpn connection\n"
           "autoconnect on|off   Turns autoconnect on boot on or off\n"
           "List of statuses:\n"
           "inactive\n"
           "  Not connected, not connecting\n"
           "connecting\n"
           "  Setting up a VPN connection\n"
           "connected\n"
           "  VPN connection is active\n"
           "List of events:\n"
           "optset\n"
           "  Arguments: The option that was tried to set, the value it was\n"
           "    tried to set too, and ok or invalid\n"
           "  An option (e.g. autoconnect) was tried to set\n"
           "starting\n"
           "  Argument: (none)\n"
           "  The OpenVPN connection is setting up\n"
           "connected\n"
           "  Argument: (none)\n"
           "  The OpenVPN connection is active\n"
           "reconnecting\n"
           "  Argument: (none)\n"
           "  The OpenVPN connection was lost and will be set up again\n"
           "stopping\n"
           "  Argument: (none)\n"
           "  The OpenVPN connection is shutting down\n"
           "openvpnerror\n"
           "  Argument: The reason\n"
           "  The OpenVPN connection cannot be set up as it is\n";
}

void OpenVpnMonitor::StartThread(bool registered) {
    if (d_->monitorThread.joinable()) {
        FENLO_LOG_DEBUG("Cannot start monitor thread, already running");
        return;
    }
    const bool autoConnect = registered && !d_->disabled() && ConfigIsSet(d_->section, "autoconnect");
    {
        // Set before the thread runs, so that an early EndThread is not overwritten.
        std::lock_guard<std::mutex> lock(d_->mainMutex);
        d_->state = autoConnect ? NeedConfig : WaitingForStartCommand;
    }
    d_->monitorThread = std::thread([this, autoConnect] { d_->mainThread(autoConnect); });
}

void OpenVpnMonitor::EndThread() {
    if (!d_->monitorThread.joinable()) {
        FENLO_LOG_DEBUG("Cannot join monitor thread, not yet running");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(d_->mainMutex);
        d_->setState(NeedToExit);
    }
    d_->monitorThread.join();
}

void OpenVpnMonitor::JoinThread() {
    if (!d_->monitorThread.joinable()) {
        FENLO_LOG_DEBUG("Cannot join monitor thread, not yet running");
        return;
    }
    d_->monitorThread.join();
}

void OpenVpnMonitorPriv::mainThread(bool autoConnect) {
    using S = OpenVpnMonitor;
    std::unique_lock<std::mutex> lock(mainMutex);
    int32_t lastHandled = S::WaitingForStartCommand;
    FENLO_LOG_DEBUG(std::string("Starting thread (auto_connect=") + (autoConnect ? "true" : "false") + ")");
    try {
        for (;;) {
            if (!lock.owns_lock()) {
                lock.lock();
            }
            if (state == lastHandled) {
                wake.wait_for(lock, kIdleWait);
            }
            if (connectStart != Clock::time_point::min() && superviseTimeout(lock)) {
                continue;
            }
            if (state == lastHandled) {
                continue;
            }
            FENLO_LOG_DEBUG("State: " + S::StateName(state));
            lastHandled = state;
            bool joinWorker = false;
            std::chrono::milliseconds wait{0};
            switch (state) {
                case S::WaitingForStartCommand:
                    clearTimes();
                    break;
                case S::NeedConfig: {
                    const auto now = Clock::now();
                    if (restartNotBefore > now) {
                        wait = std::chrono::duration_cast<std::chrono::milliseconds>(restartNotBefore - now);
                        LogNotice("Restarting OpenVPN in " + std::to_string((wait.count() + 999) / 1000) +
                                  " seconds");
                        restartNotBefore = Clock::time_point::min();
                        lastHandled = -1;  // handled again once the wait is over
                        break;
                    }
                    if (workerThread.joinable()) {
                        workerThread.join();
                    }
                    emit("starting");
                    outlet.command("apiclient", "downloadopenvpnconfig", "");
                    state = S::WaitingForConfig;
                    break;
                }
                case S::WaitingForConfig:
                case S::StartingStunnel:
                case S::WaitingForStarted:
                    break;
                case S::ConfigReceiveFailed:
                    wait = retryWait();
                    FENLO_LOG_DEBUG("Config receive failed... retrying in: " +
                                    std::to_string((wait.count() + 500) / 1000) + " seconds");
                    state = S::NeedConfig;
                    break;
                case S::ConfigReceived: {
                    connectedWithConfig = false;
                    std::unique_lock<std::mutex> stunnelLock(stunnelMutex);
                    const bool needsStunnel = checkConfigFileForStunnel();
                    if (!profileProblem.empty()) {
                        stunnelLock.unlock();
                        LogErr(profileProblem);
                        emit("openvpnerror", {profileProblem});
                        state = S::ConfigReceiveFailed;
                    } else if (!needsStunnel) {
                        state = S::ReadyToStart;
                    } else {
                        stunnel->StartThread();
                        if (stunnel->IsRunning()) {
                            state = S::StartingStunnel;
                        } else {
                            stunnelLock.unlock();
                            giveUp("OpenVPN needs stunnel, which could not be started");
                        }
                    }
                    break;
                }
                case S::StunnelReady:
                    state = S::ReadyToStart;
                    break;
                case S::ReadyToStart:
                    if (workerThread.joinable()) {
                        FENLO_LOG_DEBUG("Cannot start worker thread, already running");
                        return;
                    }
                    workerThread = std::thread([this] { runOnce(); });
                    state = S::WaitingForStarted;
                    if (connectStart == Clock::time_point::min()) {
                        armDeadline();
                    }
                    break;
                case S::Started:
                    if (!connectedWithConfig) {
                        connectedWithConfig = true;
                        FENLO_LOG_DEBUG(
                            "Successfully connected with the received OpenVPN configuration (switching "
                            "timeout)");
                    }
                    break;
                case S::NeedToRestart:
                case S::NeedToStop:
                case S::NeedToExit:
                    if (workerThread.joinable()) {
                        manIface.cmd_signal("SIGTERM");
                        joinWorker = true;
                    }
                    if (state == S::NeedToStop) {
                        if (!joinWorker) {
                            endStunnel();  // OpenVPN never ran, so its exit will not end stunnel
                        }
                        state = S::WaitingForStartCommand;
                        emit("stopping");
                    }
                    break;
                default:
                    break;
            }
            const bool exiting = lastHandled == S::NeedToExit;
            lock.unlock();
            if (joinWorker) {
                // An OpenVPN that ignores the signal must not hold up a stop or the agent's exit.
                awaitExitOrKill();
                workerThread.join();
            }
            if (wait.count() > 0) {
                // A command or event that changes the state cuts the wait short.
                lock.lock();
                const int32_t waitingIn = state;
                wake.wait_for(lock, wait, [&] { return state != waitingIn; });
                lock.unlock();
            }
            if (exiting) {
                endStunnel();
                FENLO_LOG_DEBUG("Finished thread");
                return;
            }
        }
    } catch (const std::exception& e) {
        LogErr(std::string("OpenVPN monitor thread: ") + e.what());
    } catch (...) {
        LogErr("OpenVPN monitor thread: unknown exception");
    }
}

// Runs with the main mutex held; returns true when it acted, with the mutex released.
bool OpenVpnMonitorPriv::superviseTimeout(std::unique_lock<std::mutex>& lock) {
    {
        std::unique_lock<std::mutex> processLock(processMutex);
        if (manIface.HasFailed() && workerThread.joinable() && process) {
            LogNotice("OpenVPN management interface timeout");
            clearTimes();
            lock.unlock();
            terminateProcess();
            return true;
        }
    }
    const auto now = Clock::now();
    if (now < connectDeadline) {
        return false;
    }
    LogNotice("OpenVPN connection timeout (have been trying for " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - connectStart).count()) +
              " seconds)");
    clearTimes();
    lock.unlock();
    if (!workerThread.joinable()) {
        FENLO_LOG_DEBUG("OpenVPN not running");
        return true;
    }
    manIface.cmd_signal("SIGTERM");
    awaitExitOrKill();
    return true;
}

// Gives OpenVPN the grace period to leave after SIGTERM, then kills it.
void OpenVpnMonitorPriv::awaitExitOrKill() {
    const int polls = static_cast<int>(std::max<int64_t>(1, timing.gracePeriod / kGracePoll));
    for (int i = 0; i < polls; ++i) {
        {
            std::lock_guard<std::mutex> processLock(processMutex);
            if (!process) {
                FENLO_LOG_DEBUG("OpenVPN shut down via signal");
                return;
            }
        }
        std::this_thread::sleep_for(kGracePoll);
    }
    std::lock_guard<std::mutex> processLock(processMutex);
    if (!process) {
        FENLO_LOG_DEBUG("OpenVPN shut down via signal");
        return;
    }
    FENLO_LOG_DEBUG("Terminating OpenVPN forcefully");
    killProcess();
}

// Called under the process mutex. A plain kill: the worker's wait then reaps OpenVPN, which
// Boost's terminate would leave as a zombie when it is not dead at once.
void OpenVpnMonitorPriv::killProcess() {
    if (::kill(process->id(), SIGKILL) != 0) {
        LogErr("Terminate OpenVPN failed" + ErrnoText(std::error_code(errno, std::generic_category())));
    }
}

void OpenVpnMonitorPriv::terminateProcess() {
    std::lock_guard<std::mutex> processLock(processMutex);
    if (!process) {
        return;
    }
    killProcess();
}

// Called under the stunnel mutex. Also drops the profile options that are not allowed.
bool OpenVpnMonitorPriv::checkConfigFileForStunnel() {
    const std::string temporary = std::string(kProfileFile) + kTemporarySuffix;
    // Unprepared, the profile could still run programs, so it is not used.
    profileProblem = "OpenVPN profile could not be prepared";
    FENLO_LOG_DEBUG(std::string("Moving ") + kProfileFile + " to " + temporary);
    if (std::rename(kProfileFile, temporary.c_str()) != 0) {
        LogErr("Error writing config to temporary file " + temporary);
        return false;
    }
    std::string original;
    {
        std::ifstream in(temporary, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        original = content.str();
    }
    const PreparedProfile prepared = PrepareProfile(original, allowScripts());
    profileProblem = prepared.hasRemote ? std::string() : "OpenVPN profile has no remote line";
    for (const std::string& directive : prepared.dropped) {
        LogNotice("Ignoring profile option \"" + directive +
                  "\": it runs programs or writes files (see allow_scripts)");
    }
    // Owner-only: the profile carries the VPN private key.
    if (!WriteFileOwnerOnly(kProfileFile, prepared.text)) {
        LogErr(std::string("Error writing config to ") + kProfileFile);
        profileProblem = "OpenVPN profile could not be prepared";
    }
    FENLO_LOG_DEBUG("Removing " + temporary);
    if (std::remove(temporary.c_str()) != 0) {
        LogNotice("Error removing temporary file " + temporary);
    }
    if (!prepared.needsStunnel) {
        FENLO_LOG_DEBUG("No stunnel required for OpenVPN connection");
        return false;
    }
    FENLO_LOG_DEBUG("OpenVPN requires stunnel");
    if (stunnel) {
        stunnel->EndThread();
    }
    StunnelService service;
    service.name = "openvpn";
    service.acceptPort = kStunnelLocalPort;
    service.connectHost = prepared.stunnelHost;
    service.connectPort = prepared.stunnelPort;
    stunnel = std::make_shared<StunnelMonitor>(std::vector<StunnelService>{service}, proxy, outlet.event);
    return true;
}

void OpenVpnMonitorPriv::runOnce() {
    using S = OpenVpnMonitor;
    FENLO_LOG_DEBUG("Starting thread");
    const uint16_t port = timing.managementPort;
    const std::string executable = FindProgram({"openvpn"});
    if (executable.empty()) {
        std::lock_guard<std::mutex> lock(mainMutex);
        giveUp("Could not find openvpn in path");
        return;
    }
    std::vector<std::string> args = {"--config", kProfileFile, "--management", kManagementHost,
                                     std::to_string(port)};
    // Guards the management interface against other local processes: a fresh password per run,
    // in an owner-only file that only OpenVPN reads.
    const std::string managementPassword = RandomAlphanumeric(32);
    const std::string passwordFile = boost::filesystem::absolute(kManagementPasswordFile).string();
    if (WriteFileOwnerOnly(passwordFile, managementPassword + "\n")) {
        args.push_back(passwordFile);
    } else {
        LogErr("Could not write " + passwordFile);
    }
    args.push_back("--management-hold");
    if (!allowScripts()) {
        // After the profile, so that it wins over anything the profile says.
        args.insert(args.end(), {"--script-security", "1"});
    }
    if (!proxy || !proxy->isEnabled()) {
        FENLO_LOG_DEBUG("No proxy configured");
    } else if (proxy->isHttp()) {
        FENLO_LOG_DEBUG("Using HTTP proxy " + proxy->host() + ":" + proxy->port() + " with auth type " +
                        proxy->authType());
        args.insert(args.end(), {"--management-query-passwords", "--http-proxy-retry", "--http-proxy",
                                 proxy->host(), proxy->port()});
        if (proxy->hasAuth()) {
            args.insert(args.end(), {"stdin", proxy->authType()});
        }
    } else if (proxy->isSocks5()) {
        FENLO_LOG_DEBUG("Using SOCKS5 proxy " + proxy->host() + ":" + proxy->port() + " with auth type " +
                        proxy->authType());
        args.insert(args.end(), {"--management-query-passwords", "--socks-proxy-retry", "--socks-proxy",
                                 proxy->host(), proxy->port()});
        if (proxy->hasAuth()) {
            args.push_back("stdin");
        }
    } else {
        LogErr("OpenVPN cannot use proxy of type " + proxy->type());
    }
    if (IsLogLevelEnabled(7)) {
        std::string text = "Starting \"" + executable + "\"";
        for (const std::string& arg : args) {
            text += " \"" + arg + "\"";
        }
        LogDebug(__FILE__, __LINE__, __func__, text);
    }

    bp::ipstream output;
    {
        std::lock_guard<std::mutex> lock(processMutex);
        try {
            process = std::make_shared<bp::child>(executable, bp::args(args),
                                                  bp::std_in<bp::null, (bp::std_out & bp::std_err)> output,
                                                  ChildOfAgent());
        } catch (const std::exception& e) {
            process.reset();
            std::lock_guard<std::mutex> mainLock(mainMutex);
            giveUp(std::string("Could not start openvpn: ") + e.what());
            boost::system::error_code ignored;
            boost::filesystem::remove(passwordFile, ignored);
            return;
        }
    }

    std::string line;
    if (std::getline(output, line)) {
        LogData("openvpn", false, line);
        const size_t p = line.find(" OpenVPN ");
        if (p != std::string::npos) {
            const size_t space = line.find(' ', p + 9);
            LogInfo("Starting " +
                    line.substr(p + 1, space == std::string::npos ? std::string::npos : space - p - 1));
        } else if (line.find("Options error") != std::string::npos) {
            LogErr("Failed to start OpenVPN (version mismatch?): " + line);
            emit("openvpnerror", {line});
        } else {
            LogNotice("Unrecognized OpenVPN start line: " + line);
        }
    }
    manIface.StartThread(port, managementPassword);
    while (std::getline(output, line)) {
        LogData("openvpn", false, line);
        if (line.find("MANAGEMENT:") != std::string::npos &&
            line.find("Socket bind failed") != std::string::npos) {
            const std::string text =
                "Failed to start OpenVPN; port " + std::to_string(port) + " is already in use.";
            LogErr(text);
            emit("openvpnerror", {text});
            manIface.EndThread();
        } else if (line.find("Options error") != std::string::npos) {
            LogErr("OpenVPN refused its options: " + line);
            emit("openvpnerror", {line});
        }
    }
    manIface.JoinThread();
    boost::system::error_code ignored;
    boost::filesystem::remove(passwordFile, ignored);

    {
        std::lock_guard<std::mutex> lock(mainMutex);
        FENLO_LOG_DEBUG("OpenVPN exited with monitor state " + S::StateName(state));
        if (state == S::NeedToStop || state == S::WaitingForStartCommand || state == S::NeedToExit) {
            endStunnel();
        } else {
            if (state != S::NeedToRestart) {
                restartNotBefore = Clock::now() + timing.restartDelay;
            }
            state = S::NeedConfig;
        }
        wake.notify_all();
    }

    int code = -1;
    {
        std::lock_guard<std::mutex> lock(processMutex);
        std::error_code ec;
        process->wait(ec);
        if (ec) {
            LogErr("OpenVPN exited unexpectedly" + ErrnoText(ec));
        } else {
            code = process->exit_code();
        }
        process.reset();
    }
    FENLO_LOG_DEBUG("OpenVPN exit code " + std::to_string(code));
    FENLO_LOG_DEBUG("Finished thread");
}

namespace {

// Every maximal run of printable characters in `bytes` that contains `keyword`.
std::vector<std::string> PrintableRuns(const std::string& bytes, const std::string& keyword) {
    std::vector<std::string> runs;
    size_t i = 0;
    while (i < bytes.size()) {
        while (i < bytes.size() && (bytes[i] < 32 || bytes[i] > 126)) {
            ++i;
        }
        const size_t start = i;
        while (i < bytes.size() && bytes[i] >= 32 && bytes[i] <= 126) {
            ++i;
        }
        if (i > start) {
            const std::string run = bytes.substr(start, i - start);
            if (run.find(keyword) != std::string::npos) {
                runs.push_back(run);
            }
        }
    }
    return runs;
}

std::string ReadWholeFile(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// "OpenSSL 1.1.0h  27 Mar 2018" gives "OpenSSL/1.1.0h"; empty when the run does not read so.
std::string LibraryFromOpenSslRun(const std::string& run) {
    if (run.compare(0, 8, "OpenSSL ") != 0 || run.find('.') == std::string::npos) {
        return std::string();
    }
    const size_t space = run.find(' ', 8);
    // A version number, not some message text that happens to follow the name.
    if (space == std::string::npos || space == 8 || !std::isdigit(static_cast<unsigned char>(run[8]))) {
        return std::string();
    }
    return "OpenSSL/" + run.substr(8, space - 8);
}

}  // namespace

std::string OpenVpnMonitor::openVpnVersion() {
    const std::string executable = FindProgram({"openvpn"});
    if (executable.empty()) {
        return std::string();
    }
    std::string capture;
    std::string firstLine;
    try {
        bp::ipstream out;
        bp::child child(executable, bp::args({"--version"}), bp::std_in<bp::null, bp::std_out> out,
                        bp::std_err > bp::null, ChildOfAgent());
        std::string line;
        while (std::getline(out, line)) {
            if (firstLine.empty()) {
                firstLine = line;
            }
            capture += line + std::string(4, '\0');
        }
        child.wait();
    } catch (const std::exception& e) {
        LogErr(std::string("Could not ask openvpn for its version: ") + e.what());
        return std::string();
    }
    bool opened = false;
    const std::string binary = ReadWholeFile(executable, opened);
    if (!opened) {
        return std::string();
    }
    std::string version;
    for (const std::string& run : PrintableRuns(capture, " built on ")) {
        const size_t space = run.find(' ', 8);
        if (run.compare(0, 8, "OpenVPN ") == 0 && space != std::string::npos) {
            version = run.substr(8, space - 8);
        }
    }
    if (version.empty()) {
        // OpenVPN 2.5 and later print no build date: "OpenVPN 2.6.3 x86_64-pc-linux-gnu [SSL ...".
        version = OpenVpnVersionFromFirstLine(firstLine);
    }
    if (version.empty()) {
        version = "?.?.?";
    }
    version += binary.find("Expected Remote Options String") != std::string::npos ? " [OCC]" : " [NO OCC]";

    std::string library, source;
    for (const std::string& run : PrintableRuns(binary, "OpenSSL ")) {
        library = LibraryFromOpenSslRun(run);
        if (!library.empty()) {
            source = "static";
            break;
        }
    }
    if (library.empty()) {
        const auto runs = PrintableRuns(capture, "library versions: ");
        if (!runs.empty()) {
            std::istringstream words(runs.front().substr(runs.front().find("library versions: ")));
            std::string w1, w2, w3, w4;
            words >> w1 >> w2 >> w3 >> w4;
            if (!w4.empty()) {
                library = w3 + "/" + w4;
                if (!library.empty() && library.back() == ',') {
                    library.pop_back();
                }
                source = "--version";
            }
        }
    }
    if (library.empty()) {
        std::string file;
        const auto libssl = PrintableRuns(binary, "libssl");
        if (!libssl.empty()) {
            file = libssl.front();
        } else if (binary.find("SSLEAY32.dll") != std::string::npos) {
            file = "libeay32.dll";
        } else if (binary.find("SSLEAY64.dll") != std::string::npos) {
            file = "libeay64.dll";
        }
        if (!file.empty()) {
            source = file;
            const auto path = boost::filesystem::path(executable).parent_path() / file;
            bool found = false;
            const std::string libraryBytes = ReadWholeFile(path.string(), found);
            if (found) {
                for (const std::string& run : PrintableRuns(libraryBytes, "OpenSSL ")) {
                    library = LibraryFromOpenSslRun(run);
                    if (!library.empty()) {
                        break;
                    }
                }
            }
        }
    }
    if (!library.empty()) {
        version += " [" + library + (source.empty() ? "" : " via " + source) + "]";
    }
    return version;
}

}  // namespace Fenlo
