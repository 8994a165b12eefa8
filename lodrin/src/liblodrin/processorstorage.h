#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "liblodrin/device.h"
#include "liblodrin/message.h"
#include "liblodrin/processorbase.h"

namespace Lodrin {

class ProcessorStoragePriv;

// The end of a device chain: encodes the historical points into CRC-protected records on pages of
// about 1 MiB and hands the oldest unread ones to the transmission side, marking them read. Pages
// live in memory (at most two per device) or, with persistent storage on, are mirrored into page
// files "<device>.<index>" in the storage directory, which are found, checked and recovered at start.
class ProcessorStorage {
public:
    // Hands out the oldest unread points of one page; what it fetches counts as transmitted.
    class PointSource {
    public:
        virtual ~PointSource() = default;
        // Appends points until the message holds the source's maximum or the page has no unread ones.
        virtual void fetch(Message& message) = 0;
        // The page is full and everything on it was read.
        virtual bool atEnd() = 0;
    };

    ProcessorStorage(DevicePtr device, std::shared_ptr<PointQueue> input, std::string directory,
                     std::string separator, uint32_t pageSize, uint64_t flushInterval = kFlushInterval);
    ~ProcessorStorage();
    ProcessorStorage(const ProcessorStorage&) = delete;
    ProcessorStorage& operator=(const ProcessorStorage&) = delete;

    // The storage thread: one maintenance pass every 10 ms.
    void start();
    void stop();
    // Stores every queued point; neither argument is looked at.
    void process(uint64_t now, bool enabled);
    // A source over the oldest page with unread points, or empty.
    std::shared_ptr<PointSource> getPointSource(uint64_t maxPoints);
    // One maintenance pass at engine time now: flushes pages to their files, loads and removes pages.
    void maintain(uint64_t now);

    // Process-wide mode, read when a storage is created: false keeps pages in memory only.
    static void setPersistentStorage(bool persistent);
    static bool persistentStorage();

    static constexpr uint32_t kPageSize = 1048576;
    static constexpr uint64_t kFlushInterval = 180000;
    static constexpr uint64_t kMaintenanceInterval = 10;

private:
    std::unique_ptr<ProcessorStoragePriv> d_;
};

}  // namespace Lodrin
