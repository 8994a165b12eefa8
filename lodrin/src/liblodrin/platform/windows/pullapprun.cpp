#include <windows.h>

#include <boost/process.hpp>
#include <boost/process/extend.hpp>
#include <cerrno>
#include <csignal>
#include <mutex>

#include "externalprogram.h"
#include "liblodrin/pullappmanager.h"
#include "liblodrin/pullappthread.priv.h"
#include "logger.h"
#include "startedprocesses.h"

namespace bp = boost::process;

using Fenlo::LogErr;

namespace Lodrin {

namespace {

// The agent's own console events. A service has no console until it makes one below, and then it
// must not end on the log-off of an interactive user, which the default handler would do.
BOOL WINAPI IgnoreLogOff(DWORD event) {
    return event == CTRL_LOGOFF_EVENT ? TRUE : FALSE;
}

// A break event reaches only processes attached to the sender's console. The service has none, so
// it makes one (its window, if any, hidden) that the pull applications then share; each of them
// leads a process group of its own, so that one break ends exactly one pull application and what it
// started. False when no console can be had: stopping then ends the process at once.
bool ShareConsoleWithPullApps() {
    static std::once_flag once;
    static bool shared = false;
    std::call_once(once, [] {
        if (::AllocConsole()) {
            const HWND window = ::GetConsoleWindow();
            if (window != nullptr) {
                ::ShowWindow(window, SW_HIDE);
            }
            ::SetConsoleCtrlHandler(IgnoreLogOff, TRUE);
            shared = true;
        } else {
            // One the agent had already serves as well.
            shared = ::GetLastError() == ERROR_ACCESS_DENIED;
        }
        if (!shared) {
            Fenlo::LogNotice("No console to share with the pull applications (error " +
                             std::to_string(::GetLastError()) + "): stopping one ends it at once");
        }
    });
    return shared;
}

// The pull application and whatever it starts belong to the agent's kill-on-close job; the record
// lets the next start end it should it outlive a killed agent.
struct PullAppChild : bp::extend::handler {
    template <class Executor>
    void on_setup(Executor& exec) const {
        exec.creation_flags |= CREATE_NEW_PROCESS_GROUP;
    }
    template <class Executor>
    void on_success(Executor& exec) const {
        const int pid = Fenlo::ChildOfAgent::ChildPid(exec);
        Fenlo::BindChildToAgent(pid);
        Fenlo::StartedProcesses::Add(pid, exec.exe != nullptr ? exec.exe : "", true);
    }
};

}  // namespace

// SIGTERM asks: a break event to the pull application's process group, which pullapp-modbus takes
// as the request to leave. Anything else, or a break that cannot be sent, ends it at once.
bool PullAppThread::signal_(int signal) {
    if (signal == SIGTERM && ShareConsoleWithPullApps() &&
        ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_))) {
        return true;
    }
    return Fenlo::KillProcess(pid_);
}

boost::optional<int> PullAppThread::runProcess_(const Device& device) {
    const std::vector<std::string> args =
        PullAppManager::commandLine(device, protocol_, Fenlo::GetLogLevel());
    Fenlo::LogInfo("Starting " + PullAppManager::maskedCommandLine(path_, args));
    bp::pipe pipe;
    HANDLE process = nullptr;
    ShareConsoleWithPullApps();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            return boost::none;
        }
        try {
            process_.reset(new bp::child(path_, bp::args(args),
                                         bp::std_in<bp::null, (bp::std_out & bp::std_err)> pipe,
                                         PullAppChild()));
        } catch (const std::exception& e) {
            LogErr("Could not start " + path_ + ": " + e.what());
            process_.reset();
            return boost::none;
        }
        pid_ = process_->id();
        process = process_->native_handle();
        killSent_ = false;
    }
    // Anonymous pipes cannot be waited on: the output is looked at every poll interval.
    const HANDLE output = pipe.native_source();
    OutputLines lines;
    char buffer[4096];
    bool outputOpen = true;
    boost::optional<int> code;
    bool ended = false;

    auto consume = [&](const char* data, size_t size) { traceOutput_(lines, data, size, device.pullAppKey); };
    // Reads what is there without blocking; false once the output has ended.
    auto drain = [&]() {
        for (;;) {
            DWORD available = 0;
            if (!::PeekNamedPipe(output, nullptr, 0, nullptr, &available, nullptr)) {
                return false;
            }
            if (available == 0) {
                return true;
            }
            DWORD n = 0;
            if (!::ReadFile(output, buffer, std::min<DWORD>(available, sizeof(buffer)), &n, nullptr) ||
                n == 0) {
                return false;
            }
            consume(buffer, n);
        }
    };

    while (!ended) {
        if (outputOpen) {
            outputOpen = drain();
        }
        std::unique_lock<std::mutex> lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        const DWORD waited = ::WaitForSingleObject(process, 0);
        if (waited == WAIT_OBJECT_0) {
            DWORD exitCode = 0;
            ::GetExitCodeProcess(process, &exitCode);
            code = static_cast<int>(exitCode);
            FENLO_LOG_DEBUG(label_() + ": Exit code " + std::to_string(*code));
            ended = true;
        } else if (waited == WAIT_FAILED) {
            LogErr("pullapp-" + protocol_ + " could no be waited for: error " +
                   std::to_string(::GetLastError()));
            ended = true;
        } else if (stopping_ && !killSent_ && now >= killAt_) {
            if (!signal_(0)) {
                LogErr(label_() + ": could not be ended");
            }
            killSent_ = true;
        }
        if (ended) {
            process_->detach();
            process_.reset();
            pid_ = 0;
        } else {
            wake_.wait_for(lock, std::chrono::milliseconds(kPollIntervalMs));
        }
    }
    // What it wrote last; helpers it left behind may keep the pipe open, so do not wait for them.
    if (outputOpen) {
        drain();
    }
    if (!lines.line.empty()) {
        traceLine_(lines.line, device.pullAppKey);
    }
    return code;
}

}  // namespace Lodrin
