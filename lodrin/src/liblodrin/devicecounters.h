#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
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

// Totals of values accepted and delivered, sampled about once a second, and what they grew by over
// the last minute (over the time since the first sample while that is shorter). Not thread-safe.
class RateWindow {
public:
    static constexpr uint64_t kSampleInterval = 1000;
    static constexpr uint64_t kWindow = 60000;

    // Milliseconds of any steady clock; a sample within kSampleInterval of the last is skipped.
    void sample(uint64_t now, uint64_t accepted, uint64_t delivered);
    // Whether a sample at now would be kept: the counters need reading only then.
    bool due(uint64_t now) const { return samples_.empty() || now >= samples_.back().time + kSampleInterval; }
    // False before the second sample.
    bool lastMinute(uint64_t& accepted, uint64_t& delivered) const;

private:
    struct Sample {
        uint64_t time;
        uint64_t accepted;
        uint64_t delivered;
    };
    std::deque<Sample> samples_;
};

// Durations by fixed buckets, from a few milliseconds to a minute, counted without a lock.
class TimeBuckets {
public:
    static constexpr double kBounds[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
    static constexpr size_t kBuckets = sizeof(kBounds) / sizeof(kBounds[0]) + 1;

    void observe(uint64_t microseconds);
    Fenlo::TimeHistogram read() const;

private:
    std::atomic<uint64_t> counts_[kBuckets] = {};
    std::atomic<uint64_t> sumMicroseconds_{0};
};

}  // namespace Lodrin
