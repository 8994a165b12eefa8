#include <gtest/gtest.h>

#include "enginetestutil.h"
#include "logger.h"

using EngineTest::LogCapture;

// Tests wait on the capture for lines other threads write later: reading it must not end it.
TEST(LogCapture, HoldsLinesWrittenAfterItWasRead) {
    LogCapture log;
    Fenlo::LogErr("first line");
    EXPECT_TRUE(log.contains("first line"));
    Fenlo::LogErr("second line");
    EXPECT_TRUE(log.contains("first line"));
    EXPECT_TRUE(log.contains("second line")) << log.text();
}
