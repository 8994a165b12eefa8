/*
 * Checks the conversions between stored point values and evaluator values in both directions.
 * Going to the evaluator, widths are dropped: signed integers become 64-bit signed values,
 * unsigned ones 64-bit unsigned, and both float sizes one float type. Coming back, the bit width
 * passed by the caller picks the concrete type again, so toPointValue needs the variable's
 * bitWidth to undo toValue. The last test joins the three functions into a round trip.
 */
#include "liblodrin/evaluatorvaluecompat.h"

#include <vector>

#include <gtest/gtest.h>

using namespace Lodrin;
using namespace Lodrin::Evaluator;

TEST(EvaluatorValueCompat, ConvertsPointValuesToValuesOfTheirKind) {
    struct Case {
        PointValue point;
        Value expected;
    };
    const std::vector<Case> cases = {
        {PointValue(1, true), Value(true)},
        {PointValue(1, "ab"), Value("ab")},
        {PointValue(1, 1.5f), Value(1.5)},
        {PointValue(1, -2.25), Value(-2.25)},
        {PointValue(1, int8_t(-128)), Value(int64_t(-128))},
        {PointValue(1, int16_t(-300)), Value(int64_t(-300))},
        {PointValue(1, int32_t(-70000)), Value(int64_t(-70000))},
        {PointValue(1, int64_t(-5000000000)), Value(int64_t(-5000000000))},
        {PointValue(1, uint8_t(255)), Value(uint64_t(255))},
        {PointValue(1, uint16_t(65535)), Value(uint64_t(65535))},
        {PointValue(1, uint32_t(4000000000u)), Value(uint64_t(4000000000u))},
        {PointValue(1, uint64_t(18446744073709551615u)), Value(uint64_t(18446744073709551615u))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point.toText());
        Value v = toValue(c.point);
        // The type is checked apart from the value, and first: 255 from a uint8 has to become an
        // unsigned value, not just something equal to 255.
        ASSERT_EQ(v.getType(), c.expected.getType());
        EXPECT_TRUE(v == c.expected);
        EXPECT_EQ(v.getType(), toValueType(c.point.type));
    }
    EXPECT_EQ(toValue(PointValue()).getType(), Type::UNKNOWN);
}

TEST(EvaluatorValueCompat, ConvertsValuesToPointValuesOfTheVariableWidth) {
    struct Case {
        Value value;
        unsigned width;
        PointValue expected;
    };
    // Integers keep their low bits when the width is too small: 258 - 256 = 2 in 8 bits, 70000 -
    // 65536 = 4464 in 16 bits, -129 + 256 = 127 in signed 8 bits. Bool and text take width 0.
    const std::vector<Case> cases = {
        {Value(true), 0, PointValue(9, true)},
        {Value("xy"), 0, PointValue(9, "xy")},
        {Value(uint64_t(258)), 8, PointValue(9, uint8_t(2))},
        {Value(uint64_t(70000)), 16, PointValue(9, uint16_t(4464))},
        {Value(uint64_t(5)), 32, PointValue(9, uint32_t(5))},
        {Value(uint64_t(5)), 64, PointValue(9, uint64_t(5))},
        {Value(int64_t(-129)), 8, PointValue(9, int8_t(127))},
        {Value(int64_t(-2)), 16, PointValue(9, int16_t(-2))},
        {Value(int64_t(-2)), 32, PointValue(9, int32_t(-2))},
        {Value(int64_t(-2)), 64, PointValue(9, int64_t(-2))},
        {Value(0.5), 32, PointValue(9, 0.5f)},
        {Value(0.1), 64, PointValue(9, 0.1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.toText());
        PointValue p = toPointValue(c.value, c.width, 9);
        EXPECT_EQ(p.type, c.expected.type);
        EXPECT_TRUE(p == c.expected);
    }
    // A value without a type gives PVT_UNK but keeps the id asked for. A float with width 16 ends
    // the same way.
    EXPECT_EQ(toPointValue(Value(), 32, 9).type, PVT_UNK);
    EXPECT_EQ(toPointValue(Value(), 32, 9).id, 9);
    EXPECT_EQ(toPointValue(Value(1.5), 16, 9).type, PVT_UNK);

    TimedPointValue t = toPointValue(Value(int64_t(4)), 16, 3, 1500);
    EXPECT_EQ(t.timestamp, 1500u);
    EXPECT_EQ(t.type, PVT_INT16);
    EXPECT_EQ(t.payload.i16, 4);
}

TEST(EvaluatorValueCompat, GivesWidthsOfVariableTypes) {
    EXPECT_EQ(bitWidth(PVT_FLOAT32), 32u);
    EXPECT_EQ(bitWidth(PVT_FLOAT64), 64u);
    EXPECT_EQ(bitWidth(PVT_INT8), 8u);
    EXPECT_EQ(bitWidth(PVT_UINT16), 16u);
    EXPECT_EQ(bitWidth(PVT_UINT64), 64u);
    EXPECT_EQ(bitWidth(PVT_STR), 0u);
    for (uint32_t t :
         {PVT_UINT8, PVT_UINT16, PVT_UINT32, PVT_UINT64, PVT_INT8, PVT_INT16, PVT_INT32, PVT_INT64}) {
        PointValue p = PointValue::ofType(1, t);
        // 100 fits even int8, whose top is 127, so no width cuts it and the round trip must give
        // back an equal value.
        ASSERT_TRUE(p.fromText("100"));
        EXPECT_TRUE(toPointValue(toValue(p), bitWidth(t), 1) == p);
    }
}
