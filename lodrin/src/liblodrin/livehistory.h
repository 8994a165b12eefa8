#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "liblodrin/pointvalue.h"
#include "livestatus.h"

namespace Lodrin {

// The device page's memory: the last ten minutes of each tag's values and of each device's rates, at
// most one sample per series and pass (the registry samples once a second), for a bounded number of
// tags and devices, so its size does not grow with the configuration. Written by the registry
// thread, read by the web server's; one short lock each.
class LiveHistory {
public:
    // A tag's newest value, when it is newer than the one sampled before.
    struct TagValue {
        std::string device;
        uint16_t tag = 0;
        uint64_t time = 0;
        double value = 0;
    };
    // A device's counters as they stand: values accepted and delivered since it came, points waiting.
    struct DeviceCounts {
        std::string device;
        uint64_t accepted = 0;
        uint64_t delivered = 0;
        uint64_t backlog = 0;
    };

    explicit LiveHistory(size_t maxTags = kMaxTags, size_t maxDevices = kMaxDevices,
                         uint64_t window = kWindow);

    // One pass of the sampler at engine time `now`, later than the pass before; `devices` holds every
    // device there is now, so one missing is gone.
    void record(uint64_t now, const std::vector<TagValue>& tags, const std::vector<DeviceCounts>& devices);
    // What passes after `cursor` added; a cursor from before a restart (above the last pass) counts
    // as none.
    Fenlo::LiveUpdate since(uint64_t cursor) const;

    // The number a plot shows of a value: booleans as 0 and 1; false for texts, unknown types
    // and floats that are not finite.
    static bool numberOf(const PointValue& value, double& number);

    static constexpr uint64_t kWindow = 600000;
    static constexpr uint64_t kRateWindow = 60000;
    static constexpr uint64_t kSampleInterval = 1000;
    // A hundred devices of ten tags each, with room.
    static constexpr size_t kMaxTags = 2000;
    static constexpr size_t kMaxDevices = 250;

private:
    struct Stored {
        uint64_t pass = 0;
        uint64_t time = 0;
        double value = 0;
    };
    struct Counts {
        uint64_t pass = 0;
        uint64_t accepted = 0;
        uint64_t delivered = 0;
        uint64_t backlog = 0;
        bool hasRate = false;  // false for the first pass of a device and after its counters restart
        double acceptedRate = 0;
        double deliveredRate = 0;
    };
    using TagKey = std::pair<std::string, uint16_t>;

    void recordDevice_(uint64_t now, const DeviceCounts& counts, std::deque<Counts>& series);
    Fenlo::LiveDevice figures_(const std::string& id, const std::deque<Counts>& series,
                               uint64_t cursor) const;

    const size_t maxTags_;
    const size_t maxDevices_;
    const uint64_t window_;
    const size_t maxSamples_;
    mutable std::mutex mutex_;
    uint64_t lastPass_ = 0;
    std::map<TagKey, std::deque<Stored>> tags_;
    // Tags refused for lack of room; bounded by the configuration's tags.
    std::set<TagKey> refusedTags_;
    std::map<std::string, std::deque<Counts>> devices_;
    size_t devicesLeftOut_ = 0;
};

}  // namespace Lodrin
