#include "fenloservice.h"

#include <csignal>
#include <exception>
#include <memory>
#include <string>

#include "application.h"
#include "host.h"
#include "windowshost.h"

namespace fenlo {

namespace {

// Called by the daemon once every component runs, right before it waits for the signal.
class ReadyNotice : public Fenlo::DeviceBoot {
public:
    explicit ReadyNotice(std::function<void()> ready) : ready_(std::move(ready)) {}
    void Boot() override { ready_(); }

private:
    std::function<void()> ready_;
};

}  // namespace

service::service() : vorn::auxiliary::windows::service(L"FenloService", true, true, false) {}

service::~service() {
    if (worker_.joinable()) {
        worker_.join();
    }
}

void service::OnStart(DWORD /*argc*/, LPWSTR* /*argv*/) {
    worker_ = std::thread([this] { workerMain_(); });
    WriteEventLogEntry(L"FenloService started.", EVENTLOG_INFORMATION_TYPE);
}

void service::OnStop() {
    // A start still waiting for the network adapters gives up rather than holding the stop.
    CancelPreparation();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        stopping_ = true;
        // A start still in preparation is waited for: it either fails or reaches the wait.
        changed_.wait(lock, [this] { return waiting_ || finished_; });
        if (!finished_) {
            std::raise(SIGTERM);
        }
    }
    if (worker_.joinable()) {
        worker_.join();
    }
    WriteEventLogEntry(L"FenloService stopped.", EVENTLOG_INFORMATION_TYPE);
}

void service::workerMain_() {
    int rc = 1;
    try {
        rc = PrepareDaemon("fenlo");
        if (rc == 0) {
            InstallLoggingEngine();
            Fenlo::Application& app = Fenlo::Application::Instance();
            app.SetDeviceBoot(std::make_unique<ReadyNotice>([this] {
                std::lock_guard<std::mutex> lock(mutex_);
                waiting_ = true;
                changed_.notify_all();
            }));
            rc = app.RunDaemon();
        } else {
            WriteEventLogEntry(FromUtf8(LastHostFailure()), EVENTLOG_ERROR_TYPE);
        }
    } catch (const std::exception& e) {
        WriteEventLogEntry(L"FenloService worker failed: " + FromUtf8(e.what()), EVENTLOG_ERROR_TYPE);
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
