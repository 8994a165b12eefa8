#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "liblodrin/deviceregistry.h"
#include "liblodrin/processoralarming.h"
#include "liblodrin/processorhistorical.h"
#include "liblodrin/processorrealtime.h"
#include "liblodrin/processorstorage.h"

namespace Lodrin {

// State of the DeviceRegistry, shared by its operations and its configuration loader.
class DeviceRegistryPriv {
public:
    // One device's processing chain.
    struct DeviceData {
        DeviceData(DevicePtr device, DeviceCountersPtr counters);

        DevicePtr device;
        DeviceCountersPtr counters;
        ProcessorRealTime realTime;
        ProcessorHistorical historical;
        ProcessorAlarming alarming;
        std::shared_ptr<ProcessorStorage> storage;
        // In the ready list; under readyMutex.
        bool ready = false;
    };

    void callProcessorsLooped(DeviceRegistry& registry);
    // Under mutex, on the registry thread.
    void sampleLive(uint64_t now, const std::vector<Fenlo::DeviceCounterSnapshot>& snapshot);
    // Under either mutex.
    DeviceData* find(const std::string& id) const;
    // Puts the device on the ready list unless it is there.
    void markReady(const std::shared_ptr<DeviceData>& data);

    uint16_t realTimeOutputLimit = 0;
    uint16_t historicalOutputLimit = 0;
    // Guards everything below and every chain while a round works on it.
    mutable std::mutex mutex;
    // Guards the two device maps too, for lookups alone: the push interface and the transmission look
    // devices up many times a second and need not wait for a round. Changes take both, mutex first.
    mutable std::mutex mapMutex;
    bool realTimeEnabled = false;
    std::string config;
    std::map<std::string, std::shared_ptr<DeviceData>> devices;
    // The same by hash, for the lookups.
    std::unordered_map<std::string, std::shared_ptr<DeviceData>> byId;
    mutable std::atomic<uint64_t> lookups{0};
    // Counters by device ID, under mapMutex. They outlive the chains, so a device that stays in a new
    // configuration keeps counting on; those of devices gone are let go after each load.
    std::unordered_map<std::string, DeviceCountersPtr> counters;
    // Under its own lock, taken alone.
    mutable std::mutex rateMutex;
    RateWindow rates;
    // Devices with output for the transmission; its own lock, taken last.
    std::mutex readyMutex;
    std::vector<std::shared_ptr<DeviceData>> ready;

    // The registry thread; its own lock so stop never waits for a round's mutex.
    std::mutex threadMutex;
    std::condition_variable wake;
    std::thread thread;
    bool stopFlag = false;
    DeviceRegistry::ClockFunction clock;

    // Under mutex; the history locks itself for its readers.
    std::shared_ptr<LiveHistory> live;
    uint64_t nextLiveSample = 0;
};

}  // namespace Lodrin
