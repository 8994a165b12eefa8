#include "liblodrin/pullappmanager.h"

// Boost 1.74's process headers use these without including them.
#include <dirent.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/optional.hpp>
#include <boost/process.hpp>
#include <boost/process/extend.hpp>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <thread>

#include "externalprogram.h"
#include "logger.h"
#include "processtable.h"
#include "startedprocesses.h"

namespace bp = boost::process;
namespace fs = boost::filesystem;

using Fenlo::LogData;
using Fenlo::LogErr;

namespace Lodrin {

namespace {

const char* const kCustomProtocol = "custom";
const char* const kStewardHost = "127.0.0.1";
const char* const kStewardPort = "9230";
const char* const kKeyArgument = "--device-key=";

// How often the supervising thread looks for an exited process while the output pipe is quiet, and
// for an expired kill grace.
constexpr int kPollIntervalMs = 100;
// Output without a line feed is traced in pieces of this size, so a child cannot make us buffer
// without bound.
constexpr size_t kMaxOutputLineLength = 8192;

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
    void on_exec_setup(Executor&) const {
        ::setpgid(0, 0);
        Fenlo::ChildOfAgent::PrepareChild();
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

// Supervises one device's pull application: starts it, traces its output, restarts it after the
// restart delay when it exits without being stopped.
class PullAppThread {
public:
    PullAppThread(std::shared_ptr<DeviceRegistry> registry, DevicePtr device, std::string path,
                  uint16_t restartDelay, std::chrono::milliseconds killGrace)
        : registry_(std::move(registry)),
          device_(std::move(device)),
          deviceId_(device_->id),
          protocol_(device_->protocol),
          path_(std::move(path)),
          restartDelay_(restartDelay),
          killGrace_(killGrace) {}

    ~PullAppThread() {
        if (thread_.joinable()) {
            stop();
            join();
        }
    }

    const std::string& protocol() const { return protocol_; }

    void start() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = false;
        }
        thread_ = std::thread([this] { run_(); });
    }

    // Does not wait; join afterwards.
    void stop();

    void join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    bool hasProcess() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pid_ != 0;
    }

private:
    void run_();
    // Starts the process and supervises it until it has ended; its exit code, or none when it did
    // not start or could not be waited for.
    boost::optional<int> runProcess_(const Device& device);
    void traceLine_(const std::string& line, const std::string& key);
    // Signals the process group; falls back to the process alone when it has left its group.
    bool signal_(int signal);
    std::string label_() const { return deviceId_ + ":" + path_; }

    std::shared_ptr<DeviceRegistry> registry_;
    DevicePtr device_;
    const std::string deviceId_;
    // Fixed at creation: the executable belongs to it, and `update` compares against it.
    const std::string protocol_;
    const std::string path_;
    const uint16_t restartDelay_;
    const std::chrono::milliseconds killGrace_;
    std::thread thread_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::unique_ptr<bp::child> process_;
    pid_t pid_ = 0;  // 0 while no process runs
    bool running_ = false;
    bool stopping_ = false;
    bool killSent_ = false;
    std::chrono::steady_clock::time_point killAt_;
};

void PullAppThread::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
        FENLO_LOG_DEBUG(label_() + ": Already stopping");
        return;
    }
    stopping_ = true;
    if (!running_) {
        FENLO_LOG_DEBUG(label_() + ": Not yet running");
        return;
    }
    if (pid_ == 0) {
        FENLO_LOG_DEBUG(label_() + ": Stopping (was not running)");
        wake_.notify_all();
        return;
    }
    // Signalled under the mutex: the supervising thread reaps under it too, so the process ID
    // cannot have been reused by then.
    killAt_ = std::chrono::steady_clock::now() + killGrace_;
    if (signal_(SIGTERM)) {
        FENLO_LOG_DEBUG(label_() + ": Stopping (killed)");
    } else {
        LogErr(label_() + ": " + systemError(errno));
    }
    wake_.notify_all();
}

bool PullAppThread::signal_(int signal) {
    if (::kill(-pid_, signal) == 0) {
        return true;
    }
    return errno == ESRCH && ::kill(pid_, signal) == 0;
}

void PullAppThread::run_() {
    FENLO_LOG_DEBUG("Starting thread");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = true;
    }
    try {
        DevicePtr device = device_;
        for (;;) {
            const boost::optional<int> code = runProcess_(*device);
            std::unique_lock<std::mutex> lock(mutex_);
            if (stopping_) {
                break;
            }
            if (code) {
                LogErr("Pullapp " + path_ + " exited unexpectedly (exit code " + std::to_string(*code) + ")");
            }
            wake_.wait_for(lock, std::chrono::seconds(restartDelay_), [this] { return stopping_; });
            if (stopping_) {
                break;
            }
            lock.unlock();
            device = registry_->getDevice(deviceId_);
            if (!device) {
                LogErr("Unable to restart pullapp - device has gone missing!");
                break;
            }
            lock.lock();
            device_ = device;
        }
    } catch (const std::exception& e) {
        LogErr(label_() + ": " + e.what());
    } catch (...) {
        LogErr(label_() + ": unknown exception");
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
    }
    FENLO_LOG_DEBUG("Finished thread");
}

boost::optional<int> PullAppThread::runProcess_(const Device& device) {
    const std::vector<std::string> args =
        PullAppManager::commandLine(device, protocol_, Fenlo::GetLogLevel());
    Fenlo::LogInfo("Starting " + PullAppManager::maskedCommandLine(path_, args));
    bp::pipe pipe;
    pid_t pid = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            return boost::none;
        }
        try {
            process_.reset(new bp::child(path_, bp::args(args),
                                         bp::std_in<bp::null, (bp::std_out & bp::std_err)> pipe,
                                         PullAppChild(::getpid())));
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
    std::string line;
    bool lineTooLongReported = false;
    char buffer[4096];
    bool outputOpen = true;
    boost::optional<int> code;
    bool ended = false;
    bool groupTermSent = false;

    // Appends output and traces every complete line; overlong lines go out in pieces.
    auto consume = [&](const char* data, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            if (data[i] == '\n') {
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                traceLine_(line, device.pullAppKey);
                line.clear();
                continue;
            }
            line.push_back(data[i]);
            if (line.size() >= kMaxOutputLineLength) {
                if (!lineTooLongReported) {
                    FENLO_LOG_DEBUG(label_() + ": output line longer than " +
                                    std::to_string(kMaxOutputLineLength) + " bytes, traced in pieces");
                    lineTooLongReported = true;
                }
                traceLine_(line, device.pullAppKey);
                line.clear();
            }
        }
    };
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
    if (!line.empty()) {
        traceLine_(line, device.pullAppKey);
    }
    return code;
}

void PullAppThread::traceLine_(const std::string& line, const std::string& key) {
    // A pull application writes "[ level] text"; what it reports at notice or above is for the
    // operator at that level, everything else stays a debug trace.
    int level = -1;
    const size_t close = line.compare(0, 1, "[") == 0 ? line.find("] ") : std::string::npos;
    if (close != std::string::npos && close <= 8) {
        const std::string name = line.substr(1, close - 1);
        static const char* const kNames[] = {"emerg", "alert", "crit", "err", "warning", "notice"};
        for (int i = 0; i < 6; ++i) {
            if (name.size() >= std::strlen(kNames[i]) &&
                name.find_first_not_of(" ") == name.size() - std::strlen(kNames[i]) &&
                name.compare(name.size() - std::strlen(kNames[i]), std::string::npos, kNames[i]) == 0) {
                level = i;
            }
        }
    }
    if (level < 0 && !Fenlo::IsLogLevelEnabled(7)) {
        return;
    }
    std::string text = line;
    // A pull application that echoes its command line must not leak the key into our log.
    if (!key.empty()) {
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 3)) {
            text.replace(at, key.size(), "***");
        }
    }
    if (level >= 0) {
        if (Fenlo::IsLogLevelEnabled(level)) {
            Fenlo::WriteLogLine(level,
                                "pullapp-" + protocol_ + ":" + deviceId_ + ": " + text.substr(close + 2));
        }
        return;
    }
    LogData("pullapp-" + protocol_ + ":" + deviceId_, false, text);
}

PullAppManager::PullAppManager(std::shared_ptr<DeviceRegistry> registry, std::string suffix,
                               uint16_t restartDelay, std::chrono::milliseconds killGrace)
    : suffix_(std::move(suffix)),
      restartDelay_(restartDelay),
      killGrace_(killGrace),
      registry_(std::move(registry)) {}

PullAppManager::~PullAppManager() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& entry : threads_) {
        ids.push_back(entry.first);
    }
    stopTogether_(ids);
}

void PullAppManager::update() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<std::string> stale;
    for (const auto& entry : threads_) {
        const DevicePtr device = registry_->getDevice(entry.first);
        if (!device || device->protocol != entry.second->protocol()) {
            stale.push_back(entry.first);
        }
    }
    stopTogether_(stale);
    for (const std::string& id : registry_->getDeviceIds()) {
        const DevicePtr device = registry_->getDevice(id);
        if (device && threads_.count(id) == 0 && device->protocol != kCustomProtocol) {
            StartForDevice(id);
        }
    }
}

void PullAppManager::StartForDevice(const std::string& id) {
    const DevicePtr device = registry_->getDevice(id);
    if (!device) {
        LogErr("Cannot start for device " + id + ": device is not registered");
        return;
    }
    if (device->protocol == kCustomProtocol) {
        LogErr("Cannot start for device " + id + ": custom protocol defined");
        return;
    }
    // The protocol comes from the platform and names the program we run: it must not reach
    // outside the program's directory.
    if (device->protocol.empty() ||
        device->protocol.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
        LogErr("Cannot start for device " + id + ": invalid protocol " + device->protocol);
        return;
    }
    const std::string name = "pullapp-" + device->protocol + suffix_;
    const std::string path = findExecutable(name);
    if (path.empty()) {
        LogErr("Could not find " + name + " in path");
        return;
    }
    auto thread = std::make_shared<PullAppThread>(registry_, device, path, restartDelay_, killGrace_);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (threads_.count(id) != 0) {
        LogErr("Cannot start for device " + id + ": already started");
        return;
    }
    threads_[id] = thread;
    thread->start();
}

void PullAppManager::stopTogether_(const std::vector<std::string>& ids) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // All are signalled before the first join, so their grace periods run side by side and a stop
    // takes one grace however many ignore SIGTERM.
    std::vector<std::shared_ptr<PullAppThread>> stopping;
    for (const std::string& id : ids) {
        const auto entry = threads_.find(id);
        if (entry == threads_.end()) {
            FENLO_LOG_DEBUG("Cannot stop for device " + id + ": not yet started");
            continue;
        }
        entry->second->stop();
        stopping.push_back(entry->second);
        threads_.erase(entry);
    }
    for (const auto& thread : stopping) {
        thread->join();
    }
}

void PullAppManager::StopForDevice(const std::string& id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto entry = threads_.find(id);
    if (entry == threads_.end()) {
        FENLO_LOG_DEBUG("Cannot stop for device " + id + ": not yet started");
        return;
    }
    entry->second->stop();
    entry->second->join();
    threads_.erase(entry);
}

bool PullAppManager::isProcessRunning(const std::string& id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto entry = threads_.find(id);
    return entry != threads_.end() && entry->second->hasProcess();
}

std::vector<std::string> PullAppManager::commandLine(const Device& device, const std::string& protocol,
                                                     uint16_t logLevel) {
    return {"pullapp-" + protocol,
            "--device-id=" + device.id,
            kKeyArgument + device.pullAppKey,
            std::string("--steward-host=") + kStewardHost,
            std::string("--steward-port=") + kStewardPort,
            "--log-level=" + std::to_string(logLevel)};
}

std::string PullAppManager::maskedCommandLine(const std::string& path, const std::vector<std::string>& args) {
    std::string text = path;
    for (const std::string& arg : args) {
        text += " ";
        text += arg.compare(0, std::strlen(kKeyArgument), kKeyArgument) == 0
                    ? std::string(kKeyArgument) + "***"
                    : arg;
    }
    return text;
}

std::string PullAppManager::findExecutable(const std::string& name) {
    const fs::path onPath = bp::search_path(name);
    if (!onPath.empty()) {
        return onPath.string();
    }
    boost::system::error_code ec;
    const fs::path local = fs::current_path(ec) / name;
    if (!ec && fs::is_regular_file(local, ec) && ::access(local.c_str(), X_OK) == 0) {
        return local.string();
    }
    return std::string();
}

}  // namespace Lodrin
