#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "liblodrin/evaluatorvalue.h"

namespace Lodrin {

// One change of an alarm's state, as sent to the logging broker.
struct AlarmStateTransition {
    enum Type : int32_t { TYPE_UNK = 0, TYPE_OCC = 1, TYPE_RTN = 2 };

    std::string alarm;            // alarm ID
    std::string occurrence;       // empty when there is none
    uint64_t time = 0;            // engine milliseconds
    uint32_t rateLimitDelay = 0;  // milliseconds, 0 = not rate limited
    int32_t type = TYPE_UNK;
    // The values the alarm's formula saw, by variable ID.
    std::map<uint16_t, Evaluator::Value> context;
};

using AlarmStateTransitionPtr = std::shared_ptr<AlarmStateTransition>;

// "unk", "occ", "rtn"; "unk" for anything else.
const char* alarmStateTransitionTypeName(int32_t type);

}  // namespace Lodrin
