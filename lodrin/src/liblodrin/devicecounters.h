#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "loggingcounters.h"

namespace Lodrin {

// One device's running counts, bumped by whichever thread sees the event: relaxed atomics, as
// nothing is ordered by them and the push path counts every value.
class DeviceCounters {
public:
    void accepted(uint64_t count = 1) { accepted_.fetch_add(count, std::memory_order_relaxed); }
    void delivered(uint64_t count) { delivered_.fetch_add(count, std::memory_order_relaxed); }
    void refused(uint64_t count = 1) { refused_.fetch_add(count, std::memory_order_relaxed); }
    void dropped(Fenlo::DropReason reason, uint64_t count) {
        dropped_[static_cast<size_t>(reason)].fetch_add(count, std::memory_order_relaxed);
    }
    // Fills in the counts; the levels are the caller's.
    void read(Fenlo::DeviceCounterSnapshot& out) const;

private:
    // The push connections write this one for every value: a line of its own, away from the others.
    alignas(64) std::atomic<uint64_t> accepted_{0};
    alignas(64) std::atomic<uint64_t> delivered_{0};
    std::atomic<uint64_t> refused_{0};
    std::atomic<uint64_t> dropped_[Fenlo::kDropReasons] = {};
};

using DeviceCountersPtr = std::shared_ptr<DeviceCounters>;

}  // namespace Lodrin
