#pragma once

#include <chrono>
#include <memory>

namespace Fenlo {

// What the agent tells the service manager that started it: that it is ready, that it is stopping
// and, while someone watches, that it is still alive. The default tells nobody; a host installs
// its own (systemd on Linux) before the application is first built.
class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    // The console listens: clients may connect.
    virtual void Ready() {}
    // The orderly stop has begun.
    virtual void Stopping() {}
    // How often Alive() must be called; zero when nobody watches.
    virtual std::chrono::milliseconds AliveInterval() const { return std::chrono::milliseconds(0); }
    virtual void Alive() {}
};

void SetServiceManager(std::shared_ptr<ServiceManager> manager);
// Never null: the silent default until a host sets one.
std::shared_ptr<ServiceManager> GetServiceManager();

}  // namespace Fenlo
