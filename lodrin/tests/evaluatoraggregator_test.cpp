/*
 * Checks how an aggregator folds a run of typed values into one result, from averages whose sums
 * exceed 64 bits to the table of types that a method takes. Most cases go through a helper that
 * builds an aggregator, adds the values in list order and asks for the result, so the order of a
 * list matters. Tests that look at the count or at a refused step drive the aggregator by hand.
 */
#include "liblodrin/evaluatoraggregator.h"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "evaluatortestvalues.h"

using namespace Lodrin::Evaluator;

using namespace EvaluatorTest;

namespace {

// No state passes from one case to the next. An empty list skips add() and shows what result()
// gives for no input.
Value aggregate(AggregatorMethod method, const std::vector<Value>& values,
                AggregatorArgument argument = AggregatorArgument::UNSET) {
    Aggregator a(method, argument);
    for (const Value& v : values) {
        a.add(v);
    }
    return a.result();
}

}  // namespace

TEST(EvaluatorAggregator, AveragesEveryNumericTypeWithItsRounding) {
    struct Case {
        const char* name;
        std::vector<Value> values;
        AggregatorArgument argument;
        Value expected;
    };
    using A = AggregatorArgument;
    const uint64_t uMax = std::numeric_limits<uint64_t>::max();
    const int64_t iMin = std::numeric_limits<int64_t>::min();
    const int64_t iMax = std::numeric_limits<int64_t>::max();
    // Some rows need a sum wider than 64 bits. Three values of uMax, uMax and uMax - 2 average to
    // uMax - 2/3, which rounds to uMax - 1; a wrapped sum would give a far smaller number. The
    // midpoint of two uMax is 2^64 because a double cannot hold 2^64 - 1. For int, -5 and 2
    // average to -1.5, and NEARER moves the half away from zero to -2.
    const std::vector<Case> cases = {
        {"uint rounds half up", {U(1), U(2)}, A::UNSET, U(2)},
        {"uint below half", {U(1), U(1), U(2)}, A::UNSET, U(1)},
        {"uint lower", {U(1), U(2)}, A::LOWER, U(1)},
        {"uint higher", {U(1), U(1), U(2)}, A::HIGHER, U(2)},
        {"uint nearer", {U(1), U(2), U(2)}, A::NEARER, U(2)},
        {"uint midpoint", {U(1), U(2)}, A::MIDPOINT, F(1.5)},
        {"uint midpoint beyond 64 bits", {U(uMax), U(uMax)}, A::MIDPOINT, F(18446744073709551616.0)},
        {"int midpoint", {I(-1), I(-2)}, A::MIDPOINT, F(-1.5)},
        {"int midpoint below 64 bits", {I(iMin), I(iMin)}, A::MIDPOINT, F(-9223372036854775808.0)},
        {"single int midpoint", {I(-3)}, A::MIDPOINT, F(-3.0)},
        {"int rounds half away from zero", {I(-1), I(-2)}, A::UNSET, I(-2)},
        {"int positive half", {I(1), I(2)}, A::UNSET, I(2)},
        {"int lower", {I(-1), I(-2)}, A::LOWER, I(-2)},
        {"int higher", {I(-1), I(-2)}, A::HIGHER, I(-1)},
        {"int mixed signs", {I(-5), I(2)}, A::NEARER, I(-2)},
        {"float exact", {F(1), F(2)}, A::UNSET, F(1.5)},
        {"float lower", {F(1), F(2)}, A::LOWER, F(1)},
        {"float higher", {F(1), F(2)}, A::HIGHER, F(2)},
        {"float nearer", {F(-1), F(-2)}, A::NEARER, F(-2)},
        {"single value", {I(-7)}, A::LINEAR, I(-7)},
        {"uint sums beyond 64 bits", {U(uMax), U(uMax), U(uMax - 2)}, A::UNSET, U(uMax - 1)},
        {"int sums below 64 bits", {I(iMin), I(iMin), I(iMin + 1)}, A::LOWER, I(iMin)},
        {"int sums above 64 bits", {I(iMax), I(iMax), I(iMax - 1)}, A::HIGHER, I(iMax)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value v = aggregate(AggregatorMethod::AVG, c.values, c.argument);
        // A uint 2 equals an int 2, so equality alone would miss a result of the wrong type.
        ASSERT_EQ(v.getType(), c.expected.getType());
        EXPECT_TRUE(v == c.expected);
    }
    EXPECT_EQ(aggregate(AggregatorMethod::AVG, {}).getType(), Type::UNKNOWN);
}

TEST(EvaluatorAggregator, RefusesTheLinearArgumentForAveragesThatDoNotDivideEvenly) {
    try {
        // The sum 3 leaves a remainder when divided by 2, and LINEAR has no rule for it. A single
        // value passes with LINEAR in the table above.
        aggregate(AggregatorMethod::AVG, {U(1), U(2)}, AggregatorArgument::LINEAR);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "AggregatorArgument::linear is not supported for uint");
    }
}

TEST(EvaluatorAggregator, FoldsByMethod) {
    const std::vector<Value> ints = {I(3), I(-1), I(8), I(2)};
    EXPECT_EQ(aggregate(AggregatorMethod::FIRST, ints).asInt(), 3);
    // ANY is held to the first value, so picking another one fails here.
    EXPECT_EQ(aggregate(AggregatorMethod::ANY, ints).asInt(), 3);
    EXPECT_EQ(aggregate(AggregatorMethod::LAST, ints).asInt(), 2);
    EXPECT_EQ(aggregate(AggregatorMethod::MIN, ints).asInt(), -1);
    EXPECT_EQ(aggregate(AggregatorMethod::MAX, ints).asInt(), 8);
    EXPECT_EQ(aggregate(AggregatorMethod::SHORTEST, {Value("ab"), Value("cd"), Value("e")}).asString(), "e");
    EXPECT_EQ(aggregate(AggregatorMethod::SHORTEST, {Value("ab"), Value("cd")}).asString(), "ab");
    // "abc" and "xyz" tie at three characters, and the earlier one stays.
    EXPECT_EQ(aggregate(AggregatorMethod::LONGEST, {Value("ab"), Value("abc"), Value("xyz")}).asString(),
              "abc");
    EXPECT_EQ(aggregate(AggregatorMethod::MAX, {Value(false), Value(true), Value(false)}).asBool(), true);
    EXPECT_EQ(aggregate(AggregatorMethod::LAST, {}).getType(), Type::UNKNOWN);
}

TEST(EvaluatorAggregator, CountsValuesAndStaysUnchangedWhenATypeDoesNotMatch) {
    Aggregator a(AggregatorMethod::AVG, AggregatorArgument::UNSET);
    a.add(U(4));
    a.add(U(6));
    // The refused int must leave both sum and count alone. If the count rose before the throw, the
    // result would be 10 / 3, rounded to 3, and not 5.
    EXPECT_THROW(a.add(I(100)), RuntimeError);
    EXPECT_EQ(a.count(), 2u);
    EXPECT_EQ(a.result().asUInt(), 5u);
}

TEST(EvaluatorAggregator, RefusesToAggregateWithoutMethod) {
    Aggregator a(AggregatorMethod::UNKNOWN, AggregatorArgument::UNSET);
    // The value is taken even without a method. The refusal comes from result(), so only that call
    // stands inside the try block.
    a.add(U(1));
    try {
        a.result();
        FAIL() << "no error";
    } catch (const RuntimeError&) {
        // Handlers are tried in order, so the evaluator's own error type lands here and fails the
        // test.
        FAIL() << "not a plain runtime error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot aggregate with UNKNOWN method");
    }
}

TEST(EvaluatorAggregator, AcceptsTypesByMethod) {
    // Columns: UNKNOWN, BOOL, UINT, INT, FLOAT, STR.
    struct Row {
        AggregatorMethod method;
        std::vector<bool> accepts;
    };
    const std::vector<Row> rows = {
        {AggregatorMethod::UNKNOWN, {false, false, false, false, false, false}},
        {AggregatorMethod::FIRST, {false, true, true, true, true, true}},
        {AggregatorMethod::LAST, {false, true, true, true, true, true}},
        {AggregatorMethod::ANY, {false, true, true, true, true, true}},
        {AggregatorMethod::MIN, {false, true, true, true, true, true}},
        {AggregatorMethod::MAX, {false, true, true, true, true, true}},
        {AggregatorMethod::SHORTEST, {false, false, false, false, false, true}},
        {AggregatorMethod::LONGEST, {false, false, false, false, false, true}},
        {AggregatorMethod::AVG, {false, false, true, true, true, false}},
    };
    for (const auto& row : rows) {
        // Column t stands for the type with enum value t, so the columns must follow the order of
        // Type. A further type needs another column and a higher bound.
        for (int t = 0; t < 6; ++t) {
            SCOPED_TRACE(std::string(aggregatorMethodName(row.method)) + " " +
                         typeName(static_cast<Type>(t)));
            EXPECT_EQ(Aggregator::accepts(row.method, static_cast<Type>(t)), row.accepts[t]);
        }
    }
}

TEST(EvaluatorAggregator, ParsesMethodNames) {
    EXPECT_EQ(Aggregator::parseMethod("first"), AggregatorMethod::FIRST);
    EXPECT_EQ(Aggregator::parseMethod("longest"), AggregatorMethod::LONGEST);
    EXPECT_EQ(Aggregator::parseMethod("avg"), AggregatorMethod::AVG);
    // Names match by exact case, and unknown text gives UNKNOWN instead of an error, so the caller
    // has to check for it.
    EXPECT_EQ(Aggregator::parseMethod("Avg"), AggregatorMethod::UNKNOWN);
    EXPECT_EQ(Aggregator::parseMethod(""), AggregatorMethod::UNKNOWN);
    EXPECT_EQ(Aggregator::parseMethod("median"), AggregatorMethod::UNKNOWN);
}
