#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/process.hpp>
#include <boost/process/extend.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "externalprogram.h"
#include "liblodrin/pullappmanager.h"
#include "liblodrin/pullappthread.priv.h"
#include "logger.h"
#include "processtable.h"
#include "startedprocesses.h"

namespace bp = boost::process;

using Fenlo::LogErr;

namespace Lodrin {

namespace {

// Whether a process other than the group's leader still runs in the group.
bool groupHasOthers(pid_t group) {
    for (const Fenlo::ProcessTable::Process& process : Fenlo::ProcessTable::List()) {
        if (process.group == group && process.pid != group) {
            return true;
        }
    }
    return false;
}

std::string systemError(int number) {
    return std::string(std::strerror(number)) + " (" + std::to_string(number) + ")";
}

// The pull application leads its own process group, so stopping it also ends the helpers it runs
// (a shell script's children hold our pipe open otherwise), and it dies with the agent.
struct PullAppChild : bp::extend::handler {
    pid_t parent;
    explicit PullAppChild(pid_t parent) : parent(parent) {}

    template <class Executor>
    void on_exec_setup(Executor& exec) const {
        ::setpgid(0, 0);
        Fenlo::ChildOfAgent::PrepareChild(exec.env);
        // The agent may have died before the death signal was armed.
        if (::getppid() != parent) {
            ::_exit(127);
        }
    }
    // The death signal reaches the pull application alone; the record lets the next start end the
    // rest of its group.
    template <class Executor>
    void on_success(Executor& exec) const {
        Fenlo::StartedProcesses::Add(exec.pid, exec.exe, true);
    }
};

}  // namespace

bool PullAppThread::signal_(int signal) {
    if (::kill(-pid_, signal) == 0) {
        return true;
    }
    return errno == ESRCH && ::kill(pid_, signal) == 0;
}

boost::optional<int> PullAppThread::runProcess_(const Device& device) {
    const std::vector<std::string> args =
        PullAppManager::commandLine(device, protocol_, Fenlo::GetLogLevel(), keyFromEnvironment_);
    Fenlo::LogInfo("Starting " + PullAppManager::maskedCommandLine(path_, args));
    bp::pipe pipe;
    pid_t pid = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            return boost::none;
        }
        try {
            // The key also goes into the environment for those that take it from there.
            process_.reset(new bp::child(
                path_, bp::args(args), bp::env[PullAppManager::kKeyVariable] = device.pullAppKey,
                bp::std_in<bp::null, (bp::std_out & bp::std_err)> pipe, PullAppChild(::getpid())));
        } catch (const std::exception& e) {
            LogErr("Could not start " + path_ + ": " + e.what());
            process_.reset();
            return boost::none;
        }
        pid = pid_ = process_->id();
        killSent_ = false;
    }

    const int fd = pipe.native_source();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    OutputLines lines;
    char buffer[4096];
    bool outputOpen = true;
    boost::optional<int> code;
    bool ended = false;
    bool groupTermSent = false;

    auto consume = [&](const char* data, size_t size) { traceOutput_(lines, data, size, device.pullAppKey); };
    // Reads what is there without blocking; false once the output has ended.
    auto drain = [&]() {
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof(buffer));
            if (n > 0) {
                consume(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    };

    while (!ended) {
        if (outputOpen) {
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, kPollIntervalMs);
            if (ready > 0) {
                outputOpen = drain();
            } else if (ready < 0 && errno != EINTR) {
                LogErr(label_() + ": could not read output: " + systemError(errno));
                outputOpen = false;
            }
        }

        std::unique_lock<std::mutex> lock(mutex_);
        // Looked at without reaping: while the ended pull application stays a zombie, its process
        // group keeps its number and can still be signalled.
        siginfo_t info{};
        const int waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        const auto now = std::chrono::steady_clock::now();
        if (waited < 0 && errno != EINTR) {
            LogErr("pullapp-" + protocol_ + " could no be waited for" + ": " + systemError(errno));
            ended = true;
        } else if (waited == 0 && info.si_pid == pid) {
            if (!groupHasOthers(pid) || killSent_) {
                int status = 0;
                ::waitpid(pid, &status, 0);
                code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                FENLO_LOG_DEBUG(label_() + ": Exit code " + std::to_string(*code));
                ended = true;
            } else if (!stopping_ && !groupTermSent) {
                // Helpers it left running would hold its device and port against the restart.
                killAt_ = now + killGrace_;
                signal_(SIGTERM);
                groupTermSent = true;
            } else if (now >= killAt_) {
                signal_(SIGKILL);
                killSent_ = true;
            }
        } else if (stopping_ && !killSent_ && now >= killAt_) {
            if (!signal_(SIGKILL)) {
                LogErr(label_() + ": " + systemError(errno));
            }
            killSent_ = true;
        }
        if (ended) {
            // Waited for above: the handle must not signal a process ID that may be reused.
            process_->detach();
            process_.reset();
            pid_ = 0;
        } else if (!outputOpen) {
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
    return {};
}

}  // namespace Lodrin
