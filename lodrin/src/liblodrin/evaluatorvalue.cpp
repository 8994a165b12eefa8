/*
 * Holds the arithmetic and comparison rules of the formula and aggregator values. A comparison
 * settles common same-type pairs directly on the payload and passes the rest to compareValues,
 * which picks an order helper for the pair of types and returns one Order; each operator then
 * tests for a single outcome, so UNORDERED makes it false. The folding operations change the value
 * in place and demand equal types on both sides, while assignDiv may also change the type.
 * Failures are thrown as RuntimeError carrying the source position of the throw.
 */
#include "liblodrin/evaluatorvalue.h"

#include <cmath>
#include <limits>

namespace Lodrin {
namespace Evaluator {

// A macro rather than a function, so that __FILE__ and __LINE__ name the place of the throw and
// not a shared helper.
#define EVALUATOR_THROW(message) throw RuntimeError((message), __FILE__, __LINE__)

RuntimeError::RuntimeError(const std::string& message, const char* file, int line)
    : std::runtime_error(message), file_(file), line_(line) {}

UndefinedVariableError::UndefinedVariableError(const std::string& tokenText, const char* file, int line)
    : RuntimeError("Undefined variable: " + tokenText, file, line) {}

const char* typeName(Type type) {
    switch (type) {
        case Type::UNKNOWN:
            return "unknown";
        case Type::BOOL:
            return "bool";
        case Type::UINT:
            return "uint";
        case Type::INT:
            return "int";
        case Type::FLOAT:
            return "float";
        case Type::STR:
            return "str";
    }
    // Reached for a number outside the enumerators. The switch has no default, so a compiler that
    // warns about unhandled enumerators can point out a newly added type.
    return "invalid";
}

const char* aggregatorArgumentName(AggregatorArgument argument) {
    switch (argument) {
        case AggregatorArgument::MIDPOINT:
            return "midpoint";
        case AggregatorArgument::LOWER:
            return "lower";
        case AggregatorArgument::HIGHER:
            return "higher";
        case AggregatorArgument::NEARER:
            return "nearer";
        case AggregatorArgument::LINEAR:
            return "linear";
        // UNSET lands here together with numbers outside the enumeration.
        default:
            return "unset";
    }
}

namespace Detail {

// Has external linkage, unlike the helpers below, because the divideMagnitude template in the
// header calls it too.
void throwUnsupportedArgument(AggregatorArgument argument, const char* typeName) {
    EVALUATOR_THROW(std::string("AggregatorArgument::") + aggregatorArgumentName(argument) +
                    " is not supported for " + typeName);
}

}  // namespace Detail

namespace {

[[noreturn]] void throwBadCast(Type from, const char* to) {
    EVALUATOR_THROW(std::string("Cannot cast ") + typeName(from) + " to " + to);
}

[[noreturn]] void throwInvalidTypes(Type left, Type right) {
    // The text names "==" whichever comparison failed.
    EVALUATOR_THROW(std::string("Invalid types for operator: ") + typeName(left) + " == " + typeName(right));
}

// UNORDERED is the outcome for a NaN operand. It equals none of the outcomes the operators test
// for, so ==, < and > all come out false.
enum class Order { LESS, EQUAL, GREATER, UNORDERED };

// Decides with < alone, so a NaN would come out as EQUAL; floats have to pass through orderFloat
// first.
template <typename T>
Order orderOf(T a, T b) {
    return a < b ? Order::LESS : (b < a ? Order::GREATER : Order::EQUAL);
}

// Turns the order of (b, a) into that of (a, b), so each mixed pair needs a helper for one operand
// order only. EQUAL and UNORDERED read the same from both sides.
Order mirror(Order order) {
    switch (order) {
        case Order::LESS:
            return Order::GREATER;
        case Order::GREATER:
            return Order::LESS;
        default:
            return order;
    }
}

Order orderUIntInt(uint64_t u, int64_t i) {
    // The sign has to be settled before the cast: -1 cast to uint64_t is 18446744073709551615 and
    // would rank above nearly every unsigned value.
    if (i < 0) {
        return Order::GREATER;
    }
    return orderOf(u, static_cast<uint64_t>(i));
}

// 2^63 and 2^64 are exact doubles, so the range tests below are exact. Inside the range the double is
// split into its integral part (exactly representable in the integer type) and its fraction, which keeps
// integers above 2^53 from being rounded to a neighbouring double before they are compared.
Order orderUIntFloat(uint64_t u, double f) {
    if (std::isnan(f)) {
        return Order::UNORDERED;
    }
    // Negative zero is not below 0.0, so it goes on and equals an unsigned 0.
    if (f < 0.0) {
        return Order::GREATER;
    }
    // Also takes positive infinity. From here up the cast below would be undefined, as the value
    // does not fit uint64_t.
    if (f >= 18446744073709551616.0) {
        return Order::LESS;
    }
    double whole = std::trunc(f);
    uint64_t w = static_cast<uint64_t>(whole);
    // With u = 9007199254740993 (2^53 + 1) and f = 9007199254740992.0, w is 9007199254740992 and
    // the result is GREATER; converting u to double would have made the two equal.
    if (u != w) {
        return u < w ? Order::LESS : Order::GREATER;
    }
    // The integral parts are equal, so a fraction decides: 3 against 3.5 is LESS. As f is not
    // negative here, truncation cannot have moved it upwards.
    return f > whole ? Order::LESS : Order::EQUAL;
}

Order orderIntFloat(int64_t i, double f) {
    if (std::isnan(f)) {
        return Order::UNORDERED;
    }
    // The bounds are asymmetric because -2^63 itself fits int64_t while 2^63 does not; hence <
    // here and >= below. The infinities are caught by these two tests.
    if (f < -9223372036854775808.0) {
        return Order::GREATER;
    }
    if (f >= 9223372036854775808.0) {
        return Order::LESS;
    }
    double whole = std::trunc(f);
    int64_t w = static_cast<int64_t>(whole);
    if (i != w) {
        return i < w ? Order::LESS : Order::GREATER;
    }
    // Truncation goes towards zero, so the fraction can lie on either side. For i = -3 and f =
    // -3.5, whole is -3 and f is below it, which gives GREATER; for i = 3 and f = 3.5 the result
    // is LESS.
    if (f > whole) {
        return Order::LESS;
    }
    return f < whole ? Order::GREATER : Order::EQUAL;
}

Order orderFloat(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) {
        return Order::UNORDERED;
    }
    return orderOf(a, b);
}

bool isNumeric(Type type) {
    return type == Type::UINT || type == Type::INT || type == Type::FLOAT;
}

}  // namespace

bool Value::asBool() const {
    if (type_ != Type::BOOL) {
        throwBadCast(type_, "bool");
    }
    return payload_.b;
}

uint64_t Value::asUInt() const {
    if (type_ != Type::UINT) {
        throwBadCast(type_, "uint");
    }
    return payload_.u;
}

int64_t Value::asInt() const {
    if (type_ != Type::INT) {
        throwBadCast(type_, "int");
    }
    return payload_.i;
}

// The one read that converts. Integers beyond 2^53 may be rounded to a neighbouring double, which
// is why compareValues does not use it to bring an integer and a float to a common type.
double Value::asFloat() const {
    switch (type_) {
        case Type::BOOL:
            return payload_.b ? 1.0 : 0.0;
        case Type::UINT:
            return static_cast<double>(payload_.u);
        case Type::INT:
            return static_cast<double>(payload_.i);
        case Type::FLOAT:
            return payload_.f;
        case Type::UNKNOWN:
            EVALUATOR_THROW("Cannot cast UNKNOWN to float");
        case Type::STR:
            EVALUATOR_THROW("Cannot cast string to float");
    }
    EVALUATOR_THROW("Cannot cast invalid type to float");
}

const std::string& Value::asString() const {
    if (type_ != Type::STR) {
        throwBadCast(type_, "str");
    }
    return str_;
}

namespace {

// Order of two values under the comparison rules; throws for pairs that cannot be compared.
Order compareValues(Type lt, Type rt, const Value& l, const Value& r) {
    // The types are passed separately but must be those of l and r, because the strict reads below
    // throw on a mismatch.
    if (lt == rt) {
        switch (lt) {
            case Type::UNKNOWN:
                return Order::EQUAL;
            case Type::BOOL:
                return orderOf(l.asBool(), r.asBool());
            case Type::UINT:
                return orderOf(l.asUInt(), r.asUInt());
            case Type::INT:
                return orderOf(l.asInt(), r.asInt());
            case Type::FLOAT:
                return orderFloat(l.asFloat(), r.asFloat());
            case Type::STR: {
                int c = l.asString().compare(r.asString());
                return c < 0 ? Order::LESS : (c > 0 ? Order::GREATER : Order::EQUAL);
            }
        }
        // Only a type number outside the enumerators gets past the switch.
        throwInvalidTypes(lt, rt);
    }
    // BOOL is not numeric here although asFloat accepts it: comparing true with the UINT 1 throws
    // instead of giving equality.
    if (!isNumeric(lt) || !isNumeric(rt)) {
        throwInvalidTypes(lt, rt);
    }
    if (lt == Type::UINT && rt == Type::INT) {
        return orderUIntInt(l.asUInt(), r.asInt());
    }
    if (lt == Type::INT && rt == Type::UINT) {
        return mirror(orderUIntInt(r.asUInt(), l.asInt()));
    }
    // Both types are numeric and differ, and the UINT and INT mixes are done, so the other side
    // must be FLOAT in the cases that remain.
    if (lt == Type::UINT) {
        return orderUIntFloat(l.asUInt(), r.asFloat());
    }
    if (lt == Type::INT) {
        return orderIntFloat(l.asInt(), r.asFloat());
    }
    if (rt == Type::UINT) {
        return mirror(orderUIntFloat(r.asUInt(), l.asFloat()));
    }
    return mirror(orderIntFloat(r.asInt(), l.asFloat()));
}

}  // namespace

// UNKNOWN, STR and mixed types take the route through compareValues. The FLOAT shortcut needs no
// NaN test, since the built-in == is already false for a NaN.
bool Value::operator==(const Value& oth) const {
    if (type_ == oth.type_) {
        // Fast paths for the common same-type comparisons of formulas.
        switch (type_) {
            case Type::UINT:
                return payload_.u == oth.payload_.u;
            case Type::INT:
                return payload_.i == oth.payload_.i;
            case Type::BOOL:
                return payload_.b == oth.payload_.b;
            case Type::FLOAT:
                return payload_.f == oth.payload_.f;
            default:
                break;
        }
    }
    return compareValues(type_, oth.type_, *this, oth) == Order::EQUAL;
}

// Shortcuts cover UINT and INT only; BOOL, FLOAT and STR get their order from compareValues, as
// mixed pairs do.
bool Value::operator<(const Value& oth) const {
    if (type_ == Type::UINT && oth.type_ == Type::UINT) {
        return payload_.u < oth.payload_.u;
    }
    if (type_ == Type::INT && oth.type_ == Type::INT) {
        return payload_.i < oth.payload_.i;
    }
    // UNKNOWN with UNKNOWN is EQUAL here, so neither < nor > holds.
    return compareValues(type_, oth.type_, *this, oth) == Order::LESS;
}

bool Value::operator>(const Value& oth) const {
    if (type_ == Type::UINT && oth.type_ == Type::UINT) {
        return payload_.u > oth.payload_.u;
    }
    if (type_ == Type::INT && oth.type_ == Type::INT) {
        return payload_.i > oth.payload_.i;
    }
    return compareValues(type_, oth.type_, *this, oth) == Order::GREATER;
}

namespace {

// Folding does not convert between numeric types: adding an INT to a UINT throws, although the two
// can be compared.
void requireSameType(Type a, Type b) {
    if (a != b) {
        EVALUATOR_THROW("this->type_ == oth.type_ failed");
    }
}

}  // namespace

Value& Value::operator+=(const Value& oth) {
    requireSameType(type_, oth.type_);
    switch (type_) {
        case Type::UNKNOWN:
            EVALUATOR_THROW("Unsupported operand type for +=: UNKNOWN");
        case Type::BOOL:
            // Adding booleans is a logical OR, so the total tells whether at least one of them was
            // true.
            payload_.b = payload_.b || oth.payload_.b;
            break;
        case Type::UINT:
            // Unsigned addition wraps modulo 2^64; an overflow raises no error.
            payload_.u += oth.payload_.u;
            break;
        case Type::INT:
            // Wrap-around through the unsigned representation; signed overflow would be undefined.
            payload_.i = static_cast<int64_t>(static_cast<uint64_t>(payload_.i) +
                                              static_cast<uint64_t>(oth.payload_.i));
            break;
        case Type::FLOAT:
            payload_.f += oth.payload_.f;
            break;
        case Type::STR:
            str_ += oth.str_;
            break;
        default:
            EVALUATOR_THROW("Unsupported operand type for +=: invalid");
    }
    return *this;
}

// Equal values leave the current one in place, and so does a NaN on either side, because the
// comparison is then false. For BOOL false is less than true, so a single false decides the
// minimum.
void Value::assignMin(const Value& oth) {
    requireSameType(type_, oth.type_);
    if (oth < *this) {
        *this = oth;
    }
}

void Value::assignMax(const Value& oth) {
    requireSameType(type_, oth.type_);
    if (*this < oth) {
        *this = oth;
    }
}

// Sizes are counted in bytes, and on a tie the string already held stays, so the first of several
// equally short ones wins.
void Value::assignShortest(const Value& oth) {
    if (type_ != Type::STR) {
        EVALUATOR_THROW("Type::STR == this->type_ failed");
    }
    requireSameType(type_, oth.type_);
    if (oth.str_.size() < str_.size()) {
        str_ = oth.str_;
    }
}

void Value::assignLongest(const Value& oth) {
    if (type_ != Type::STR) {
        EVALUATOR_THROW("Type::STR == this->type_ failed");
    }
    requireSameType(type_, oth.type_);
    if (oth.str_.size() > str_.size()) {
        str_ = oth.str_;
    }
}

void Value::assignDiv(uint64_t count, AggregatorArgument argument) {
    // Checked ahead of the argument and the type, so a count of 0 gives UNKNOWN even for a STR or
    // an unsupported rule.
    if (count == 0) {
        *this = Value();
        return;
    }
    // The result is a FLOAT whatever the type was: UINT 7 over 2 becomes 3.5, and a count of 1
    // still converts. BOOL passes through asFloat as 0 or 1; STR and UNKNOWN throw there.
    if (argument == AggregatorArgument::MIDPOINT) {
        *this = Value(asFloat() / static_cast<double>(count));
        return;
    }
    // Returns before any rounding or type check: a FLOAT of 2.5 stays 2.5 under LOWER, and a STR
    // is left as it is.
    if (count == 1) {
        return;
    }
    switch (type_) {
        case Type::UINT:
            // For 7 over 2, LOWER gives 3 and HIGHER and NEARER give 4. LINEAR throws only when a
            // remainder is left, so 6 over 2 still gives 3.
            payload_.u = Detail::divideMagnitude<uint64_t>(payload_.u, count, false, argument, "uint");
            return;
        // Works on the magnitude and puts the sign back afterwards. For -7 over 2 the quotient is
        // 3 with remainder 1: LOWER raises it to 4 and yields -4, HIGHER keeps 3 and yields -3.
        case Type::INT: {
            bool negative = payload_.i < 0;
            // The magnitude of the most negative value still fits the unsigned type.
            uint64_t magnitude =
                negative ? 0 - static_cast<uint64_t>(payload_.i) : static_cast<uint64_t>(payload_.i);
            uint64_t q = Detail::divideMagnitude<uint64_t>(magnitude, count, negative, argument, "int");
            // The count is at least 2 here, so q is at most 2^62 and fits int64_t with either
            // sign.
            payload_.i = negative ? static_cast<int64_t>(0 - q) : static_cast<int64_t>(q);
            return;
        }
        case Type::FLOAT: {
            double q = payload_.f / static_cast<double>(count);
            // The quotient is kept in a local until the rule is accepted, so a throw leaves the
            // value unchanged. LINEAR throws here even when the division is exact.
            switch (argument) {
                case AggregatorArgument::LOWER:
                    q = std::floor(q);
                    break;
                case AggregatorArgument::HIGHER:
                    q = std::ceil(q);
                    break;
                case AggregatorArgument::NEARER:
                    // Rounds halves away from zero, like NEARER for integers.
                    q = std::round(q);
                    break;
                case AggregatorArgument::LINEAR:
                    Detail::throwUnsupportedArgument(argument, "float");
                // UNSET keeps the fraction of a FLOAT, whereas for integers it rounds as NEARER
                // does.
                default:
                    break;
            }
            payload_.f = q;
            return;
        }
        case Type::UNKNOWN:
            EVALUATOR_THROW("Unsupported operand type for assign_div: UNKNOWN");
        case Type::BOOL:
            EVALUATOR_THROW("Unsupported operand type for assign_div: BOOL");
        case Type::STR:
            EVALUATOR_THROW("Unsupported operand type for assign_div: STR");
    }
    EVALUATOR_THROW("Cannot divide invalid type");
}

}  // namespace Evaluator
}  // namespace Lodrin
