#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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
    // Every pull application finds its device key in this environment variable, which only its
    // own user and root can read. Those of the protocols that take it from there (ours, and those
    // named in the steward's setting "pullapp_key_env") get "--device-key-env=" + this name in
    // place of "--device-key=" + the key, since any local user can read a command line.
    static constexpr const char* kKeyVariable = "FENLO_DEVICE_KEY";

    PullAppManager(std::shared_ptr<DeviceRegistry> registry, std::string suffix, uint16_t restartDelay,
                   std::chrono::milliseconds killGrace = kDefaultKillGrace);
    ~PullAppManager();
    PullAppManager(const PullAppManager&) = delete;
    PullAppManager& operator=(const PullAppManager&) = delete;

    // Makes the running set match the registry.
    void update();
    void StartForDevice(const std::string& id);
    void StopForDevice(const std::string& id);
    // Stops every pull application, whatever the registry holds.
    void stopAll();

    // Whether the device's pull application has a process right now (false while it waits for
    // its restart).
    bool isProcessRunning(const std::string& id);
    // Pull applications started again after exiting by themselves, by every manager of the process.
    static uint64_t restarts();

    // Protocols whose pull applications take the key from the environment besides our own
    // ("modbus"); applies to pull applications started afterwards.
    void setKeyFromEnvironment(const std::vector<std::string>& protocols);

    // The arguments after the executable path; the key is the device's pull-application key, given
    // on the command line or, with `keyFromEnvironment`, only named there.
    static std::vector<std::string> commandLine(const Device& device, const std::string& protocol,
                                                uint16_t logLevel, bool keyFromEnvironment);
    // The command line as log lines show it: the key replaced by "***".
    static std::string maskedCommandLine(const std::string& path, const std::vector<std::string>& args);
    // The first of the platform's own pull-application folders, the search path and the working
    // directory that holds the executable; empty when none does.
    static std::string findExecutable(const std::string& name);
    // Searched before the search path (platform/<name>/pullapprun.cpp): on Windows the agent's own
    // folder, where the installer puts the pull applications; none on POSIX, where the package
    // puts them on the search path.
    static std::vector<std::string> ownFolders();

private:
    // Stops the pull applications of `ids` side by side, joins them and erases their entries.
    void stopTogether_(const std::vector<std::string>& ids);

    std::string suffix_;
    uint16_t restartDelay_;
    std::chrono::milliseconds killGrace_;
    std::shared_ptr<DeviceRegistry> registry_;
    std::recursive_mutex mutex_;
    std::map<std::string, std::shared_ptr<PullAppThread>> threads_;
    std::set<std::string> keyFromEnvironment_;
};

}  // namespace Lodrin
