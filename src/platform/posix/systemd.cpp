#include <systemd/sd-daemon.h>

#include <chrono>
#include <memory>

#include "host.h"
#include "logger.h"
#include "servicemanager.h"

namespace fenlo {

namespace {

// systemd's notification protocol through libsystemd. Without NOTIFY_SOCKET (not started by
// systemd, or Type=simple) every call is a no-op.
class SystemdManager : public Fenlo::ServiceManager {
public:
    SystemdManager() {
        uint64_t usec = 0;
        // The variables stay set: systemd restarts a watched agent with the same ones.
        if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
            // Twice per period, so one late wake-up does not cost the agent its life.
            interval_ =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(usec / 2));
            if (interval_.count() == 0) {
                interval_ = std::chrono::milliseconds(1);
            }
        }
    }

    void Ready() override { sd_notify(0, "READY=1"); }

    void Stopping() override { sd_notify(0, "STOPPING=1"); }

    std::chrono::milliseconds AliveInterval() const override { return interval_; }

    void Alive() override { sd_notify(0, "WATCHDOG=1"); }

private:
    std::chrono::milliseconds interval_{0};
};

}  // namespace

void InstallServiceManager() {
    Fenlo::SetServiceManager(std::make_shared<SystemdManager>());
}

}  // namespace fenlo
