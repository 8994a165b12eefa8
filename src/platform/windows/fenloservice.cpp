#include "fenloservice.h"

#include <csignal>
#include <exception>
#include <memory>
#include <string>

#include "application.h"
#include "host.h"
#include "platform/windows/windowsutil.h"
#include "servicemanager.h"
#include "windowshost.h"

namespace fenlo {

using Fenlo::Windows::Wide;

namespace {

// Told by the daemon once every component runs, right before it waits for the signal.
class ReadyNotice : public Fenlo::ServiceManager {
public:
    explicit ReadyNotice(std::function<void()> ready) : ready_(std::move(ready)) {}
    void Ready() override { ready_(); }

private:
    std::function<void()> ready_;
};

// Restarts after 10 s, then 60 s, then every 5 min; the count starts again after a day without
// failure. Also when the agent ends with an error of its own rather than a crash.
constexpr DWORD kRestartDelaysMs[] = {10000, 60000, 300000};
constexpr DWORD kFailureCountResetS = 24 * 60 * 60;

}  // namespace

service::service() : vorn::auxiliary::windows::service(L"FenloService", true, true, false) {}

service::~service() {
    if (worker_.joinable()) {
        worker_.join();
    }
}

void service::OnStart(DWORD /*argc*/, LPWSTR* /*argv*/) {
    setRecoveryActions_();
    worker_ = std::thread([this] { workerMain_(); });
    WriteEventLogEntry(L"FenloService started.", EVENTLOG_INFORMATION_TYPE);
}

void service::OnStop() {
    // A start still waiting for the network adapters gives up rather than holding the stop.
    CancelPreparation();
    // The orderly stop may take longer than the service manager waits for a silent service.
    ReportStopProgress(
        stopProgress_, [this](std::chrono::milliseconds interval) { return waitFinished_(interval); },
        [this](std::chrono::milliseconds waitHint) {
            SetServiceStatus(SERVICE_STOP_PENDING, NO_ERROR, static_cast<DWORD>(waitHint.count()));
        });
    if (worker_.joinable()) {
        worker_.join();
    }
    WriteEventLogEntry(L"FenloService stopped.", EVENTLOG_INFORMATION_TYPE);
}

bool service::waitFinished_(std::chrono::milliseconds interval) {
    const auto deadline = std::chrono::steady_clock::now() + interval;
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    for (;;) {
        if (finished_) {
            return true;
        }
        // A start still in preparation is waited for: it either fails or reaches the wait.
        if (waiting_ && !signalled_) {
            signalled_ = true;
            std::raise(SIGTERM);
        }
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            return finished_;
        }
    }
}

void service::setRecoveryActions_() {
    Fenlo::Windows::ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    Fenlo::Windows::ServiceHandle self(
        manager.get() != nullptr
            ? ::OpenServiceW(manager.get(), name().c_str(), SERVICE_CHANGE_CONFIG | SERVICE_START)
            : nullptr);
    SC_ACTION actions[sizeof(kRestartDelaysMs) / sizeof(kRestartDelaysMs[0])];
    for (size_t i = 0; i < sizeof(actions) / sizeof(actions[0]); ++i) {
        actions[i].Type = SC_ACTION_RESTART;
        actions[i].Delay = kRestartDelaysMs[i];
    }
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = kFailureCountResetS;
    failure.cActions = sizeof(actions) / sizeof(actions[0]);
    failure.lpsaActions = actions;
    SERVICE_FAILURE_ACTIONS_FLAG flag{};
    flag.fFailureActionsOnNonCrashFailures = TRUE;
    if (self.get() == nullptr ||
        !::ChangeServiceConfig2W(self.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure) ||
        !::ChangeServiceConfig2W(self.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
        WriteErrorLogEntry(L"Setting the recovery actions", ::GetLastError());
    }
}

void service::workerMain_() {
    int rc = 1;
    try {
        Fenlo::SetServiceManager(std::make_shared<ReadyNotice>([this] {
            std::lock_guard<std::mutex> lock(mutex_);
            waiting_ = true;
            changed_.notify_all();
        }));
        InstallLoggingEngine();
        // The service's fixed command line, through the same start-up as on every platform: log
        // files with time stamps in the data directory.
        char program[] = "fenlo";
        char daemon[] = "--daemon";
        char logFile[] = "--log-file";
        char* arguments[] = {program, daemon, logFile, nullptr};
        rc = Fenlo::Application::RunFromCommandLine(3, arguments, [] { return PrepareDaemon("fenlo"); });
        if (rc != 0 && !LastStartupFailure().empty()) {
            WriteEventLogEntry(Wide(LastStartupFailure()), EVENTLOG_ERROR_TYPE);
        }
    } catch (const std::exception& e) {
        WriteEventLogEntry(L"FenloService worker failed: " + Wide(e.what()), EVENTLOG_ERROR_TYPE);
    } catch (...) {
        WriteEventLogEntry(L"FenloService worker failed.", EVENTLOG_ERROR_TYPE);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    changed_.notify_all();
    // An agent that ended by itself leaves no service reported running without it.
    if (!stopping_ && rc != 0) {
        SetServiceStoppedWithError(static_cast<DWORD>(rc));
    }
}

}  // namespace fenlo
