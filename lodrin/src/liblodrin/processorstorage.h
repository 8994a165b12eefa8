#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "liblodrin/device.h"
#include "liblodrin/devicecounters.h"
#include "liblodrin/message.h"
#include "liblodrin/processorbase.h"

namespace Lodrin {

class ProcessorStoragePriv;
class StoragePool;

// The end of a device chain: encodes the historical points into CRC-protected records on pages of
// about 1 MiB and hands the oldest unread ones to the transmission side, which marks them read once
// the broker has them. Pages live in memory (small ones, within a budget per device, so memory follows
// what is unread) or, with persistent storage on, are written through into page files
// "<device>.<index>" in the storage directory every round, synced every flush interval and on stop,
// and found, checked and recovered at start.
class ProcessorStorage {
public:
    // Hands out the oldest unread points of one page.
    class PointSource {
    public:
        virtual ~PointSource() = default;
        // Appends points until the message holds the source's maximum or the page has no unread ones,
        // and marks them read at once.
        virtual void fetch(Message& message) = 0;
        // The page is full and everything on it was read.
        virtual bool atEnd() = 0;
        // As fetch, but the points stay unread until acknowledge: a message lost on its way, or a
        // crash before its acknowledgement, leaves them to be handed out again.
        virtual void take(Message& message) = 0;
        // Marks everything taken through this source read, in memory and in the page file.
        virtual void acknowledge() = 0;
    };

    // A flush interval of 0 takes the process-wide one (setFlushInterval); without a pool the passes
    // run on the process's shared one.
    ProcessorStorage(DevicePtr device, std::shared_ptr<PointQueue> input, std::string directory,
                     std::string separator, uint32_t pageSize, uint64_t flushInterval = 0,
                     std::shared_ptr<StoragePool> pool = nullptr);
    ~ProcessorStorage();
    ProcessorStorage(const ProcessorStorage&) = delete;
    ProcessorStorage& operator=(const ProcessorStorage&) = delete;

    // Maintenance on the pool: a pass when points were stored, a page was read to its end or is wanted
    // by the reader, a sync is due, and every 10 ms only while page files fail to be written.
    void start();
    // Ends the passes; in persistent mode writes out and syncs everything first.
    void stop();
    // Stores every queued point; neither argument is looked at.
    void process(uint64_t now, bool enabled);
    // A source over the oldest page with unread points, or empty.
    std::shared_ptr<PointSource> getPointSource(uint64_t maxPoints);
    // Whether points wait to be stored or to be acknowledged; a page not in memory counts as unread.
    bool hasUnread();
    // One maintenance pass at engine time now: flushes pages to their files, loads and removes pages.
    void maintain(uint64_t now);
    // Bytes of page buffers held in memory, pages read to their end and waiting to be freed included.
    uint64_t memoryInUse();
    // Points dropped at the quota, the memory limit or for want of room are counted into the
    // device's counters as well as said; set before start.
    void countDropsInto(DeviceCountersPtr counters);
    // Unread points and their bytes in pages held in memory and in page files (a persistent page
    // held in memory counts in both). A page file not read since the start counts by its bytes only.
    struct Backlog {
        uint64_t memoryPoints = 0;
        uint64_t memoryBytes = 0;
        uint64_t diskPoints = 0;
        uint64_t diskBytes = 0;
    };
    Backlog backlog();

    // Process-wide mode, read when a storage is created: false keeps pages in memory only.
    static void setPersistentStorage(bool persistent);
    static bool persistentStorage();
    // Process-wide settings, read when a storage is created: the sync cadence in milliseconds, the
    // most bytes one device's page files take (0: no limit) and the free bytes the file system
    // keeps (0: none; kFreeSpaceFloorAuto: the smaller of kFreeSpaceFloor and a tenth of the file
    // system, so a small data partition still holds a backlog). At either limit the oldest unread
    // pages are dropped.
    static void setFlushInterval(uint64_t milliseconds);
    static uint64_t flushInterval();
    static void setDiskLimits(uint64_t quota, uint64_t freeFloor);
    // Process-wide, read when a storage is created: the most bytes of pages one device keeps in memory
    // mode. Past it the oldest pages are dropped with their unread points.
    static void setMemoryBudget(uint64_t bytes);
    static uint64_t memoryBudget();
    // Reads the settings "storage_flush_interval" (seconds), "storage_quota", "storage_free_floor",
    // "storage_memory" (MiB) and "storage_threads" (the shared pool's threads, 0: by the cores) through
    // get; an absent one keeps its default, a malformed one is logged and ignored.
    // Process-wide: how long after the last acknowledged read a full memory holds new points back
    // (and, through the queues before it, the pushing clients) rather than drop the oldest page.
    static void setHoldLimit(uint64_t milliseconds);
    static void applySettings(const std::function<std::string(const std::string&)>& get);
    // Persistent mode: says at notice how much of the directory's file system the quota and the floor
    // leave for the page files of devices devices, and at err when that is less than a page each.
    // Says nothing when the text is the one said last.
    static void describeDiskRoom(const std::string& directory, size_t devices);

    static constexpr uint32_t kPageSize = 1048576;
    static constexpr uint64_t kFlushInterval = 180000;
    static constexpr uint64_t kMaintenanceInterval = 10;
    static constexpr uint64_t kDiskQuota = 256ull << 20;
    static constexpr uint64_t kFreeSpaceFloor = 64ull << 20;
    static constexpr uint64_t kFreeSpaceFloorAuto = UINT64_MAX;
    // Memory mode: pages of 16 KiB, so a page read to its end is freed soon and a device with nothing
    // unread holds at most one; a point too large for one gets a page of its own size.
    static constexpr uint32_t kMemoryPageSize = 16384;
    // Two pages of 1 MiB, what memory mode kept before its pages became small: an outage of some
    // minutes at a hundred points a second, and 200 MiB for 100 devices at the very worst.
    static constexpr uint64_t kMemoryBudget = 2ull << 20;
    static constexpr uint64_t kHoldLimit = 10000;

private:
    std::unique_ptr<ProcessorStoragePriv> d_;
};

}  // namespace Lodrin
