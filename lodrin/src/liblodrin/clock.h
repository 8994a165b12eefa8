#pragma once

#include <cstdint>

namespace Lodrin {

// Engine time: milliseconds since 1970-01-01 UTC, taken from the wall clock once at start and carried on
// by the monotonic clock, so it never jumps when the wall clock is set.
class Clock {
public:
    static uint64_t now();

    // Difference between the wall clock and the monotonic clock, fixed at program start.
    static uint64_t offset();
    // The offset for one pair of readings; false when the monotonic reading is not below the wall clock.
    static bool computeOffset(uint64_t unixMilliseconds, uint64_t steadyMilliseconds, uint64_t& offset);

    static uint64_t unixMilliseconds();
    static uint64_t steadyMilliseconds();
};

}  // namespace Lodrin
