#include "liblodrin/clock.h"

#include <chrono>

namespace Lodrin {

namespace {

uint64_t startupOffset() {
    uint64_t offset = 0;
    // With a wall clock set before the monotonic clock's origin the unsigned difference wraps, and
    // now() wraps back to the same wall-clock based time, so the value is still usable.
    Clock::computeOffset(Clock::unixMilliseconds(), Clock::steadyMilliseconds(), offset);
    return offset;
}

// Fixes the offset while the program starts rather than at the first reading.
[[maybe_unused]] const uint64_t kOffsetAtStart = Clock::offset();

}  // namespace

uint64_t Clock::unixMilliseconds() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

uint64_t Clock::steadyMilliseconds() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool Clock::computeOffset(uint64_t unixMilliseconds, uint64_t steadyMilliseconds, uint64_t& offset) {
    offset = unixMilliseconds - steadyMilliseconds;
    return steadyMilliseconds < unixMilliseconds;
}

uint64_t Clock::offset() {
    static const uint64_t offset = startupOffset();
    return offset;
}

uint64_t Clock::now() {
    return steadyMilliseconds() + offset();
}

}  // namespace Lodrin
