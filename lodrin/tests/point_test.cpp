/*
 * Checks that a point keeps its values sorted by ID with one value per ID, and that adding through
 * a position hint gives the same container as adding without one. A small helper reads the IDs
 * back in iteration order, so a misplaced value shows up as a differing vector. The hint test
 * feeds the same sequence to two containers and compares them when the sequence is done.
 */
#include "liblodrin/point.h"

#include <algorithm>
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
    // Equality looks at ID, type and payload, so the time stamp 1234 takes no part in it.
    EXPECT_TRUE(*p.values.begin() == PointValue(3, true));
}

TEST(PointValues, PutsValuesInPlaceWhateverTheHintSays) {
    struct Case {
        const char* name;
        std::vector<uint16_t> ids;  // added in this order, the value being the position in the list
    };
    const std::vector<Case> cases = {
        {"ascending", {1, 2, 3, 4}},
        {"the same order again", {1, 2, 3, 1, 2, 3}},
        {"descending", {4, 3, 2, 1}},
        {"again with one more in between", {1, 3, 1, 2, 3}},
        {"again with one missing", {1, 2, 3, 1, 3, 2}},
        {"repeated", {5, 5, 5}},
    };
    for (const Case& c : cases) {
        PointValues hinted;
        PointValues plain;
        // The hint carries over from one addition to the next. For 1, 2, 3, 4 it runs 1, 2, 3, 4
        // and fits, while in the descending case it points past the place where the next value
        // belongs.
        size_t hint = 0;
        for (size_t i = 0; i < c.ids.size(); ++i) {
            const PointValue v(c.ids[i], static_cast<uint32_t>(i));
            hinted.insertOrAssign(v, hint);
            plain.insertOrAssign(v);
            // A hint beyond the end would make the iterator below invalid, so the test stops here.
            ASSERT_LE(hint, hinted.size()) << c.name;
            // The hint is just after the value added.
            auto it = hinted.begin() + static_cast<std::ptrdiff_t>(hint) - 1;
            EXPECT_EQ(it->id, c.ids[i]) << c.name << " #" << i;
        }
        EXPECT_TRUE(hinted == plain) << c.name;
        std::vector<uint16_t> ids;
        for (const PointValue& v : hinted) {
            ids.push_back(v.id);
        }
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << c.name;
        EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << c.name;
        // The reverse search gives the distance from the end. In 1, 2, 3, 1, 2, 3 the ID 1 lies 2
        // from the end, so last is 6 - 1 - 2 = 3, the payload of its second addition.
        for (size_t i = 0; i < c.ids.size(); ++i) {
            // Each ID holds the value of its last addition.
            const size_t last =
                c.ids.size() - 1 -
                static_cast<size_t>(std::find(c.ids.rbegin(), c.ids.rend(), c.ids[i]) - c.ids.rbegin());
            EXPECT_EQ(hinted.find(c.ids[i])->payload.u32, last) << c.name << " ID " << c.ids[i];
        }
    }
}
