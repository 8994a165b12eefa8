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
        if (!enabled) {
            if (chattr) {
                Fenlo::LogChattr("ProcessorRealTime: RT disabled, dropped");
            }
            continue;
        }
        const uint64_t slot = roundUp(value.timestamp, kSlot);
        flushBefore_(slot);
        if (!current_) {
            startPoint_(slot);
        }
        putValue_(value);
    }
    if (now != 0) {
        flushBefore_(now);
    }
    drops_.poll();
    if (chattr) {
        Fenlo::LogChattr("ProcessorRealTime: Buffer empty");
    }
}

}  // namespace Lodrin
