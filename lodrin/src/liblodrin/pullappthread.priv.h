#pragma once

// The supervisor of one pull application, shared by the platform-independent part
// (pullappmanager.cpp) and the platform's way of running a process (platform/<name>/pullapprun.cpp).

#include <boost/optional.hpp>
#include <boost/process/child.hpp>
#include <boost/process/pipe.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "liblodrin/deviceregistry.h"

namespace Lodrin {

// How often the supervising thread looks for an exited process while the output pipe is quiet, and
// for an expired kill grace.
constexpr int kPollIntervalMs = 100;
// Output without a line feed is traced in pieces of this size, so a child cannot make us buffer
// without bound.
constexpr size_t kMaxOutputLineLength = 8192;

// Supervises one device's pull application: starts it, traces its output, restarts it after the
// restart delay when it exits without being stopped.
class PullAppThread {
public:
    PullAppThread(std::shared_ptr<DeviceRegistry> registry, DevicePtr device, std::string path,
                  uint16_t restartDelay, std::chrono::milliseconds killGrace, bool keyFromEnvironment)
        : registry_(std::move(registry)),
          device_(std::move(device)),
          deviceId_(device_->id),
          protocol_(device_->protocol),
          path_(std::move(path)),
          restartDelay_(restartDelay),
          killGrace_(killGrace),
          keyFromEnvironment_(keyFromEnvironment) {}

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
    // A process's output on its way to traceLine_: the line so far, and whether an overlong one was
    // already reported.
    struct OutputLines {
        std::string line;
        bool tooLongReported = false;
    };
    // Appends output and traces every complete line; overlong lines go out in pieces.
    void traceOutput_(OutputLines& output, const char* data, size_t size, const std::string& key);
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
    // Whether the command line names the key's environment variable instead of holding the key.
    const bool keyFromEnvironment_;
    std::thread thread_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::unique_ptr<boost::process::child> process_;
    int pid_ = 0;  // 0 while no process runs
    // Windows: our end of the pull application's input; closing it asks the application to leave.
    std::unique_ptr<boost::process::pipe> input_;
    bool running_ = false;
    bool stopping_ = false;
    bool killSent_ = false;
    std::chrono::steady_clock::time_point killAt_;
};

}  // namespace Lodrin
