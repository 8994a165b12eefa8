#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Fenlo {

// Why the logging engine let values go, or the points and alarm transitions made of them: one reason
// per kind of drop notice it writes.
enum class DropReason : uint8_t {
    FULL_QUEUE,     // a queue at its length limit dropped its oldest entry
    HOURLY_LIMIT,   // a change tag had logged its values for the hour
    QUOTA,          // the page files reached their quota or the free-space floor
    MEMORY_LIMIT,   // memory mode kept no more pages
    UNWRITABLE,     // points that could reach neither a page file nor a page
    UNPUBLISHABLE,  // the broker library refused a message for good
};
constexpr size_t kDropReasons = 6;

// The name monitoring uses for the reason: "full_queue", "hourly_limit", ...
const char* DropReasonName(DropReason reason);

// One device's counters as read at one moment. The counters only grow while the agent runs (and
// the device stays configured); the backlog and the queue depth are levels.
struct DeviceCounterSnapshot {
    std::string device;
    // Values put into the device's input queues.
    uint64_t accepted = 0;
    // Values in historical points the broker acknowledged.
    uint64_t delivered = 0;
    // Pushed values not taken: malformed, too long, or for no tag of the device.
    uint64_t refused = 0;
    // By DropReason, what the drop notices count: values, points or alarm transitions.
    std::array<uint64_t, kDropReasons> dropped{};
    // Unread points, and their bytes, in pages held in memory and in page files.
    uint64_t backlogMemoryPoints = 0;
    uint64_t backlogMemoryBytes = 0;
    uint64_t backlogDiskPoints = 0;
    uint64_t backlogDiskBytes = 0;
    // Values waiting in the device's input queues.
    uint64_t inputQueueDepth = 0;

    uint64_t droppedTotal() const {
        uint64_t sum = 0;
        for (uint64_t count : dropped) {
            sum += count;
        }
        return sum;
    }
};

// Times in seconds by bucket, as a histogram: counts[i] fell at or below bounds[i] (and above the bound
// before); the last count is beyond the last bound.
struct TimeHistogram {
    std::vector<double> bounds;
    std::vector<uint64_t> counts;
    double sum = 0;
};

// The logging engine as a whole: its devices, pull applications, push connections and how long the
// broker takes to acknowledge.
struct LoggingEngineCounters {
    std::vector<DeviceCounterSnapshot> devices;
    uint64_t pullAppsRunning = 0;
    // Pull applications started again after they exited by themselves, since the agent started.
    uint64_t pullAppRestarts = 0;
    // Push connections open: from 127.0.0.1, from elsewhere, and of either that have selected a device.
    uint64_t pushLocal = 0;
    uint64_t pushNetwork = 0;
    uint64_t pushSelected = 0;
    // From a historical or alarm publish to the broker's acknowledgement.
    TimeHistogram publishAcknowledgement;
};

}  // namespace Fenlo
