/*
 * Runs one supervisor thread per device and keeps the set of supervisors in line with the device
 * registry. `update` first stops the supervisors whose device is gone or has changed protocol,
 * then starts those still needed through `StartForDevice`. Each thread loops in `run_`: it runs
 * the process to its end, waits out the restart delay, takes the device anew from the registry and
 * runs it again. A stop has two steps, a signal through `stop` and then a `join`, and several
 * supervisors are all signalled before the first join. The manager's mutex guards the map of
 * supervisors, and each supervisor's own mutex guards its process state; where both are held, the
 * manager's is taken first.
 */
#include "liblodrin/pullappmanager.h"

// Boost 1.74's process headers use these without including them.
#include <dirent.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <boost/optional.hpp>
#include <boost/process.hpp>
#include <boost/process/extend.hpp>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <iterator>
#include <thread>

#include "externalprogram.h"
#include "liblodrin/pullappthread.priv.h"
#include "logger.h"

namespace bp = boost::process;
namespace fs = boost::filesystem;

using Fenlo::LogData;
using Fenlo::LogErr;

namespace Lodrin {

namespace {

// Shared by all managers of the process. Relaxed order is enough, since no other data is published
// through it.
std::atomic<uint64_t> g_restarts{0};

const char* const kCustomProtocol = "custom";
const char* const kStewardHost = "127.0.0.1";
const char* const kStewardPort = "9230";
// `commandLine` builds the key argument from this prefix and `maskedCommandLine` finds it again by
// the same one. The closing "=" matters: it keeps the prefix from matching "--device-key-env=".
const char* const kKeyArgument = "--device-key=";
const char* const kKeyVariableArgument = "--device-key-env=";
// Our own pull applications, installed with the agent, take the key from the environment.
const char* const kOwnProtocols[] = {"modbus"};

std::string systemError(int number) {
    return std::string(std::strerror(number)) + " (" + std::to_string(number) + ")";
}

}  // namespace

void PullAppThread::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second stop returns here, so it neither signals again nor pushes the kill deadline back.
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
        // Ends the restart wait in `run_` at once; otherwise a join could take the whole restart
        // delay.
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

void PullAppThread::run_() {
    FENLO_LOG_DEBUG("Starting thread");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = true;
    }
    // An exception leaving a thread function would end the whole agent. Caught here, it ends only
    // this supervision, without another restart.
    try {
        DevicePtr device = device_;
        for (;;) {
            const boost::optional<int> code = runProcess_(*device);
            std::unique_lock<std::mutex> lock(mutex_);
            // Tested before the exit is logged, so that an end we asked for is not reported as
            // unexpected.
            if (stopping_) {
                break;
            }
            // Without an exit code nothing is logged here, but the delay and the next attempt
            // follow all the same.
            if (code) {
                LogErr("Pullapp " + path_ + " exited unexpectedly (exit code " + std::to_string(*code) + ")");
            }
            // The wait releases the mutex, so `stop` can get in. The predicate covers spurious
            // wake-ups and a stop that came before the wait began.
            wake_.wait_for(lock, std::chrono::seconds(restartDelay_), [this] { return stopping_; });
            if (stopping_) {
                break;
            }
            // The registry is asked without our mutex, so a slow lookup does not hold up `stop` or
            // `hasProcess`.
            lock.unlock();
            // Taken anew for each restart, so a changed device takes effect then. The protocol and
            // the path stay those of creation; `update` replaces the supervisor when the protocol
            // changes.
            device = registry_->getDevice(deviceId_);
            if (!device) {
                LogErr("Unable to restart pullapp - device has gone missing!");
                break;
            }
            lock.lock();
            device_ = device;
            g_restarts.fetch_add(1, std::memory_order_relaxed);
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

// Chunks may end anywhere, so an unfinished line stays in `output` for the next call: "ab\r\ncd"
// traces "ab" and keeps "cd". A line of 20000 bytes goes out as 8192, 8192 and 3616 bytes, and the
// notice about it appears once per `output`.
void PullAppThread::traceOutput_(OutputLines& output, const char* data, size_t size, const std::string& key) {
    std::string& line = output.line;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            traceLine_(line, key);
            line.clear();
            continue;
        }
        line.push_back(data[i]);
        if (line.size() >= kMaxOutputLineLength) {
            if (!output.tooLongReported) {
                FENLO_LOG_DEBUG(label_() + ": output line longer than " +
                                std::to_string(kMaxOutputLineLength) + " bytes, traced in pieces");
                output.tooLongReported = true;
            }
            traceLine_(line, key);
            line.clear();
        }
    }
}

void PullAppThread::traceLine_(const std::string& line, const std::string& key) {
    // A pull application writes "[ level] text"; what it reports at notice or above is for the
    // operator at that level, everything else stays a debug trace.
    int level = -1;
    const size_t close = line.compare(0, 1, "[") == 0 ? line.find("] ") : std::string::npos;
    // The name is padded on the left to seven characters, the length of "warning", so the bracket
    // closes at index 8 at the latest. For "[    err] disk full" the name is "    err", its first
    // non-space is at 4 = 7 - 3, and the level becomes 3.
    if (close != std::string::npos && close <= 8) {
        const std::string name = line.substr(1, close - 1);
        static const char* const kNames[] = {"emerg", "alert", "crit", "err", "warning", "notice"};
        for (int i = 0; i < 6; ++i) {
            // The length is compared first because the subtractions after it are unsigned and
            // would wrap for a shorter name.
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
        // The search goes on behind the three asterisks just written; otherwise a key made of
        // asterisks would be found in its own replacement without end.
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 3)) {
            text.replace(at, key.size(), "***");
        }
    }
    if (level >= 0) {
        if (Fenlo::IsLogLevelEnabled(level)) {
            Fenlo::WriteLogLine(level,
                                "pullapp-" + protocol_ + ":" + deviceId_ + ": " + text.substr(close + 2));
        }
        // Also taken when the level is switched off: such a line is dropped, not traced as debug
        // output instead.
        return;
    }
    LogData("pullapp-" + protocol_ + ":" + deviceId_, false, text);
}

PullAppManager::PullAppManager(std::shared_ptr<DeviceRegistry> registry, std::string suffix,
                               uint16_t restartDelay, std::chrono::milliseconds killGrace)
    : suffix_(std::move(suffix)),
      restartDelay_(restartDelay),
      killGrace_(killGrace),
      registry_(std::move(registry)),
      keyFromEnvironment_(std::begin(kOwnProtocols), std::end(kOwnProtocols)) {}

PullAppManager::~PullAppManager() {
    stopAll();
}

void PullAppManager::stopAll() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The IDs are copied because `stopTogether_` erases from the map while it works through them.
    std::vector<std::string> ids;
    for (const auto& entry : threads_) {
        ids.push_back(entry.first);
    }
    stopTogether_(ids);
}

void PullAppManager::update() {
    // Held over both passes. The mutex is recursive because `stopTogether_` and `StartForDevice`
    // lock it again.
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
        // The device may have left the registry since the IDs were listed. One whose protocol
        // changed has lost its entry above and so is started here under the new one, unless that
        // is "custom".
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
        // The search set is built with an explicit length of 3, as its last character is a NUL
        // that would otherwise end it. A protocol such as "../x" ends here.
        LogErr("Cannot start for device " + id + ": invalid protocol " + device->protocol);
        return;
    }
    const std::string name = "pullapp-" + device->protocol + suffix_;
    const std::string path = findExecutable(name);
    if (path.empty()) {
        LogErr("Could not find " + name + " in path");
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto thread = std::make_shared<PullAppThread>(registry_, device, path, restartDelay_, killGrace_,
                                                  keyFromEnvironment_.count(device->protocol) != 0);
    // Overwriting the entry would release the running supervisor, whose destructor stops its
    // process and joins. The new one was never started, so dropping it has no effect.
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
        // This reference keeps the supervisor alive past the erase. Without it the destructor
        // would join right here, and the grace periods would add up.
        stopping.push_back(entry->second);
        threads_.erase(entry);
    }
    for (const auto& thread : stopping) {
        // The manager's mutex stays held during the joins, so other calls that need it wait until
        // the last process has ended.
        thread->join();
    }
}

// Waits for the process to end. The registry is not changed, so the next `update` starts the
// device again if it is still listed there.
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

uint64_t PullAppManager::restarts() {
    return g_restarts.load(std::memory_order_relaxed);
}

bool PullAppManager::isProcessRunning(const std::string& id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto entry = threads_.find(id);
    return entry != threads_.end() && entry->second->hasProcess();
}

void PullAppManager::setKeyFromEnvironment(const std::vector<std::string>& protocols) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Rebuilt from our own protocols, so a new list replaces the earlier one: after {"a"} and then
    // {"b"} the set holds "modbus" and "b".
    keyFromEnvironment_ = std::set<std::string>(std::begin(kOwnProtocols), std::end(kOwnProtocols));
    keyFromEnvironment_.insert(protocols.begin(), protocols.end());
}

std::vector<std::string> PullAppManager::commandLine(const Device& device, const std::string& protocol,
                                                     uint16_t logLevel, bool keyFromEnvironment) {
    return {"pullapp-" + protocol,
            "--device-id=" + device.id,
            keyFromEnvironment ? std::string(kKeyVariableArgument) + kKeyVariable
                               : kKeyArgument + device.pullAppKey,
            std::string("--steward-host=") + kStewardHost,
            std::string("--steward-port=") + kStewardPort,
            "--log-level=" + std::to_string(logLevel)};
}

std::string PullAppManager::maskedCommandLine(const std::string& path, const std::vector<std::string>& args) {
    std::string text = path;
    for (const std::string& arg : args) {
        text += " ";
        // Only the start of the argument is compared, and everything behind the prefix is
        // replaced, so the mask does not show the key's length.
        text += arg.compare(0, std::strlen(kKeyArgument), kKeyArgument) == 0
                    ? std::string(kKeyArgument) + "***"
                    : arg;
    }
    return text;
}

std::string PullAppManager::findExecutable(const std::string& name) {
    std::vector<fs::path> own;
    for (const std::string& folder : ownFolders()) {
        own.emplace_back(folder);
    }
    // A program of the same name elsewhere on the search path must not stand in for ours.
    if (!own.empty()) {
        const fs::path found = bp::search_path(name, own);
        if (!found.empty()) {
            return found.string();
        }
    }
    const fs::path onPath = bp::search_path(name);
    if (!onPath.empty()) {
        return onPath.string();
    }
    // The error code keeps an unreadable working directory from throwing; the name then counts as
    // not found, and `StartForDevice` logs that.
    boost::system::error_code ec;
    const fs::path local = fs::current_path(ec) / name;
    if (!ec && fs::is_regular_file(local, ec) && Fenlo::IsExecutableFile(local.string())) {
        return local.string();
    }
    return std::string();
}

}  // namespace Lodrin
