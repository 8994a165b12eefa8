/*
 * Runs one processing chain per device: values from three input queues are worked off in rounds,
 * historical output goes on to storage, and devices with new output are listed for whoever sends
 * it. A push into a sleeping chain lists it and wakes the registry thread, so a round touches only
 * chains with work. The lock named mutex covers rounds and configuration, mapMutex the lookup
 * maps, and smaller locks the wake list, the ready list and the rates; where they nest, mutex is
 * taken first.
 */
#include "liblodrin/deviceregistry.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <json/json.h>

#include "liblodrin/clock.h"
#include "liblodrin/deviceregistrypriv.h"
#include "liblodrin/processorhistorical.h"
#include "liblodrin/processorrealtime.h"
#include "logger.h"

namespace Lodrin {

// The storage is handed the historical processor's output queue, so historical has to be
// constructed before it.
DeviceRegistryPriv::DeviceData::DeviceData(DevicePtr device, DeviceCountersPtr counters)
    : device(device),
      counters(std::move(counters)),
      historical(device),
      alarming(device),
      storage(std::make_shared<ProcessorStorage>(device, historical.output(), "./", ".",
                                                 ProcessorStorage::kPageSize)) {
    // Through this->counters, because the parameter of the same name was moved from above and is
    // null by now.
    realTime.countDropsInto(this->counters);
    historical.countDropsInto(this->counters);
    alarming.countDropsInto(this->counters);
    storage->countDropsInto(this->counters);
}

DeviceRegistry::DeviceRegistry(uint16_t realTimeOutputLimit, uint16_t historicalOutputLimit,
                               ClockFunction clock)
    : d_(std::make_unique<DeviceRegistryPriv>()) {
    d_->realTimeOutputLimit = realTimeOutputLimit;
    d_->historicalOutputLimit = historicalOutputLimit;
    // The loop calls clock without a check, so an empty function is replaced here.
    d_->clock = clock ? std::move(clock) : ClockFunction(&Clock::now);
}

DeviceRegistry::~DeviceRegistry() {
    // The thread is joined before mutex is taken: a round in progress needs that mutex, and
    // joining while holding it would deadlock.
    stop();
    std::lock_guard<std::mutex> lock(d_->mutex);
    for (auto& entry : d_->devices) {
        entry.second->storage->stop();
    }
}

void DeviceRegistry::start() {
    // Ends a running thread first, since assigning to a joinable std::thread terminates the
    // program. Both stop flags are cleared before the new thread starts, or it would leave at once
    // or never sleep between rounds.
    stop();
    {
        std::lock_guard<std::mutex> lock(d_->woken->mutex);
        d_->woken->halt = false;
    }
    std::lock_guard<std::mutex> lock(d_->threadMutex);
    d_->stopFlag = false;
    d_->thread = std::thread([this] { d_->callProcessorsLooped(*this); });
}

void DeviceRegistry::stop() {
    // Moved out under threadMutex but joined outside it, because the loop takes threadMutex to
    // read stopFlag. A second call, or one before start(), finds nothing to join.
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(d_->threadMutex);
        d_->stopFlag = true;
        thread = std::move(d_->thread);
    }
    {
        std::lock_guard<std::mutex> lock(d_->woken->mutex);
        // Set under the mutex the waits use, so the notification cannot fall between the loop's
        // look at halt and its sleep.
        d_->woken->halt = true;
    }
    d_->woken->wake.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

void DeviceRegistryPriv::callProcessorsLooped(DeviceRegistry& registry) {
    FENLO_LOG_DEBUG("Starting thread");
    while (true) {
        {
            std::lock_guard<std::mutex> lock(threadMutex);
            if (stopFlag) {
                break;
            }
        }
        // Stays true when processRound() throws, so the next try comes after kRoundInterval and
        // not up to a second later.
        bool busy = true;
        try {
            const uint64_t now = clock();
            busy = registry.processRound(now);
            registry.sampleRates(now);
        } catch (const std::exception& e) {
            Fenlo::LogErr(std::string("DeviceRegistry: Round failed: ") + e.what());
        } catch (...) {
            Fenlo::LogErr("DeviceRegistry: Round failed");
        }
        // With every chain idle the thread sleeps until a value wakes one, not 20 times a second; it
        // still looks once a second, so the rates of the last minute and the page's samples go on.
        std::unique_lock<std::mutex> lock(woken->mutex);
        if (busy) {
            // Waits for halt alone: new values do not cut the pause short, and a busy registry
            // keeps to its round interval.
            woken->wake.wait_for(lock, DeviceRegistry::kRoundInterval, [this] { return woken->halt; });
        } else {
            woken->wake.wait_for(lock, std::chrono::milliseconds(RateWindow::kSampleInterval),
                                 [this] { return woken->halt || !woken->devices.empty(); });
        }
    }
    FENLO_LOG_DEBUG("Finished thread");
}

void DeviceRegistryPriv::watchInputs(const std::shared_ptr<DeviceData>& data) {
    // The hook holds the chain weakly. The chain owns the processors whose queues keep the hook,
    // so a shared pointer here would make a cycle that never frees it.
    auto wake = [woken = woken, weak = std::weak_ptr<DeviceData>(data)] {
        const auto data = weak.lock();
        // The exchange lets one push through: whoever turns awake from false to true lists the
        // chain, and later pushes on any of the three inputs do nothing until a round clears the
        // flag.
        if (data && !data->awake.exchange(true)) {
            {
                std::lock_guard<std::mutex> lock(woken->mutex);
                woken->devices.push_back(weak);
            }
            woken->wake.notify_one();
        }
    };
    data->realTime.input()->setOnFirstPush(wake);
    data->historical.input()->setOnFirstPush(wake);
    data->alarming.input()->setOnFirstPush(wake);
}

// Points left in the historical output also keep a chain awake, so the storage is offered them
// again next round even if no new value arrives.
bool DeviceRegistryPriv::idle(DeviceData& data) {
    return data.realTime.idle() && data.historical.idle() && data.alarming.idle() &&
           data.historical.output()->empty();
}

// Works through the chains woken since the last round and those still busy. True means some chain
// is still awake and the caller should come back after the short interval.
bool DeviceRegistry::processRound(uint64_t now) {
    std::lock_guard<std::mutex> lock(d_->mutex);
    const bool chattr = Fenlo::IsLogLevelEnabled(9);
    // Only chains with work: a gateway of thousands of quiet devices costs its rounds nothing.
    std::vector<std::weak_ptr<DeviceRegistryPriv::DeviceData>> woken;
    {
        std::lock_guard<std::mutex> wokenLock(d_->woken->mutex);
        // Swapped out so that pushing threads wait for this lock only briefly; chains woken from
        // here on collect for the next round.
        woken.swap(d_->woken->devices);
    }
    for (const auto& weak : woken) {
        if (auto data = weak.lock()) {
            d_->awake.push_back(std::move(data));
        }
    }
    std::vector<std::shared_ptr<DeviceRegistryPriv::DeviceData>> round;
    // Emptied before the loop, so chains that stay busy can be put back into awake while round is
    // being walked.
    round.swap(d_->awake);
    for (auto& entry : round) {
        DeviceRegistryPriv::DeviceData& data = *entry;
        if (chattr) {
            Fenlo::LogChattr("DeviceRegistry: Combining values for device " + data.device->id);
        }
        data.realTime.process(now, d_->realTimeEnabled);
        // Runs before the storage, which takes this processor's output, so points made now can be
        // stored in the same round.
        data.historical.process(now, true);
        data.alarming.process(now, true);
        data.storage->process(now, true);
        // Points the storage could not take yet count too: the transmission keeps asking while the
        // storage has any unread.
        if (data.realTime.takePushed() | data.historical.takePushed() | data.alarming.takePushed()) {
            // The single | in the condition does not short-circuit: all three takePushed() calls
            // are made even when the first returns true.
            d_->markReady(entry);
        }
        // Cleared before the look at the inputs, so a value pushed meanwhile either is seen here or
        // wakes the chain through its hook.
        data.awake.exchange(false);
        // The second exchange settles who lists the chain. If a push has set awake in the
        // meantime, its hook has put the chain in the wake list, and adding it here too would
        // process it twice in one round.
        if (!DeviceRegistryPriv::idle(data) && !data.awake.exchange(true)) {
            d_->awake.push_back(std::move(entry));
        }
    }
    if (d_->live && now >= d_->nextLiveSample) {
        // Moves to the next multiple of the interval, so a late round does not shift later
        // samples: were the interval 1000, now = 12345 would give 13000.
        d_->nextLiveSample = now - now % LiveHistory::kSampleInterval + LiveHistory::kSampleInterval;
        // counterSnapshot() locks mapMutex and not mutex, which this round already holds and could
        // not lock again.
        d_->sampleLive(now, counterSnapshot());
    }
    return !d_->awake.empty();
}

// Called with mutex held, so devices cannot change during the walk. Tag values that have no
// numeric form are left out of the history.
void DeviceRegistryPriv::sampleLive(uint64_t now, const std::vector<Fenlo::DeviceCounterSnapshot>& snapshot) {
    std::vector<LiveHistory::TagValue> values;
    for (auto& entry : devices) {
        entry.second->historical.takeNewTagValues([&](const TimedPointValue& value) {
            double number = 0;
            if (LiveHistory::numberOf(value, number)) {
                values.push_back({entry.first, value.id, value.timestamp, number});
            }
        });
    }
    std::vector<LiveHistory::DeviceCounts> counts;
    counts.reserve(snapshot.size());
    for (const Fenlo::DeviceCounterSnapshot& device : snapshot) {
        counts.push_back({device.device, device.accepted, device.delivered,
                          device.backlogMemoryPoints + device.backlogDiskPoints});
    }
    live->record(now, values, counts);
}

void DeviceRegistry::keepLiveHistory() {
    std::lock_guard<std::mutex> lock(d_->mutex);
    // Later calls keep the existing history. Until the first call, rounds skip live sampling
    // altogether.
    if (!d_->live) {
        d_->live = std::make_shared<LiveHistory>();
    }
}

std::shared_ptr<const LiveHistory> DeviceRegistry::liveHistory() const {
    std::lock_guard<std::mutex> lock(d_->mutex);
    return d_->live;
}

// A refused device is logged and dropped without a result for the caller. Holding mutex throughout
// keeps rounds away from a half-built chain and stops two calls from both passing the duplicate
// checks.
void DeviceRegistry::addDevice(DevicePtr device) {
    std::lock_guard<std::mutex> lock(d_->mutex);
    // Devices without an address (custom ones push by themselves) are told apart by their ID alone,
    // without a walk over the others: a gateway may carry thousands.
    for (auto it = d_->devices.begin(); !device->ipAddress.empty() && it != d_->devices.end(); ++it) {
        const Device& other = *it->second->device;
        // Devices may share an address as long as their ports differ.
        if (other.ipAddress == device->ipAddress && other.port == device->port) {
            Fenlo::LogNotice("addDevice ignored for device with duplicate IP host: device " + device->id +
                             " has the address " + device->ipAddress + ":" + std::to_string(device->port) +
                             " of device " + other.id);
            return;
        }
    }
    if (d_->devices.count(device->id) != 0) {
        Fenlo::LogNotice("addDevice ignored for device with duplicate ID: " + device->id);
        return;
    }
    DeviceCountersPtr counters;
    {
        std::lock_guard<std::mutex> mapLock(d_->mapMutex);
        // An ID that already has counters keeps them, so its counts go on instead of starting
        // again at zero.
        DeviceCountersPtr& slot = d_->counters[device->id];
        if (!slot) {
            slot = std::make_shared<DeviceCounters>();
        }
        counters = slot;
    }
    auto data = std::make_shared<DeviceRegistryPriv::DeviceData>(device, std::move(counters));
    data->realTime.setOutputLimit(d_->realTimeOutputLimit);
    data->historical.setOutputLimit(d_->historicalOutputLimit);
    data->storage->start();
    // The hooks are in place before a lookup can hand out the input queues, so no push goes
    // unnoticed.
    d_->watchInputs(data);
    {
        // Its first round comes at once, also when the registry thread sleeps.
        std::lock_guard<std::mutex> wokenLock(d_->woken->mutex);
        d_->woken->devices.push_back(data);
    }
    d_->woken->wake.notify_one();
    // Lookups find the chain once it is complete.
    std::lock_guard<std::mutex> mapLock(d_->mapMutex);
    // The walks use devices and find() uses byId, so a chain has to be entered in both under the
    // same lock.
    d_->devices.emplace(device->id, data);
    d_->byId.emplace(device->id, data);
    // Its storage may hold points from before.
    d_->markReady(data);
}

std::string DeviceRegistry::getConfig() const {
    std::lock_guard<std::mutex> lock(d_->mutex);
    return d_->config;
}

// Waits for a round in progress; the new setting reaches the real-time processors from the next
// round on.
void DeviceRegistry::setRealTimeEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->realTimeEnabled = enabled;
}

bool DeviceRegistry::isRealTimeEnabled() const {
    std::lock_guard<std::mutex> lock(d_->mutex);
    return d_->realTimeEnabled;
}

// Expects mapMutex to be held. The raw pointer does not keep the chain alive, so callers copy the
// shared pointers they need before they unlock. Misses count as lookups too.
DeviceRegistryPriv::DeviceData* DeviceRegistryPriv::find(const std::string& id) const {
    lookups.fetch_add(1, std::memory_order_relaxed);
    auto it = byId.find(id);
    return it == byId.end() ? nullptr : it->second.get();
}

DevicePtr DeviceRegistry::getDevice(const std::string& id) const {
    std::lock_guard<std::mutex> lock(d_->mapMutex);
    auto data = d_->find(id);
    return data ? data->device : nullptr;
}

// Takes an address alone or address;port. Text like host;502 needs both to match, while host alone
// gives the first device there in map order, whatever its port. Devices without an address are
// skipped, so empty text finds nothing.
DevicePtr DeviceRegistry::findDeviceByAddress(const std::string& text) const {
    std::lock_guard<std::mutex> lock(d_->mapMutex);
    for (const auto& entry : d_->devices) {
        const Device& device = *entry.second->device;
        if (device.ipAddress.empty()) {
            continue;
        }
        if (device.ipAddress == text ||
            (device.port != 0 && device.ipAddress + ";" + std::to_string(device.port) == text)) {
            return entry.second->device;
        }
    }
    return nullptr;
}

std::vector<std::string> DeviceRegistry::getDeviceIds() const {
    std::lock_guard<std::mutex> lock(d_->mapMutex);
    std::vector<std::string> ids;
    ids.reserve(d_->devices.size());
    for (const auto& entry : d_->devices) {
        ids.push_back(entry.first);
    }
    return ids;
}

std::shared_ptr<InputQueue> DeviceRegistry::getRealTimeInput(const std::string& id) const {
    std::lock_guard<std::mutex> lock(d_->mapMutex);
    auto data = d_->find(id);
    return data ? data->realTime.input() : nullptr;
}

std::shared_ptr<InputQueue> DeviceRegistry::getHistoricalInput(const std::string& id) const {
    std::lock_guard<std::mutex> lock(d_->mapMutex);
    auto data = d_->find(id);
    return data ? data->historical.input() : nullptr;
}

std::shared_ptr<InputQueue> DeviceRegistry::getAlarmInput(const std::string& id) const {
    std::lock_guard<std::mutex> lock(d_->mapMutex);
    auto data = d_->find(id);
    return data ? data->alarming.input() : nullptr;
}

std::shared_ptr<PointQueue> DeviceRegistry::getRealTimeOutput(const std::string& id) const {
    std::lock_guard<std::mutex> lock(d_->mapMutex);
    auto data = d_->find(id);
    return data ? data->realTime.output() : nullptr;
}

std::shared_ptr<AlarmQueue> DeviceRegistry::getAlarmOutput(const std::string& id) const {
    std::lock_guard<std::mutex> lock(d_->mapMutex);
    auto data = d_->find(id);
    return data ? data->alarming.output() : nullptr;
}

std::shared_ptr<ProcessorStorage::PointSource> DeviceRegistry::getPointSource(const std::string& id) const {
    std::shared_ptr<ProcessorStorage> storage;
    {
        std::lock_guard<std::mutex> lock(d_->mapMutex);
        auto data = d_->find(id);
        if (!data) {
            return nullptr;
        }
        // Copied out so the storage is asked after mapMutex is released: its work does not hold up
        // other lookups, and the shared pointer keeps it alive meanwhile.
        storage = data->storage;
    }
    return storage->getPointSource(kPointSourceMax);
}

DeviceCountersPtr DeviceRegistry::getCounters(const std::string& id) const {
    std::lock_guard<std::mutex> lock(d_->mapMutex);
    auto data = d_->find(id);
    return data ? data->counters : nullptr;
}

std::vector<Fenlo::DeviceCounterSnapshot> DeviceRegistry::counterSnapshot() const {
    // The chains are copied under mapMutex and read outside it, so lookups go on meanwhile.
    // Devices keep running too, so the figures of one snapshot need not belong to the same
    // instant.
    std::vector<std::shared_ptr<DeviceRegistryPriv::DeviceData>> chains;
    {
        std::lock_guard<std::mutex> lock(d_->mapMutex);
        chains.reserve(d_->devices.size());
        for (const auto& entry : d_->devices) {
            chains.push_back(entry.second);
        }
    }
    std::vector<Fenlo::DeviceCounterSnapshot> out(chains.size());
    for (size_t i = 0; i < chains.size(); ++i) {
        const DeviceRegistryPriv::DeviceData& data = *chains[i];
        Fenlo::DeviceCounterSnapshot& snapshot = out[i];
        snapshot.device = data.device->id;
        data.counters->read(snapshot);
        const ProcessorStorage::Backlog backlog = data.storage->backlog();
        snapshot.backlogMemoryPoints = backlog.memoryPoints;
        snapshot.backlogMemoryBytes = backlog.memoryBytes;
        snapshot.backlogDiskPoints = backlog.diskPoints;
        snapshot.backlogDiskBytes = backlog.diskBytes;
        // A sum over three queues: a value waiting in all three counts three times.
        snapshot.inputQueueDepth =
            data.realTime.input()->size() + data.historical.input()->size() + data.alarming.input()->size();
    }
    return out;
}

// Asks due() first, so the walk over all counters is skipped between samples. The lock is released
// during the walk; sample() checks the interval again, so two callers with the same time add one
// sample.
void DeviceRegistry::sampleRates(uint64_t now) {
    {
        std::lock_guard<std::mutex> lock(d_->rateMutex);
        if (!d_->rates.due(now)) {
            return;
        }
    }
    Fenlo::DeviceCounterSnapshot totals;
    uint64_t accepted = 0;
    uint64_t delivered = 0;
    {
        std::lock_guard<std::mutex> lock(d_->mapMutex);
        for (const auto& entry : d_->counters) {
            // read() overwrites the counts rather than adding to them, so one snapshot object
            // serves every device and the sums are kept apart.
            entry.second->read(totals);
            accepted += totals.accepted;
            delivered += totals.delivered;
        }
    }
    std::lock_guard<std::mutex> lock(d_->rateMutex);
    d_->rates.sample(now, accepted, delivered);
}

bool DeviceRegistry::lastMinute(uint64_t& accepted, uint64_t& delivered) const {
    std::lock_guard<std::mutex> lock(d_->rateMutex);
    return d_->rates.lastMinute(accepted, delivered);
}

bool DeviceRegistry::hasUnreadPoints(const std::string& id) const {
    std::shared_ptr<ProcessorStorage> storage;
    {
        std::lock_guard<std::mutex> lock(d_->mapMutex);
        auto data = d_->find(id);
        if (!data) {
            return false;
        }
        storage = data->storage;
    }
    // Asked outside mapMutex, as in getPointSource().
    return storage->hasUnread();
}

void DeviceRegistryPriv::markReady(const std::shared_ptr<DeviceData>& data) {
    std::lock_guard<std::mutex> lock(readyMutex);
    // The flag keeps a chain in the list once, however many rounds mark it before
    // takeReadyDevices() runs. Flag and list change together under readyMutex.
    if (!data->ready) {
        data->ready = true;
        ready.push_back(data);
    }
}

std::vector<std::string> DeviceRegistry::takeReadyDevices() {
    std::vector<std::shared_ptr<DeviceRegistryPriv::DeviceData>> taken;
    {
        std::lock_guard<std::mutex> lock(d_->readyMutex);
        // Hands each mark out once. A chain marked after this block is listed again for the next
        // call, so output that arrives while the caller works is not forgotten.
        taken.swap(d_->ready);
        for (const auto& data : taken) {
            data->ready = false;
        }
    }
    std::vector<std::string> ids;
    ids.reserve(taken.size());
    for (const auto& data : taken) {
        ids.push_back(data->device->id);
    }
    // The list is in the order of marking; sorting makes the result independent of which chain was
    // marked first.
    std::sort(ids.begin(), ids.end());
    return ids;
}

uint64_t DeviceRegistry::lookups() const {
    return d_->lookups.load(std::memory_order_relaxed);
}

// Describes a device as JSON. An empty address, empty options and a zero port or delay are left
// out, so a reader has to take a missing field as unset. The entries under "tags" are the device's
// variables, not its DeviceTag objects.
std::string DeviceRegistry::deviceDescription(const Device& device) {
    Json::Value root(Json::objectValue);
    root["id"] = device.id;
    if (!device.ipAddress.empty()) {
        root["ipAddress"] = device.ipAddress;
    }
    if (device.port != 0) {
        root["port"] = device.port;
    }
    if (!device.protocolOptions.empty()) {
        Json::Value options(Json::objectValue);
        for (const auto& option : device.protocolOptions) {
            options[option.first] = option.second;
        }
        root["protocolOptions"] = options;
    }
    if (device.pullDelay != 0) {
        root["pullDelay"] = device.pullDelay;
    }
    Json::Value tags(Json::arrayValue);
    for (const auto& entry : device.variables()) {
        const DeviceVariable& variable = *entry.second;
        if (variable.internalUse) {
            continue;
        }
        Json::Value tag(Json::objectValue);
        tag["id"] = variable.id;
        tag["address"] = variable.address;
        const uint32_t type = variable.type;
        // A type code that fits none of the branches leaves the entry without a type field.
        if (type == PVT_BOOL) {
            tag["type"] = "bool";
        } else if (type == PVT_STR) {
            tag["type"] = "str";
        } else if (type == PVT_FLOAT32 || type == PVT_FLOAT64) {
            tag["type"] = "float";
            tag["width"] = type == PVT_FLOAT32 ? 32 : 64;
        } else if (type >= PVT_INT8 && type <= PVT_UINT64) {
            // Relies on eight consecutive integer codes, signed 8 to 64 bits and then unsigned in
            // the same order: PVT_UINT16 lies 5 past PVT_INT8, and 5 % 4 = 1 picks 16.
            static const int widths[] = {8, 16, 32, 64};
            tag["type"] = "int";
            tag["signed"] = type <= PVT_INT64;
            tag["width"] = widths[(type - PVT_INT8) % 4];
        }
        if (type == PVT_STR && variable.maxStringLength != 0) {
            tag["maxStringLength"] = variable.maxStringLength;
        }
        // The same three settings for every variable; those in the device's DeviceTag objects are
        // not consulted.
        tag["realTimeInterval"] = 5;
        tag["interval"] = 5;
        tag["stableValue"] = false;
        tags.append(tag);
    }
    root["tags"] = tags;
    Json::StreamWriterBuilder builder;
    builder["commentStyle"] = "None";
    builder["indentation"] = "";
    return Json::writeString(builder, root);
}

}  // namespace Lodrin
