#include <windows.h>

#include <boost/process.hpp>
#include <boost/process/extend.hpp>
#include <cerrno>
#include <csignal>
#include <memory>

#include "externalprogram.h"
#include "liblodrin/pullappmanager.h"
#include "liblodrin/pullappthread.priv.h"
#include "logger.h"
#include "startedprocesses.h"

namespace bp = boost::process;

using Fenlo::LogErr;

namespace Lodrin {

// A console program without a console of its own cannot be sent a signal or a console event (the
// agent, a service, has no console to share), so its input asks: SIGTERM closes the pipe the pull
// application reads as its standard input, and pullapp-modbus leaves at the end of it. Anything
// else, or a pull application already asked, is ended at once.
bool PullAppThread::signal_(int signal) {
    if (signal == SIGTERM && input_) {
        input_.reset();
        return true;
    }
    return Fenlo::KillProcess(pid_);
}

boost::optional<int> PullAppThread::runProcess_(const Device& device) {
    const std::vector<std::string> args =
        PullAppManager::commandLine(device, protocol_, Fenlo::GetLogLevel(), keyFromEnvironment_);
    Fenlo::LogInfo("Starting " + PullAppManager::maskedCommandLine(path_, args));
    bp::pipe pipe;
    // Ours is the only end of its input that is not inherited: no other child can hold it open.
    auto input = std::make_unique<bp::pipe>();
    HANDLE process = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            return boost::none;
        }
        try {
            // The key also goes into the environment for those that take it from there.
            process_.reset(new bp::child(path_, bp::args(args),
                                         bp::env[PullAppManager::kKeyVariable] = device.pullAppKey,
                                         bp::std_in<*input, (bp::std_out & bp::std_err)> pipe,
                                         // It and whatever it starts belong to the agent's kill-on-close job.
                                         Fenlo::ChildOfAgent(true)));
        } catch (const std::exception& e) {
            LogErr("Could not start " + path_ + ": " + e.what());
            process_.reset();
            return boost::none;
        }
        pid_ = process_->id();
        process = process_->native_handle();
        input_ = std::move(input);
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
            input_.reset();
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

std::vector<std::string> PullAppManager::ownFolders() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD size = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (size == 0) {
            return {};
        }
        if (size < buffer.size()) {
            return {boost::filesystem::path(std::wstring(buffer.data(), size)).parent_path().string()};
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace Lodrin
