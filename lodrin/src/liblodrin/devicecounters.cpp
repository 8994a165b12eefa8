/*
 * Turns counts bumped by many threads into plain numbers for reporting. Loads are relaxed and made
 * one by one, so a snapshot may mix slightly different moments. RateWindow subtracts its oldest
 * kept totals from its newest, and TimeBuckets files durations under upper bounds.
 */
#include "liblodrin/devicecounters.h"

#include <iterator>

namespace Lodrin {

void DeviceCounters::read(Fenlo::DeviceCounterSnapshot& out) const {
    out.accepted = accepted_.load(std::memory_order_relaxed);
    out.delivered = delivered_.load(std::memory_order_relaxed);
    out.refused = refused_.load(std::memory_order_relaxed);
    for (size_t i = 0; i < Fenlo::kDropReasons; ++i) {
        out.dropped[i] = dropped_[i].load(std::memory_order_relaxed);
    }
}

void RateWindow::sample(uint64_t now, uint64_t accepted, uint64_t delivered) {
    if (!samples_.empty() && now < samples_.back().time + kSampleInterval) {
        return;
    }
    samples_.push_back({now, accepted, delivered});
    // The newest sample a minute old or older stays as the base.
    while (samples_.size() > 2 && samples_[1].time + kWindow <= now) {
        // At now = 61000, with samples at 0, 1000 and 2000, the first goes and the base is exactly
        // 60 s old.
        samples_.pop_front();
    }
}

bool RateWindow::lastMinute(uint64_t& accepted, uint64_t& delivered) const {
    if (samples_.size() < 2) {
        return false;
    }
    const Sample& base = samples_.front();
    const Sample& last = samples_.back();
    // Counters of devices no longer configured go with them: a total may shrink.
    accepted = last.accepted > base.accepted ? last.accepted - base.accepted : 0;
    delivered = last.delivered > base.delivered ? last.delivered - base.delivered : 0;
    return true;
}

void TimeBuckets::observe(uint64_t microseconds) {
    const double seconds = static_cast<double>(microseconds) / 1e6;
    size_t bucket = 0;
    // Bounds are inclusive: 5000 microseconds stay in bucket 0, 5001 go to bucket 1. Anything
    // above 60 s ends in the last bucket, which has no bound.
    while (bucket + 1 < kBuckets && seconds > kBounds[bucket]) {
        ++bucket;
    }
    counts_[bucket].fetch_add(1, std::memory_order_relaxed);
    sumMicroseconds_.fetch_add(microseconds, std::memory_order_relaxed);
}

Fenlo::TimeHistogram TimeBuckets::read() const {
    Fenlo::TimeHistogram out;
    out.bounds.assign(std::begin(kBounds), std::end(kBounds));
    for (const auto& count : counts_) {
        // One count more than there are bounds, each for its own bucket, not cumulative.
        out.counts.push_back(count.load(std::memory_order_relaxed));
    }
    out.sum = static_cast<double>(sumMicroseconds_.load(std::memory_order_relaxed)) / 1e6;
    return out;
}

}  // namespace Lodrin
