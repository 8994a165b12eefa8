/*
 * Checks the named delays: Get returns the caller's built-in value unless SetFromArgument has
 * stored an override in whole seconds, and Spread lengthens a delay at random only if it still
 * equals its built-in value. Overrides outlast a single call, so the fixture clears them after
 * each test.
 */
#include "delays.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace std::chrono;
using namespace Fenlo;

namespace {

class DelaysTest : public ::testing::Test {
protected:
    void TearDown() override { Delays::ClearForTest(); }
};

}  // namespace

TEST_F(DelaysTest, KeepsTheBuiltInValueUnlessOverridden) {
    EXPECT_EQ(Delays::Get("api_retry", seconds(30)), seconds(30));
    const Result<> set = Delays::SetFromArgument("api_retry=2");
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(Delays::Get("api_retry", seconds(30)), seconds(2));
    EXPECT_EQ(Delays::Get("other", seconds(60)), seconds(60));
    EXPECT_EQ(Delays::Describe(), "api_retry=2s");
}

TEST_F(DelaysTest, RefusesOverridesBelowTheFloorAndMalformedOnes) {
    // The value of twenty nines does not fit in 64 bits; it has to be refused, not wrapped to some
    // smaller delay.
    for (const char* bad :
         {"api_retry=0", "api_retry=-1", "api_retry=", "api_retry=1.5", "api_retry=2s", "=3", "api_retry",
          "Api=3", "api retry=3", "api_retry=99999999999999999999", "api_retry=86401"}) {
        const Result<> refused = Delays::SetFromArgument(bad);
        EXPECT_FALSE(refused) << bad;
        EXPECT_NE(refused.error(), "") << bad;
    }
    EXPECT_EQ(Delays::Get("api_retry", seconds(30)), seconds(30));
    EXPECT_EQ(Delays::Describe(), "");
}

TEST_F(DelaysTest, SpreadsABuiltInRetryDelayByUpToAQuarter) {
    const milliseconds builtIn = seconds(30);
    // Both start values lie outside the expected 30 to 37.5 s, so the first draw replaces them.
    milliseconds lowest = builtIn * 2;
    milliseconds highest{0};
    for (int i = 0; i < 10000; ++i) {
        const milliseconds drawn = Delays::Spread(builtIn, builtIn);
        lowest = std::min(lowest, drawn);
        highest = std::max(highest, drawn);
    }
    EXPECT_GE(lowest, builtIn);
    EXPECT_LE(highest, milliseconds(37500));
    // Uniform over 7.5 s: ten thousand draws reach close to both ends.
    EXPECT_LT(lowest, milliseconds(30100));
    // About one draw in 75 lands in the last 100 of 7500 ms, so missing it ten thousand times is
    // practically impossible.
    EXPECT_GT(highest, milliseconds(37400));
}

TEST_F(DelaysTest, KeepsAShortenedDelayExact) {
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(Delays::Spread(seconds(1), seconds(30)), seconds(1));
        EXPECT_EQ(Delays::Spread(milliseconds(50), seconds(1)), milliseconds(50));
    }
}
