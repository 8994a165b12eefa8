#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "liblodrin/deviceregistry.h"

namespace Lodrin {

class PushInterfacePriv;

// The TCP server through which pull applications and custom devices push values into the engine:
// they select their device with its key and send one value per line.
class PushInterface {
public:
    static constexpr uint16_t kPort = 9230;

    // Tests listen on a port of their own.
    explicit PushInterface(std::shared_ptr<DeviceRegistry> registry, uint16_t port = kPort);
    ~PushInterface();
    PushInterface(const PushInterface&) = delete;
    PushInterface& operator=(const PushInterface&) = delete;

    void start();
    void stop();
    // Re-fetches every connection's device and tells the clients with "IFCH".
    void configChanged();
    // Tells the clients whether real-time logging is on ("RTCH 1" / "RTCH 0").
    void realTimeChanged();
    void Broadcast(const std::string& line);

private:
    std::unique_ptr<PushInterfacePriv> d_;
};

}  // namespace Lodrin
