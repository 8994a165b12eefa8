#pragma once

#include <cstdint>

#include "liblodrin/evaluatorvalue.h"
#include "liblodrin/pointvalue.h"

namespace Lodrin {
namespace Evaluator {

// The evaluator type that holds values of a point value type; UNKNOWN for codes without payload.
Type toValueType(uint32_t pointValueType);
// Bits of a point value type's payload (32 for float32, 64 for float64, the number in the name for the
// integers); 0 for the other types.
unsigned bitWidth(uint32_t pointValueType);

// bool -> BOOL, str -> STR, float -> FLOAT, signed -> INT, unsigned -> UINT; UNKNOWN for values without type.
Value toValue(const PointValue& pointValue);

// The point value of a given width (8, 16, 32, 64; 32 or 64 for FLOAT) and ID; integers are truncated
// to the width. UNKNOWN, and a width the type does not come in, give a value of that ID without type.
PointValue toPointValue(const Value& value, unsigned width, uint16_t id);
TimedPointValue toPointValue(const Value& value, unsigned width, uint16_t id, uint64_t timestamp);

}  // namespace Evaluator
}  // namespace Lodrin
