#include "liblodrin/point.h"

#include <vector>

#include <gtest/gtest.h>

using namespace Lodrin;

namespace {

std::vector<uint16_t> idsOf(const Point& p) {
    std::vector<uint16_t> ids;
    for (const PointValue& v : p.values) {
        ids.push_back(v.id);
    }
    return ids;
}

}  // namespace

TEST(Point, KeepsOneValuePerIdInAscendingOrder) {
    Point p(1500);
    EXPECT_TRUE(p.addValue(PointValue(9, int16_t(1)), false));
    EXPECT_TRUE(p.addValue(PointValue(2, int16_t(2)), false));
    EXPECT_TRUE(p.addValue(PointValue(5, int16_t(3)), false));
    EXPECT_EQ(idsOf(p), (std::vector<uint16_t>{2, 5, 9}));
    EXPECT_EQ(p.time, 1500u);
}

TEST(Point, ReplacesAValueOfTheSameIdOnlyWithOverwrite) {
    Point p;
    p.addValue(PointValue(4, int32_t(1)), false);
    EXPECT_FALSE(p.addValue(PointValue(4, int32_t(2)), false));
    EXPECT_EQ(p.values.find(uint16_t(4))->payload.i32, 1);
    EXPECT_TRUE(p.addValue(PointValue(4, "other type"), true));
    ASSERT_EQ(p.values.size(), 1u);
    EXPECT_EQ(p.values.find(uint16_t(4))->str, "other type");
}

TEST(Point, StoresTimedValuesAsPlainValues) {
    Point p;
    TimedPointValue t(PointValue(3, true), 1234);
    p.addValue(t, true);
    EXPECT_TRUE(*p.values.begin() == PointValue(3, true));
}
