/*
 * Pins down how a single typed value compares, casts, copies, adds and divides, up to the limits
 * of 64-bit integers and the precision of doubles. Tables list inputs next to expected outcomes,
 * and a trace names the row that fails. Errors are compared as full text, with an empty string
 * standing for success. Numbers of different types can be compared with each other, but adding and
 * keeping a minimum or maximum demand the same type on both sides.
 */
#include "liblodrin/evaluatorvalue.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "evaluatortestvalues.h"

using Lodrin::Evaluator::AggregatorArgument;
using Lodrin::Evaluator::RuntimeError;
using Lodrin::Evaluator::Type;
using Lodrin::Evaluator::Value;

using namespace EvaluatorTest;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
// These bounds are 2^64 - 1, -2^63 and 2^63 - 1. The first and the last round up to the next power
// of two when turned into a double, which is what several rows below rely on.
const uint64_t kUMax = std::numeric_limits<uint64_t>::max();
const int64_t kIMin = std::numeric_limits<int64_t>::min();
const int64_t kIMax = std::numeric_limits<int64_t>::max();

// At most one of the three flags is set. All three are false when a NaN takes part, as it has no
// order with anything.
struct ComparisonCase {
    const char* name;
    Value left;
    Value right;
    bool eq;
    bool lt;
    bool gt;
};

}  // namespace

TEST(EvaluatorValue, ComparesEveryComparablePairByItsMathematicalValue) {
    // Rows near the limits fail if a side is simply converted. kUMax as a double becomes 2^64 and
    // would equal the float it has to stay below, and 2^53 + 1 would round down to 2^53. A
    // negative int turned into a uint would land above 0 instead of below it. Strings compare by
    // unsigned bytes: 0xff as a signed char would be -1 and sort before "a".
    const std::vector<ComparisonCase> cases = {
        {"unknown with unknown", Value(), Value(), true, false, false},
        {"false below true", B(false), B(true), false, true, false},
        {"true equals true", B(true), B(true), true, false, false},
        {"strings bytewise", S("ab"), S("b"), false, true, false},
        {"strings prefix below", S("a"), S("ab"), false, true, false},
        {"strings high bytes above", S("\xff"), S("a"), false, false, true},
        {"equal strings", S("x"), S("x"), true, false, false},
        {"uint with uint", U(5), U(7), false, true, false},
        {"int with int", I(-1), I(2), false, true, false},
        {"negative int below every uint", U(0), I(-5), false, false, true},
        {"negative int below every uint, mirrored", I(-5), U(0), false, true, false},
        {"uint equals int", U(5), I(5), true, false, false},
        {"uint above int range", U(uint64_t(1) << 63), I(kIMax), false, false, true},
        {"int max below big uint", I(kIMax), U(kUMax), false, true, false},
        {"uint below fraction", U(1), F(1.5), false, true, false},
        {"float above uint", F(1.5), U(1), false, false, true},
        {"uint equals float", U(3), F(3.0), true, false, false},
        {"negative float below every uint", F(-0.5), U(0), false, true, false},
        {"float above uint range", F(1e20), U(kUMax), false, false, true},
        {"uint max below 2^64", U(kUMax), F(18446744073709551616.0), false, true, false},
        {"uint beyond double precision", U((uint64_t(1) << 53) + 1), F(9007199254740992.0), false, false,
         true},
        {"int beyond double precision", I(-(int64_t(1) << 53) - 1), F(-9007199254740992.0), false, true,
         false},
        {"int min equals -2^63", I(kIMin), F(-9223372036854775808.0), true, false, false},
        {"float below int range", F(-1e19), I(kIMin), false, true, false},
        {"float above int range", F(9223372036854775808.0), I(kIMax), false, false, true},
        {"negative int below negative fraction", I(-2), F(-1.5), false, true, false},
        {"negative int above negative fraction", I(-1), F(-1.5), false, false, true},
        {"float with float", F(0.25), F(0.5), false, true, false},
        {"signed zeros equal", F(0.0), F(-0.0), true, false, false},
        {"nan with nan", F(kNaN), F(kNaN), false, false, false},
        {"nan with uint", F(kNaN), U(1), false, false, false},
        {"int with nan", I(1), F(kNaN), false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.left == c.right, c.eq);
        // For NaN this expects true, as != is the exact opposite of ==.
        EXPECT_EQ(c.left != c.right, !c.eq);
        EXPECT_EQ(c.left < c.right, c.lt);
        EXPECT_EQ(c.left > c.right, c.gt);
        // Built from equality and less-than, not from "not greater": with NaN nothing is greater,
        // and yet <= has to be false.
        EXPECT_EQ(c.left <= c.right, c.eq || c.lt);
        EXPECT_EQ(c.left >= c.right, c.eq || c.gt);
    }
}

TEST(EvaluatorValue, RefusesToCompareUnrelatedTypesNamingEqualityForEveryOperator) {
    struct Case {
        Value left;
        Value right;
        const char* message;
    };
    // The left type is named first. A bool does not count as a number here: true against 1 is
    // refused although a bool can be cast to a float. An empty string is still a str and does not
    // match an unknown value.
    const std::vector<Case> cases = {
        {S("1"), U(1), "Invalid types for operator: str == uint"},
        {B(true), U(1), "Invalid types for operator: bool == uint"},
        {I(0), B(false), "Invalid types for operator: int == bool"},
        {Value(), F(0), "Invalid types for operator: unknown == float"},
        {S(""), Value(), "Invalid types for operator: str == unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(errorOf([&] { (void)(c.left == c.right); }), c.message);
        // The expected text still says "==" for the ordering operators, so one message per row
        // serves them all. The cast to void marks the result as unused on purpose.
        EXPECT_EQ(errorOf([&] { (void)(c.left < c.right); }), c.message);
        EXPECT_EQ(errorOf([&] { (void)(c.left > c.right); }), c.message);
        EXPECT_EQ(errorOf([&] { (void)(c.left >= c.right); }), c.message);
    }
}

TEST(EvaluatorValue, CastsOnlyToItsOwnTypeExceptToFloat) {
    // Each text field holds the message expected from the cast of that name, or "" where the cast
    // must succeed.
    struct Case {
        Value value;
        const char* asBool;
        const char* asUInt;
        const char* asInt;
        const char* asFloat;
        const char* asString;
    };
    // The float column has its own spelling, "UNKNOWN" and "string" where the other casts say
    // "unknown" and "str". An int does not cast to uint or back, whatever its value, so U(3) is
    // refused as int.
    const std::vector<Case> cases = {
        {Value(), "Cannot cast unknown to bool", "Cannot cast unknown to uint", "Cannot cast unknown to int",
         "Cannot cast UNKNOWN to float", "Cannot cast unknown to str"},
        {B(true), "", "Cannot cast bool to uint", "Cannot cast bool to int", "", "Cannot cast bool to str"},
        {U(3), "Cannot cast uint to bool", "", "Cannot cast uint to int", "", "Cannot cast uint to str"},
        {I(-3), "Cannot cast int to bool", "Cannot cast int to uint", "", "", "Cannot cast int to str"},
        {F(2.5), "Cannot cast float to bool", "Cannot cast float to uint", "Cannot cast float to int", "",
         "Cannot cast float to str"},
        {S("x"), "Cannot cast str to bool", "Cannot cast str to uint", "Cannot cast str to int",
         "Cannot cast string to float", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Lodrin::Evaluator::typeName(c.value.getType()));
        EXPECT_EQ(errorOf([&] { c.value.asBool(); }), c.asBool);
        EXPECT_EQ(errorOf([&] { c.value.asUInt(); }), c.asUInt);
        EXPECT_EQ(errorOf([&] { c.value.asInt(); }), c.asInt);
        EXPECT_EQ(errorOf([&] { c.value.asFloat(); }), c.asFloat);
        EXPECT_EQ(errorOf([&] { c.value.asString(); }), c.asString);
    }
    EXPECT_TRUE(B(true).asBool());
    EXPECT_EQ(U(3).asUInt(), 3u);
    EXPECT_EQ(I(-3).asInt(), -3);
    EXPECT_EQ(S("x").asString(), "x");
    // A bool casts to 1.0 or 0.0, which is also what lets a midpoint be taken of bools further
    // down.
    EXPECT_EQ(B(true).asFloat(), 1.0);
    EXPECT_EQ(B(false).asFloat(), 0.0);
    EXPECT_EQ(U(3).asFloat(), 3.0);
    EXPECT_EQ(I(-3).asFloat(), -3.0);
}

TEST(EvaluatorValue, StringLiteralConstructorMakesAString) {
    // A character pointer converts to bool by a standard conversion, which C++ prefers over
    // building a std::string. Without a constructor of its own, a literal could end up as a bool
    // value.
    EXPECT_EQ(Value("abc").getType(), Type::STR);
    EXPECT_EQ(Value().getType(), Type::UNKNOWN);
}

TEST(EvaluatorValue, CopiesAndMovesTypePayloadAndStringWhateverTheTargetHeld) {
    // The first string is too long for the usual in-object buffer, so copying and moving it
    // involves heap memory. The others cover an empty text, a short one, plain payloads and no
    // payload.
    const std::vector<Value> values = {
        S("a string longer than the short-string buffer"), U(7), S(""), S("s"), B(true), Value()};
    // Runs over all 36 ordered pairs, among them a string over a number, a number over a string
    // and a type over itself.
    for (const Value& from : values) {
        for (const Value& to : values) {
            Value copied(from);
            EXPECT_EQ(copied.getType(), from.getType());
            Value assigned(to);
            // The copy has to be taken before the move below, which may leave the source without
            // its contents.
            assigned = copied;
            Value moveAssigned(to);
            moveAssigned = std::move(copied);
            // Pointers let the loop look at the two targets themselves and not at further copies
            // of them.
            for (const Value* v : {&assigned, &moveAssigned}) {
                EXPECT_EQ(v->getType(), from.getType());
                if (from.getType() == Type::STR) {
                    EXPECT_EQ(v->asString(), from.asString());
                } else if (from.getType() != Type::UNKNOWN) {
                    EXPECT_TRUE(*v == from);
                }
            }
        }
    }
    // A number copied over a string reads as the number and leaves no text behind.
    Value v = S("text");
    v = U(3);
    v = Value(std::string());
    EXPECT_EQ(v.asString(), "");
}

TEST(EvaluatorValue, AddsByTypeWithWrapAroundAndRefusesMixedTypes) {
    Value u = U(kUMax);
    // 2^64 - 1 plus 2 is 2^64 + 1, which wraps to 1.
    u += U(2);
    EXPECT_EQ(u.asUInt(), 1u);
    Value i = I(kIMax);
    // The largest int plus 1 has to wrap to the smallest. Overflow of a plain signed addition is
    // undefined in C++, so this result needs an addition with defined wrap-around, such as one on
    // unsigned values.
    i += I(1);
    EXPECT_EQ(i.asInt(), kIMin);
    Value f = F(1.25);
    f += F(0.5);
    EXPECT_EQ(f.asFloat(), 1.75);
    Value s = S("ab");
    s += S("cd");
    EXPECT_EQ(s.asString(), "abcd");
    Value b = B(false);
    // Adding bools works as a logical or: once true, the value stays true when false is added.
    b += B(true);
    EXPECT_TRUE(b.asBool());
    b += B(false);
    EXPECT_TRUE(b.asBool());

    // The message quotes the failed condition, member names included, so renaming the member would
    // change this text.
    EXPECT_EQ(errorOf([] {
                  Value v = U(1);
                  v += I(1);
              }),
              "this->type_ == oth.type_ failed");
    // Two unknown values have equal types and pass the first check, so a different message tells
    // that the type cannot be added at all.
    EXPECT_EQ(errorOf([] {
                  Value v;
                  v += Value();
              }),
              "Unsupported operand type for +=: UNKNOWN");
}

TEST(EvaluatorValue, KeepsMinimumAndMaximumOfEqualTypes) {
    Value v = I(3);
    // One value is carried through all four steps: 3 drops to -2, ignores 5, rises to 7 and
    // ignores 1.
    v.assignMin(I(-2));
    EXPECT_EQ(v.asInt(), -2);
    v.assignMin(I(5));
    EXPECT_EQ(v.asInt(), -2);
    v.assignMax(I(7));
    EXPECT_EQ(v.asInt(), 7);
    v.assignMax(I(1));
    EXPECT_EQ(v.asInt(), 7);
    Value s = S("b");
    s.assignMin(S("a"));
    EXPECT_EQ(s.asString(), "a");
    // 1 and 0.5 can be compared with <, but taking the minimum could change the type of the value,
    // and mixed types are refused.
    EXPECT_EQ(errorOf([] { U(1).assignMin(F(0.5)); }), "this->type_ == oth.type_ failed");
    EXPECT_EQ(errorOf([] { U(1).assignMax(I(2)); }), "this->type_ == oth.type_ failed");
}

TEST(EvaluatorValue, KeepsShortestAndLongestStringsWithTiesKeepingTheFirst) {
    Value v = S("ab");
    v.assignShortest(S("cd"));
    // Only a strictly shorter string replaces the current one.
    EXPECT_EQ(v.asString(), "ab");
    v.assignShortest(S("e"));
    EXPECT_EQ(v.asString(), "e");
    Value w = S("ab");
    w.assignLongest(S("xy"));
    EXPECT_EQ(w.asString(), "ab");
    w.assignLongest(S("xyz"));
    EXPECT_EQ(w.asString(), "xyz");
    EXPECT_EQ(errorOf([] { U(1).assignShortest(U(2)); }), "Type::STR == this->type_ failed");
    // The check for a string comes before the check for equal types, so a uint target reports the
    // former even when the argument is a string. With a string target and a uint argument the
    // second check is the one that fails.
    EXPECT_EQ(errorOf([] { U(1).assignLongest(S("a")); }), "Type::STR == this->type_ failed");
    EXPECT_EQ(errorOf([] { S("a").assignLongest(U(2)); }), "this->type_ == oth.type_ failed");
}

namespace {

// A row may leave out the last field, which then stays "" and means that the division must
// succeed.
struct DivCase {
    const char* name;
    Value value;
    uint64_t count;
    AggregatorArgument argument;
    Value expected;          // ignored when error is set
    const char* error = "";  // expected message
};

}  // namespace

// The rows fix the order of the special cases. A count of 0 gives an unknown value, not an error.
// A count of 1 keeps the value before argument and type are looked at, so LINEAR and strings pass.
// MIDPOINT casts to float first, so a bool gives 1 / 4 = 0.25 and a string fails with the cast
// message, not with the one for unsupported types.
TEST(EvaluatorValue, DividesByCountWithEachRoundingArgument) {
    using A = AggregatorArgument;
    // In the row without overflow, 2^63 + 5 over 2^64 - 1 has quotient 0 and a remainder above
    // half, so it rounds to 1. Testing for half by doubling the remainder would wrap 2^64 + 10 to
    // 10 and give 0. Integer division in C++ cuts towards zero, so LOWER needs a step down for
    // negative values: -3 / 2 is -1.5 and must give -2, while HIGHER gives -1.
    const std::vector<DivCase> cases = {
        {"count 0 gives unknown", U(7), 0, A::UNSET, Value()},
        {"count 1 keeps", U(7), 1, A::LINEAR, U(7)},
        {"count 1 keeps strings", S("a"), 1, A::UNSET, S("a")},
        {"midpoint makes float", U(7), 2, A::MIDPOINT, F(3.5)},
        {"midpoint of bool", B(true), 4, A::MIDPOINT, F(0.25)},
        {"uint exact", U(9), 3, A::LINEAR, U(3)},
        {"uint unset half up", U(3), 2, A::UNSET, U(2)},
        {"uint unset below half", U(4), 3, A::UNSET, U(1)},
        {"uint nearer above half", U(5), 3, A::NEARER, U(2)},
        {"uint lower", U(5), 3, A::LOWER, U(1)},
        {"uint higher", U(4), 3, A::HIGHER, U(2)},
        {"uint nearer without overflow", U((uint64_t(1) << 63) + 5), kUMax, A::NEARER, U(1)},
        {"uint max half", U(kUMax), 2, A::UNSET, U(uint64_t(1) << 63)},
        {"uint linear", U(5), 3, A::LINEAR, Value(), "AggregatorArgument::linear is not supported for uint"},
        {"int unset half away from zero", I(-3), 2, A::UNSET, I(-2)},
        {"int nearer positive", I(3), 2, A::NEARER, I(2)},
        {"int nearer below half", I(-4), 3, A::NEARER, I(-1)},
        {"int lower negative", I(-3), 2, A::LOWER, I(-2)},
        {"int lower positive", I(3), 2, A::LOWER, I(1)},
        {"int higher negative", I(-3), 2, A::HIGHER, I(-1)},
        {"int higher positive", I(3), 2, A::HIGHER, I(2)},
        {"int minimum", I(kIMin), 2, A::UNSET, I(kIMin / 2)},
        {"int minimum by 3", I(kIMin), 3, A::LOWER, I(-3074457345618258603)},
        {"int linear", I(-3), 2, A::LINEAR, Value(), "AggregatorArgument::linear is not supported for int"},
        {"float unset exact", F(3.0), 2, A::UNSET, F(1.5)},
        {"float lower", F(-3.0), 2, A::LOWER, F(-2.0)},
        {"float higher", F(3.0), 2, A::HIGHER, F(2.0)},
        {"float nearer half away", F(-3.0), 2, A::NEARER, F(-2.0)},
        {"float linear", F(4.0), 2, A::LINEAR, Value(),
         "AggregatorArgument::linear is not supported for float"},
        {"unknown", Value(), 2, A::UNSET, Value(), "Unsupported operand type for assign_div: UNKNOWN"},
        {"bool", B(true), 2, A::UNSET, Value(), "Unsupported operand type for assign_div: BOOL"},
        {"str", S("a"), 2, A::UNSET, Value(), "Unsupported operand type for assign_div: STR"},
        {"str midpoint", S("a"), 2, A::MIDPOINT, Value(), "Cannot cast string to float"},
    };
    // For floats, UNSET keeps the exact quotient and the other rounding arguments give whole
    // numbers. LINEAR is refused for a float even when 4 / 2 comes out even, whereas the uint 9 /
    // 3 passes because nothing is left to round.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The division changes the value in place, so it works on a copy of the constant row.
        Value v = c.value;
        std::string error = errorOf([&] { v.assignDiv(c.count, c.argument); });
        EXPECT_EQ(error, c.error);
        // After an expected error the content of the value is left unchecked.
        if (*c.error == '\0') {
            ASSERT_EQ(v.getType(), c.expected.getType());
            EXPECT_TRUE(v == c.expected);
        }
    }
}

TEST(EvaluatorValue, NamesArgumentsAndPrintsUnknownOnesAsUnset) {
    EXPECT_STREQ(Lodrin::Evaluator::aggregatorArgumentName(AggregatorArgument::NEARER), "nearer");
    // An argument outside the known ones still has to give a printable name, so the lookup needs a
    // fallback.
    EXPECT_STREQ(Lodrin::Evaluator::aggregatorArgumentName(static_cast<AggregatorArgument>(42)), "unset");
    EXPECT_STREQ(Lodrin::Evaluator::typeName(Type::FLOAT), "float");
}

TEST(EvaluatorValue, ErrorsCarryTheirSourcePosition) {
    try {
        Value().asBool();
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        // Only part of the file name is searched for, as the path before it depends on the build.
        // The line is just required to be positive, so that edits to the source do not break the
        // test.
        EXPECT_NE(std::string(e.file()).find("evaluatorvalue"), std::string::npos);
        EXPECT_GT(e.line(), 0);
    }
}
