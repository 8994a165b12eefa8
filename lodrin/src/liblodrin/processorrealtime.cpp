/*
 * Each call empties the input queue into one open point, current_, which outlives the call until a
 * later slot or the given time flushes it.
 */
#include "liblodrin/processorrealtime.h"

#include "logger.h"

namespace Lodrin {

void ProcessorRealTime::process(uint64_t now, bool enabled) {
    const bool chattr = Fenlo::IsLogLevelEnabled(9);
    TimedPointValue value;
    while (input_->pop(value)) {
        if (chattr) {
            Fenlo::LogChattr("ProcessorRealTime: Popped value for variable #" + std::to_string(value.id) +
                             ": " + value.toText() + " @" + std::to_string(value.timestamp));
        }
        // Checked after the pop, so values arriving while disabled are discarded rather than left
        // queued.
        if (!enabled) {
            if (chattr) {
                Fenlo::LogChattr("ProcessorRealTime: RT disabled, dropped");
            }
            continue;
        }
        // A value of the current point's slot needs no division to say so.
        const uint64_t t = value.timestamp;
        // With current_ at 1000, times 501 to 1000 match; 500 is a full kSlot away and gets
        // rounded.
        const uint64_t slot = current_ && t <= current_->time && current_->time - t < kSlot
                                  ? current_->time
                                  : roundUp(t, kSlot);
        flushBefore_(slot);
        if (!current_) {
            startPoint_(slot);
        }
        putValue_(value);
    }
    // Zero skips the flush by time.
    if (now != 0) {
        flushBefore_(now);
    }
    drops_.poll();
    if (chattr) {
        Fenlo::LogChattr("ProcessorRealTime: Buffer empty");
    }
}

}  // namespace Lodrin
