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
        // In the round's list or the woken one: a round takes it. Cleared by the round that finds the
        // chain idle, set by the first value into an input.
        std::atomic<bool> awake{true};
    };

    // Chains whose input took a value while they were left out of the rounds; shared with the inputs'
    // hooks, which may outlive the registry.
    struct Woken {
        std::mutex mutex;
        std::condition_variable wake;
        std::vector<std::weak_ptr<DeviceData>> devices;
        // Set by stop: the registry thread leaves its wait.
        bool halt = false;
    };

    void callProcessorsLooped(DeviceRegistry& registry);
    // Under mutex, on the registry thread.
    void sampleLive(uint64_t now, const std::vector<Fenlo::DeviceCounterSnapshot>& snapshot);
    // Under either mutex.
    DeviceData* find(const std::string& id) const;
    // Puts the device on the ready list unless it is there.
    void markReady(const std::shared_ptr<DeviceData>& data);
    // Makes the first value into one of the chain's inputs bring it back into the rounds.
    void watchInputs(const std::shared_ptr<DeviceData>& data);
    // Whether the chain has nothing to do until a value comes.
    static bool idle(DeviceData& data);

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
    // The chains a round works on: those not idle after the last round, and the woken ones.
    std::vector<std::shared_ptr<DeviceData>> awake;
    std::shared_ptr<Woken> woken = std::make_shared<Woken>();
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
    std::thread thread;
    bool stopFlag = false;
    DeviceRegistry::ClockFunction clock;

    // Under mutex; the history locks itself for its readers.
    std::shared_ptr<LiveHistory> live;
    uint64_t nextLiveSample = 0;
};

}  // namespace Lodrin
