#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "liblodrin/deviceregistry.h"

namespace Lodrin {

class PullAppThread;

// Keeps one pull application ("pullapp-" + protocol) running per configured device, except devices
// of protocol "custom", and restarts one that exits on its own after the restart delay.
class PullAppManager {
public:
    static constexpr uint16_t kDefaultRestartDelay = 60;  // seconds
    // Time a pull application gets to end after SIGTERM before it is killed.
    static constexpr std::chrono::milliseconds kDefaultKillGrace{2000};

    PullAppManager(std::shared_ptr<DeviceRegistry> registry, std::string suffix, uint16_t restartDelay,
                   std::chrono::milliseconds killGrace = kDefaultKillGrace);
    ~PullAppManager();
    PullAppManager(const PullAppManager&) = delete;
    PullAppManager& operator=(const PullAppManager&) = delete;

    // Makes the running set match the registry.
    void update();
    void StartForDevice(const std::string& id);
    void StopForDevice(const std::string& id);

    // Whether the device's pull application has a process right now (false while it waits for
    // its restart).
    bool isProcessRunning(const std::string& id);

    // The arguments after the executable path; the key is the device's pull-application key.
    static std::vector<std::string> commandLine(const Device& device, const std::string& protocol,
                                                uint16_t logLevel);
    // The command line as log lines show it: the key replaced by "***".
    static std::string maskedCommandLine(const std::string& path, const std::vector<std::string>& args);
    // The first of the search path and the working directory that holds the executable; empty when
    // neither does.
    static std::string findExecutable(const std::string& name);

private:
    // Stops the pull applications of `ids` side by side, joins them and erases their entries.
    void stopTogether_(const std::vector<std::string>& ids);

    std::string suffix_;
    uint16_t restartDelay_;
    std::chrono::milliseconds killGrace_;
    std::shared_ptr<DeviceRegistry> registry_;
    std::recursive_mutex mutex_;
    std::map<std::string, std::shared_ptr<PullAppThread>> threads_;
};

}  // namespace Lodrin
