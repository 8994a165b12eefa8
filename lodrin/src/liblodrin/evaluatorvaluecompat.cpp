/*
 * Converts between point values, which come in several widths, and evaluator values, which hold
 * integers and floats in 64 bits. Going in, toValue widens the payload and the original width is
 * lost. Going out, toPointValue therefore needs that width as an argument, in the form bitWidth
 * reports it. A 16-bit unsigned point value thus becomes a UINT and returns to its old type when
 * 16 is passed along.
 */
#include "liblodrin/evaluatorvaluecompat.h"

namespace Lodrin {
namespace Evaluator {

// Groups the codes just as toValue does; the two switches have to stay in step, or the announced
// type would differ from that of the converted value.
Type toValueType(uint32_t pointValueType) {
    switch (pointValueType) {
        case PVT_BOOL:
            return Type::BOOL;
        case PVT_STR:
            return Type::STR;
        case PVT_FLOAT32:
        case PVT_FLOAT64:
            return Type::FLOAT;
        case PVT_INT8:
        case PVT_INT16:
        case PVT_INT32:
        case PVT_INT64:
            return Type::INT;
        case PVT_UINT8:
        case PVT_UINT16:
        case PVT_UINT32:
        case PVT_UINT64:
            return Type::UINT;
        default:
            return Type::UNKNOWN;
    }
}

// A width alone does not identify a type, since 32 stands for a float, a signed and an unsigned
// integer; it has to be read together with the evaluator type. BOOL and STR may give 0 because
// toPointValue ignores the width for them.
unsigned bitWidth(uint32_t pointValueType) {
    switch (pointValueType) {
        case PVT_INT8:
        case PVT_UINT8:
            return 8;
        case PVT_INT16:
        case PVT_UINT16:
            return 16;
        case PVT_FLOAT32:
        case PVT_INT32:
        case PVT_UINT32:
            return 32;
        case PVT_FLOAT64:
        case PVT_INT64:
        case PVT_UINT64:
            return 64;
        default:
            return 0;
    }
}

// The casts select the Value constructor: a bare int8_t would convert equally well to bool,
// uint64_t, int64_t and double, and the call would be ambiguous. Widening keeps the number exact,
// with its sign.
Value toValue(const PointValue& v) {
    switch (v.type) {
        case PVT_BOOL:
            return Value(v.payload.b);
        case PVT_STR:
            return Value(v.str);
        case PVT_FLOAT32:
            return Value(static_cast<double>(v.payload.f32));
        case PVT_FLOAT64:
            return Value(v.payload.f64);
        case PVT_INT8:
            return Value(static_cast<int64_t>(v.payload.i8));
        case PVT_INT16:
            return Value(static_cast<int64_t>(v.payload.i16));
        case PVT_INT32:
            return Value(static_cast<int64_t>(v.payload.i32));
        case PVT_INT64:
            return Value(v.payload.i64);
        case PVT_UINT8:
            return Value(static_cast<uint64_t>(v.payload.u8));
        case PVT_UINT16:
            return Value(static_cast<uint64_t>(v.payload.u16));
        case PVT_UINT32:
            return Value(static_cast<uint64_t>(v.payload.u32));
        case PVT_UINT64:
            return Value(v.payload.u64);
        default:
            return Value();
    }
}

PointValue toPointValue(const Value& value, unsigned width, uint16_t id) {
    switch (value.getType()) {
        case Type::BOOL:
            return PointValue(id, value.asBool());
        case Type::STR:
            return PointValue(id, value.asString());
        // The cast fixes both the range and the type of the result. The low bits are kept without
        // an error, so 300 at width 8 becomes 44.
        case Type::UINT: {
            uint64_t u = value.asUInt();
            switch (width) {
                case 8:
                    return PointValue(id, static_cast<uint8_t>(u));
                case 16:
                    return PointValue(id, static_cast<uint16_t>(u));
                case 32:
                    return PointValue(id, static_cast<uint32_t>(u));
                case 64:
                    return PointValue(id, u);
            }
            // A width outside the four leaves the inner switch and ends at the typeless value
            // below.
            break;
        }
        case Type::INT: {
            int64_t i = value.asInt();
            switch (width) {
                case 8:
                    return PointValue(id, static_cast<int8_t>(i));
                case 16:
                    return PointValue(id, static_cast<int16_t>(i));
                case 32:
                    return PointValue(id, static_cast<int32_t>(i));
                case 64:
                    return PointValue(id, i);
            }
            break;
        }
        case Type::FLOAT:
            if (width == 32) {
                // Narrowing rounds to float precision, so a double such as 0.1 does not come back
                // unchanged; one that was widened from a float does.
                return PointValue(id, static_cast<float>(value.asFloat()));
            }
            if (width == 64) {
                return PointValue(id, value.asFloat());
            }
            break;
        default:
            break;
    }
    return PointValue::ofType(id, PVT_UNK);
}

TimedPointValue toPointValue(const Value& value, unsigned width, uint16_t id, uint64_t timestamp) {
    return TimedPointValue(toPointValue(value, width, id), timestamp);
}

}  // namespace Evaluator
}  // namespace Lodrin
