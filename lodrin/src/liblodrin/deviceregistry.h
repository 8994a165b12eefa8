#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "liblodrin/device.h"
#include "liblodrin/devicecounters.h"
#include "liblodrin/livehistory.h"
#include "liblodrin/processoralarming.h"
#include "liblodrin/processorbase.h"
#include "liblodrin/processorstorage.h"

namespace Lodrin {

class DeviceRegistryPriv;

// The configuration text as log lines quote it: the value of every "key" member replaced by "***".
std::string maskDeviceKeys(const std::string& text);

// The engine's model of the logged machines, built from the steward configuration, with one processing
// chain per device (real-time, historical and alarm processors and the point storage) that the registry
// thread runs every 50 ms.
class DeviceRegistry {
public:
    using ClockFunction = std::function<uint64_t()>;

    // The clock gives the engine time of each round; tests pass their own.
    DeviceRegistry(uint16_t realTimeOutputLimit, uint16_t historicalOutputLimit,
                   ClockFunction clock = nullptr);
    ~DeviceRegistry();
    DeviceRegistry(const DeviceRegistry&) = delete;
    DeviceRegistry& operator=(const DeviceRegistry&) = delete;

    void start();
    void stop();

    // Replaces the whole model by the document's; every refused entry is logged and the rest loaded.
    // The empty text only clears it. Never throws.
    void loadConfig(const std::string& text);
    void addDevice(DevicePtr device);
    std::string getConfig() const;

    void setRealTimeEnabled(bool enabled);
    bool isRealTimeEnabled() const;

    DevicePtr getDevice(const std::string& id) const;
    DevicePtr findDeviceByAddress(const std::string& text) const;
    std::vector<std::string> getDeviceIds() const;

    std::shared_ptr<InputQueue> getRealTimeInput(const std::string& id) const;
    std::shared_ptr<InputQueue> getHistoricalInput(const std::string& id) const;
    std::shared_ptr<InputQueue> getAlarmInput(const std::string& id) const;
    std::shared_ptr<PointQueue> getRealTimeOutput(const std::string& id) const;
    std::shared_ptr<AlarmQueue> getAlarmOutput(const std::string& id) const;
    std::shared_ptr<ProcessorStorage::PointSource> getPointSource(const std::string& id) const;
    std::shared_ptr<DeviceCounters> getCounters(const std::string& id) const;
    // Every configured device's counters with its backlog and input queue depth, in ID order.
    std::vector<Fenlo::DeviceCounterSnapshot> counterSnapshot() const;
    // Adds the totals of values accepted and delivered to the one-minute window; the registry thread
    // calls it every round, and it samples about once a second.
    void sampleRates(uint64_t now);
    // What the devices accepted and had delivered over the last minute; false before it knows.
    bool lastMinute(uint64_t& accepted, uint64_t& delivered) const;
    // Whether the device's storage holds points not yet acknowledged (or not yet stored).
    bool hasUnreadPoints(const std::string& id) const;

    // The devices, in ID order, added or having put something out for the transmission (an alarm
    // transition, a real-time point, a point on its way to the storage) since the last call; each
    // once, so the transmission never walks the devices that have nothing.
    std::vector<std::string> takeReadyDevices();
    // The device lookups by ID made so far: what walking the devices costs.
    uint64_t lookups() const;

    // Runs every chain with work once at the given engine time; the registry thread calls it each
    // round. Whether a chain is left with work: without one the thread sleeps until a value comes.
    bool processRound(uint64_t now);

    // From now on the first round of every second samples the tags' newest values and the devices'
    // counters into a history for the device page; until then there is none (null).
    void keepLiveHistory();
    std::shared_ptr<const LiveHistory> liveHistory() const;

    // The compact JSON a pull application gets for its device.
    static std::string deviceDescription(const Device& device);

    static constexpr std::chrono::milliseconds kRoundInterval{50};
    static constexpr uint64_t kPointSourceMax = 20;
    static constexpr size_t kPullAppKeyLength = 12;

private:
    friend class DeviceRegistryPriv;
    std::unique_ptr<DeviceRegistryPriv> d_;
};

}  // namespace Lodrin
