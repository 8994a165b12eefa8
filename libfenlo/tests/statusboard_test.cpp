#include "statusboard.h"

#include <gtest/gtest.h>

#include <thread>

namespace Fenlo {
namespace {

TEST(StatusBoard, KeepsTheFirstTimeOfAStateAndRestartsItOnAChange) {
    SetOperatorStatus("test_channel", "connected to a");
    const OperatorStatus first = GetOperatorStatus().at("test_channel");
    EXPECT_EQ(first.text, "connected to a");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

    SetOperatorStatus("test_channel", "connected to a");
    EXPECT_EQ(GetOperatorStatus().at("test_channel").since, first.since);

    SetOperatorStatus("test_channel", "disconnected");
    const OperatorStatus changed = GetOperatorStatus().at("test_channel");
    EXPECT_EQ(changed.text, "disconnected");
    EXPECT_GT(changed.since, first.since);
    EXPECT_EQ(GetOperatorStatus().count("no_such_channel"), 0u);
}

}  // namespace
}  // namespace Fenlo
