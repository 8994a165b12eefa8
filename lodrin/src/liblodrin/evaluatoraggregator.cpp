/*
 * Folds a stream of values into one. Each add() updates a running value and a count, and for avg
 * over integers also a 128-bit sum; result() then either hands out the running value or divides
 * the sum by the count. The first value added fixes the type that result() works with. The static
 * helpers stand apart from this state and serve to pick a method and check it against a type.
 */
#include "liblodrin/evaluatoraggregator.h"

namespace Lodrin {
namespace Evaluator {

namespace {

using Wide = WideUInt;

// Two's complement view of a signed 64-bit value in 128 bits.
Wide widen(int64_t i) {
    // For negative i, ~i is |i| - 1 without overflow, even for INT64_MIN. With i = -5 it is 4, and
    // all ones minus 4 is 2^128 - 5, which is -5 in two's complement.
    return i < 0 ? ~Wide(0) - Wide(~static_cast<uint64_t>(i)) : Wide(static_cast<uint64_t>(i));
}

// The top bit is a reliable sign for sums of INT values: fewer than 2^64 of them, each at most
// 2^63 in magnitude, stay below 2^127.
bool isNegative(Wide w) {
    return (w >> 127) != 0;
}

}  // namespace

const char* aggregatorMethodName(AggregatorMethod method) {
    switch (method) {
        case AggregatorMethod::FIRST:
            return "first";
        case AggregatorMethod::LAST:
            return "last";
        case AggregatorMethod::ANY:
            return "any";
        case AggregatorMethod::MIN:
            return "min";
        case AggregatorMethod::MAX:
            return "max";
        case AggregatorMethod::SHORTEST:
            return "shortest";
        case AggregatorMethod::LONGEST:
            return "longest";
        case AggregatorMethod::AVG:
            return "avg";
        default:
            return "";
    }
}

Aggregator::Aggregator(AggregatorMethod method, AggregatorArgument argument)
    : method_(method), argument_(argument) {}

bool Aggregator::accepts(AggregatorMethod method, Type type) {
    switch (type) {
        case Type::BOOL:
        case Type::UINT:
        case Type::INT:
        case Type::FLOAT:
        case Type::STR:
            break;
        default:
            return false;
    }
    switch (method) {
        case AggregatorMethod::SHORTEST:
        case AggregatorMethod::LONGEST:
            return type == Type::STR;
        case AggregatorMethod::AVG:
            return type == Type::UINT || type == Type::INT || type == Type::FLOAT;
        case AggregatorMethod::FIRST:
        case AggregatorMethod::LAST:
        case AggregatorMethod::ANY:
        case AggregatorMethod::MIN:
        case AggregatorMethod::MAX:
            return true;
        default:
            return false;
    }
}

AggregatorMethod Aggregator::parseMethod(const std::string& name) {
    // Relies on the enum values from FIRST to AVG being contiguous; a method numbered outside that
    // range would not be found by name.
    for (int m = static_cast<int>(AggregatorMethod::FIRST); m <= static_cast<int>(AggregatorMethod::AVG);
         ++m) {
        if (name == aggregatorMethodName(static_cast<AggregatorMethod>(m))) {
            return static_cast<AggregatorMethod>(m);
        }
    }
    return AggregatorMethod::UNKNOWN;
}

void Aggregator::add(const Value& value) {
    if (count_ == 0) {
        value_ = value;
    } else {
        switch (method_) {
            case AggregatorMethod::LAST:
                value_ = value;
                break;
            case AggregatorMethod::MIN:
                value_.assignMin(value);
                break;
            case AggregatorMethod::MAX:
                value_.assignMax(value);
                break;
            case AggregatorMethod::SHORTEST:
                value_.assignShortest(value);
                break;
            case AggregatorMethod::LONGEST:
                value_.assignLongest(value);
                break;
            case AggregatorMethod::AVG:
                value_ += value;
                break;
            default:
                // first and any keep what they have
                break;
        }
    }
    // Runs after the switch, so if += throws above, neither the sum nor the count has changed.
    if (method_ == AggregatorMethod::AVG) {
        if (value.getType() == Type::UINT) {
            wideSum_ += value.asUInt();
        } else if (value.getType() == Type::INT) {
            wideSum_ += widen(value.asInt());
        }
    }
    ++count_;
}

Value Aggregator::result() const {
    if (method_ == AggregatorMethod::UNKNOWN) {
        throw std::runtime_error("Cannot aggregate with UNKNOWN method");
    }
    if (method_ != AggregatorMethod::AVG) {
        return value_;
    }
    Type type = value_.getType();
    bool integral = type == Type::UINT || type == Type::INT;
    if (integral && count_ != 0 && argument_ == AggregatorArgument::MIDPOINT) {
        // From the exact sum too: the wrapped 64-bit one would give a mean far off.
        bool negative = type == Type::INT && isNegative(wideSum_);
        // Subtracting from zero modulo 2^128 gives the magnitude. For -3 and -4 the sum is 2^128 -
        // 7, the magnitude 7, and the result -(7 / 2.0) = -3.5.
        double magnitude = static_cast<double>(negative ? Wide(0) - wideSum_ : wideSum_);
        return Value((negative ? -magnitude : magnitude) / static_cast<double>(count_));
    }
    // Floats have no wide sum, and a single integer cannot have wrapped, so both divide the
    // running value itself.
    if (!integral || count_ <= 1 || argument_ == AggregatorArgument::MIDPOINT) {
        Value v = value_;
        v.assignDiv(count_, argument_);
        return v;
    }
    // Same rounding as assignDiv, on the exact sum. The mean lies between the smallest and the largest
    // value, so it fits the value's type again.
    if (type == Type::UINT) {
        Wide q = Detail::divideMagnitude<Wide>(wideSum_, count_, false, argument_, "uint");
        return Value(static_cast<uint64_t>(q));
    }
    bool negative = isNegative(wideSum_);
    Wide magnitude = negative ? Wide(0) - wideSum_ : wideSum_;
    Wide q = Detail::divideMagnitude<Wide>(magnitude, count_, negative, argument_, "int");
    uint64_t low = static_cast<uint64_t>(q);
    // The negation is done unsigned because a mean of INT64_MIN has magnitude 2^63, which int64_t
    // cannot hold as a positive number.
    return Value(negative ? static_cast<int64_t>(0 - low) : static_cast<int64_t>(low));
}

}  // namespace Evaluator
}  // namespace Lodrin
