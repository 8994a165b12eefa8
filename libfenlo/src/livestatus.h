#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Fenlo {

// What the device page plots, as the logging engine hands it over. Times are engine milliseconds
// since 1970-01-01 UTC.

struct LiveSample {
    uint64_t time = 0;
    double value = 0;
};

// New values of one tag.
struct LiveTagSeries {
    std::string device;
    uint16_t tag = 0;
    std::vector<LiveSample> samples;
};

// Values per second over one second.
struct LiveRateSample {
    uint64_t time = 0;
    double accepted = 0;
    double delivered = 0;
};

struct LiveDevice {
    std::string id;
    // Values over the last minute (or since the device came, when that is shorter), and per second.
    uint64_t acceptedLastMinute = 0;
    uint64_t deliveredLastMinute = 0;
    double acceptedPerSecond = 0;
    double deliveredPerSecond = 0;
    // Points stored and not yet acknowledged by the logging broker.
    uint64_t backlog = 0;
    std::vector<LiveRateSample> samples;  // new ones only
};

// What changed after a cursor: the caller passes `cursor` back to get only what comes after it.
struct LiveUpdate {
    uint64_t cursor = 0;
    std::vector<LiveDevice> devices;
    std::vector<LiveTagSeries> tags;
    // Tags and devices past the history's caps: counted, not kept.
    size_t tagsLeftOut = 0;
    size_t devicesLeftOut = 0;
};

}  // namespace Fenlo
