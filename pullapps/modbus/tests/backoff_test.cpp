/*
 * Checks that the retry delay doubles from the shortest value, stops at the longest (400 ms is
 * followed by 500, not 800) and returns to the shortest after a reset.
 */
#include "backoff.h"

#include <gtest/gtest.h>

using PullappModbus::Backoff;
using std::chrono::milliseconds;

TEST(Backoff, DoublesUpToTheLongestDelayAndStartsOverAfterAReset) {
    Backoff backoff(milliseconds(100), milliseconds(500));
    EXPECT_EQ(backoff.next(), milliseconds(100));
    EXPECT_EQ(backoff.next(), milliseconds(200));
    EXPECT_EQ(backoff.next(), milliseconds(400));
    EXPECT_EQ(backoff.next(), milliseconds(500));
    EXPECT_EQ(backoff.next(), milliseconds(500));
    backoff.reset();
    EXPECT_EQ(backoff.next(), milliseconds(100));
}
