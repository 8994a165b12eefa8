#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace Lodrin {
namespace Evaluator {

// Formula, cast and folding failures; the callers log what() and decide whether to go on.
class RuntimeError : public std::runtime_error {
public:
    RuntimeError(const std::string& message, const char* file, int line);
    const char* file() const { return file_; }
    int line() const { return line_; }

private:
    const char* file_;
    int line_;
};

// A formula referred to a variable that has no value yet; callers that wait for all values catch it first.
class UndefinedVariableError : public RuntimeError {
public:
    UndefinedVariableError(const std::string& tokenText, const char* file, int line);
};

enum class Type : int { UNKNOWN = 0, BOOL = 1, UINT = 2, INT = 3, FLOAT = 4, STR = 5 };

// "unknown", "bool", "uint", "int", "float", "str"; "invalid" for anything else.
const char* typeName(Type type);

// Rounding rule of divide-by-count.
enum class AggregatorArgument : int {
    UNSET = 0,
    MIDPOINT = 1,
    LOWER = 2,
    HIGHER = 3,
    NEARER = 4,
    LINEAR = 5
};

// "unset", "midpoint", "lower", "higher", "nearer", "linear"; values out of range print as "unset".
const char* aggregatorArgumentName(AggregatorArgument argument);

class Value {
public:
    Value() { payload_.u = 0; }
    explicit Value(bool b) : type_(Type::BOOL) {
        payload_.u = 0;
        payload_.b = b;
    }
    explicit Value(uint64_t u) : type_(Type::UINT) { payload_.u = u; }
    explicit Value(int64_t i) : type_(Type::INT) { payload_.i = i; }
    explicit Value(double f) : type_(Type::FLOAT) { payload_.f = f; }
    explicit Value(std::string s) : type_(Type::STR), str_(std::move(s)) { payload_.u = 0; }
    // Without it a string literal would silently become a BOOL.
    explicit Value(const char* s) : Value(std::string(s)) {}
    // Copies and moves leave the string alone when both are empty, as for all but STR values: a
    // value is copied into formulas' slots and aggregators for every value the engine takes.
    Value(const Value& oth) : type_(oth.type_), payload_(oth.payload_) {
        if (!oth.str_.empty()) {
            str_ = oth.str_;
        }
    }
    Value(Value&&) = default;
    Value& operator=(const Value& oth) {
        type_ = oth.type_;
        payload_ = oth.payload_;
        if (!oth.str_.empty() || !str_.empty()) {
            str_ = oth.str_;
        }
        return *this;
    }
    Value& operator=(Value&& oth) noexcept {
        type_ = oth.type_;
        payload_ = oth.payload_;
        if (!oth.str_.empty() || !str_.empty()) {
            str_ = std::move(oth.str_);
        }
        return *this;
    }

    Type getType() const { return type_; }

    // Unchecked payload reads for the compiled formula's fast paths; the caller has checked the type.
    bool rawBool() const { return payload_.b; }
    uint64_t rawUInt() const { return payload_.u; }
    int64_t rawInt() const { return payload_.i; }
    double rawFloat() const { return payload_.f; }

    // Strict: only the value's own type; asFloat also takes BOOL, UINT and INT.
    bool asBool() const;
    uint64_t asUInt() const;
    int64_t asInt() const;
    double asFloat() const;
    const std::string& asString() const;

    // UNKNOWN with UNKNOWN, BOOL with BOOL, STR with STR and any mix of UINT, INT and FLOAT compare by
    // their mathematical values; other pairs throw; anything with a NaN is false.
    bool operator==(const Value& oth) const;
    bool operator!=(const Value& oth) const { return !(*this == oth); }
    bool operator<(const Value& oth) const;
    bool operator>(const Value& oth) const;
    bool operator<=(const Value& oth) const { return *this == oth || *this < oth; }
    bool operator>=(const Value& oth) const { return *this == oth || *this > oth; }

    // Folding operations of the aggregator.
    Value& operator+=(const Value& oth);
    void assignMin(const Value& oth);
    void assignMax(const Value& oth);
    void assignShortest(const Value& oth);
    void assignLongest(const Value& oth);
    // Divides by a count with the given rounding rule; a count of 0 makes the value UNKNOWN.
    void assignDiv(uint64_t count, AggregatorArgument argument);

private:
    Type type_ = Type::UNKNOWN;
    union {
        bool b;
        uint64_t u;
        int64_t i;
        double f;
    } payload_;
    std::string str_;
};

namespace Detail {

[[noreturn]] void throwUnsupportedArgument(AggregatorArgument argument, const char* typeName);

// Divides the magnitude of an integer by a count. With negative set the magnitude belongs to a negative
// number, so LOWER (towards minus infinity) moves away from zero and HIGHER towards it. UNSET and NEARER
// round half away from zero. MIDPOINT is the caller's business. Used for 64-bit values and for the
// aggregator's 128-bit sums.
template <typename U>
U divideMagnitude(U magnitude, U divisor, bool negative, AggregatorArgument argument, const char* typeName) {
    U quotient = magnitude / divisor;
    U remainder = magnitude % divisor;
    if (remainder == 0) {
        return quotient;
    }
    switch (argument) {
        case AggregatorArgument::LOWER:
            return negative ? quotient + 1 : quotient;
        case AggregatorArgument::HIGHER:
            return negative ? quotient : quotient + 1;
        case AggregatorArgument::LINEAR:
            throwUnsupportedArgument(argument, typeName);
        default:
            // 2r >= h, written so that 2r cannot overflow
            return remainder >= divisor - remainder ? quotient + 1 : quotient;
    }
}

}  // namespace Detail

}  // namespace Evaluator
}  // namespace Lodrin
