#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "liblodrin/deviceregistry.h"

namespace Lodrin {

class PullAppThread;

// Keeps one pull application ("pullapp-" + protocol) running per configured device, except devices
// of protocol "custom", and restarts one that exits on its own after the restart delay.
class PullAppManager {
public:
    PullAppManager(std::shared_ptr<DeviceRegistry> registry, std::string suffix, uint16_t restartDelay);
    ~PullAppManager();
    PullAppManager(const PullAppManager&) = delete;
    PullAppManager& operator=(const PullAppManager&) = delete;

    // Makes the running set match the registry.
    void update();
    void StartForDevice(const std::string& id);
    void StopForDevice(const std::string& id);

private:
    std::string suffix_;
    uint16_t restartDelay_;
    std::shared_ptr<DeviceRegistry> registry_;
    std::recursive_mutex mutex_;
    std::map<std::string, std::shared_ptr<PullAppThread>> threads_;
};

}  // namespace Lodrin
