/*
 * Keeps a bounded, in-memory history of tag values and device counters and answers polls with what
 * came after a cursor. record() takes one pass at a time: it expires old samples, appends the new
 * ones and works out device rates. since() turns the stored series into an update, with figures_
 * summing up each device. The time of a pass serves as the cursor, so a reader hands back the one
 * it last received. Both entry points hold mutex_ throughout, and the private helpers rely on
 * that.
 */
#include "liblodrin/livehistory.h"

#include <algorithm>
#include <cmath>

namespace Lodrin {

// Returns false for what cannot be plotted, strings among them. The number may have been written
// even so, as with a NaN, so it counts only when the result is true. 64-bit integers beyond 2^53
// can be rounded.
bool LiveHistory::numberOf(const PointValue& value, double& number) {
    const auto& p = value.payload;
    switch (value.type) {
        case PVT_BOOL:
            number = p.b ? 1 : 0;
            return true;
        // Not-a-number and the infinities have no place on an axis (nor in JSON).
        case PVT_FLOAT32:
            number = p.f32;
            return std::isfinite(number);
        case PVT_FLOAT64:
            number = p.f64;
            return std::isfinite(number);
        case PVT_INT8:
            number = p.i8;
            return true;
        case PVT_INT16:
            number = p.i16;
            return true;
        case PVT_INT32:
            number = p.i32;
            return true;
        case PVT_INT64:
            number = static_cast<double>(p.i64);
            return true;
        case PVT_UINT8:
            number = p.u8;
            return true;
        case PVT_UINT16:
            number = p.u16;
            return true;
        case PVT_UINT32:
            number = p.u32;
            return true;
        case PVT_UINT64:
            number = static_cast<double>(p.u64);
            return true;
        default:
            return false;
    }
}

// The extra one counts both ends of the window: ten intervals allow 11 samples. It also keeps the
// limit at 1 or more, so trimming cannot remove the sample just added.
LiveHistory::LiveHistory(size_t maxTags, size_t maxDevices, uint64_t window)
    : maxTags_(maxTags),
      maxDevices_(maxDevices),
      window_(window),
      maxSamples_(static_cast<size_t>(window / kSampleInterval) + 1) {}

void LiveHistory::record(uint64_t now, const std::vector<TagValue>& tags,
                         const std::vector<DeviceCounts>& devices) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Pass times must rise strictly: the backward scans in since() and figures_ stop at the first
    // sample not after the cursor, and rates divide by the time between passes.
    if (now <= lastPass_) {
        return;
    }
    lastPass_ = now;
    // The times are unsigned, so an early pass would wrap around without this test.
    const uint64_t oldest = now > window_ ? now - window_ : 0;
    // Expiry runs before the new values are stored, so a tag that went silent frees its place for
    // a new one in this same pass. Dropping empty series also lets since() call back() on each of
    // them.
    for (auto it = tags_.begin(); it != tags_.end();) {
        auto& samples = it->second;
        while (!samples.empty() && samples.front().pass <= oldest) {
            samples.pop_front();
        }
        it = samples.empty() ? tags_.erase(it) : std::next(it);
    }
    for (const TagValue& value : tags) {
        TagKey key(value.device, value.tag);
        auto it = tags_.find(key);
        if (it == tags_.end()) {
            // Known tags keep their place; only new ones are refused. Refusals are held by key, so
            // a tag turned away in several passes counts once, and its entry goes when it is
            // admitted.
            if (tags_.size() >= maxTags_) {
                refusedTags_.insert(std::move(key));
                continue;
            }
            refusedTags_.erase(key);
            it = tags_.emplace(std::move(key), std::deque<Stored>()).first;
        }
        auto& samples = it->second;
        // Two times are stored: the pass drives expiry and the cursor, while the value's own time
        // is what the reader gets.
        samples.push_back({now, value.time, value.value});
        if (samples.size() > maxSamples_) {
            samples.pop_front();
        }
    }

    // The map is rebuilt from the devices named in this pass, so whatever stays behind in devices_
    // is dropped at the end.
    std::map<std::string, std::deque<Counts>> kept;
    devicesLeftOut_ = 0;
    for (const DeviceCounts& counts : devices) {
        auto it = devices_.find(counts.device);
        if (it == devices_.end()) {
            // Counts the known devices not yet moved as well as those kept, so a new device cannot
            // displace a known one listed after it. With room for 2 and A and B known, a list of
            // C, A, B leaves C out.
            if (devices_.size() + kept.size() >= maxDevices_) {
                ++devicesLeftOut_;
                continue;
            }
            it = kept.emplace(counts.device, std::deque<Counts>()).first;
        } else {
            // The iterator is pointed at the new map before the old entry goes, hence the erase by
            // name.
            it = kept.emplace(counts.device, std::move(it->second)).first;
            devices_.erase(counts.device);
        }
        recordDevice_(now, counts, it->second);
    }
    // The devices not named are gone with the configuration.
    devices_ = std::move(kept);
}

void LiveHistory::recordDevice_(uint64_t now, const DeviceCounts& counts, std::deque<Counts>& series) {
    Counts next;
    next.pass = now;
    next.accepted = counts.accepted;
    next.delivered = counts.delivered;
    next.backlog = counts.backlog;
    if (!series.empty()) {
        const Counts& last = series.back();
        // Counters restart with a device's chain (a reloaded configuration): no rate across that.
        if (counts.accepted >= last.accepted && counts.delivered >= last.delivered) {
            // Pass times are in milliseconds: 100 accepted, then 150 two seconds later, gives 25
            // per second.
            const double seconds = static_cast<double>(now - last.pass) / 1000.0;
            next.hasRate = true;
            next.acceptedRate = static_cast<double>(counts.accepted - last.accepted) / seconds;
            next.deliveredRate = static_cast<double>(counts.delivered - last.delivered) / seconds;
        }
    }
    series.push_back(next);
    // The size test keeps the newest entry whatever the window, as figures_ reads back() without
    // checking.
    while (series.size() > maxSamples_ || (series.size() > 1 && series.front().pass + window_ <= now)) {
        series.pop_front();
    }
}

Fenlo::LiveDevice LiveHistory::figures_(const std::string& id, const std::deque<Counts>& series,
                                        uint64_t cursor) const {
    Fenlo::LiveDevice device;
    device.id = id;
    const Counts& last = series.back();
    device.backlog = last.backlog;
    // The minute back from the last pass, as far as the counters ran without a restart.
    auto base = series.rbegin();
    // hasRate on a sample vouches for the step to the one before it. If the counters restarted at
    // the second of three passes, base moves from the third to the second and stops there.
    while (std::next(base) != series.rend() && base->hasRate &&
           std::next(base)->pass + kRateWindow >= last.pass) {
        ++base;
    }
    // With a single usable sample there is no span to divide by, and the figures keep their
    // defaults.
    if (base->pass < last.pass) {
        const double seconds = static_cast<double>(last.pass - base->pass) / 1000.0;
        // Cannot wrap: each step walked over had counters that did not fall.
        device.acceptedLastMinute = last.accepted - base->accepted;
        device.deliveredLastMinute = last.delivered - base->delivered;
        // Divides by the span actually covered, so a short history is not understated: 120
        // accepted over 30 seconds is 4 per second.
        device.acceptedPerSecond = static_cast<double>(device.acceptedLastMinute) / seconds;
        device.deliveredPerSecond = static_cast<double>(device.deliveredLastMinute) / seconds;
    }
    // Collects from the newest back to the cursor, then reverses into time order. Samples without
    // a rate, such as a device's first, are left out.
    for (auto it = series.rbegin(); it != series.rend() && it->pass > cursor; ++it) {
        if (it->hasRate) {
            device.samples.push_back({it->pass, it->acceptedRate, it->deliveredRate});
        }
    }
    std::reverse(device.samples.begin(), device.samples.end());
    return device;
}

Fenlo::LiveUpdate LiveHistory::since(uint64_t cursor) const {
    std::lock_guard<std::mutex> lock(mutex_);
    Fenlo::LiveUpdate update;
    // A cursor ahead of the last pass does not fit this history, so the reader gets everything
    // held instead of nothing.
    if (cursor > lastPass_) {
        cursor = 0;
    }
    update.cursor = lastPass_;
    // Devices are sent even without new samples, since their backlog and last-minute figures
    // describe the present state; tags without news are skipped below.
    for (const auto& entry : devices_) {
        update.devices.push_back(figures_(entry.first, entry.second, cursor));
    }
    for (const auto& entry : tags_) {
        const auto& samples = entry.second;
        if (samples.back().pass <= cursor) {
            continue;
        }
        Fenlo::LiveTagSeries series;
        series.device = entry.first.first;
        series.tag = entry.first.second;
        auto it = samples.end();
        // Searches from the end because a regular reader lacks only the last few samples.
        while (it != samples.begin() && std::prev(it)->pass > cursor) {
            --it;
        }
        for (; it != samples.end(); ++it) {
            series.samples.push_back({it->time, it->value});
        }
        update.tags.push_back(std::move(series));
    }
    update.tagsLeftOut = refusedTags_.size();
    update.devicesLeftOut = devicesLeftOut_;
    return update;
}

}  // namespace Lodrin
