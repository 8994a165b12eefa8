#include "liblodrin/clock.h"

#include <gtest/gtest.h>

using Lodrin::Clock;

TEST(Clock, FollowsTheWallClockFromStartAndNeverGoesBack) {
    uint64_t wall = Clock::unixMilliseconds();
    uint64_t first = Clock::now();
    // The offset was taken at start; unless the wall clock was set since, both agree closely.
    EXPECT_NEAR(static_cast<double>(first), static_cast<double>(wall), 60000.0);
    uint64_t previous = first;
    for (int i = 0; i < 1000; ++i) {
        uint64_t t = Clock::now();
        EXPECT_GE(t, previous);
        previous = t;
    }
}

TEST(Clock, ComputesTheOffsetFromOnePairOfReadings) {
    uint64_t offset = 0;
    EXPECT_TRUE(Clock::computeOffset(1700000000000u, 5000u, offset));
    EXPECT_EQ(offset, 1699999995000u);
    // A monotonic reading above the wall clock is reported, and the wrapped offset still adds up.
    EXPECT_FALSE(Clock::computeOffset(1000u, 5000u, offset));
    EXPECT_EQ(uint64_t(6000u) + offset, 2000u);
}
