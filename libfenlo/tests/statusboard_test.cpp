/*
 * Checks how the operator's status is kept and how it is printed. The first test sets and reads
 * one channel on the board that the whole process shares. The second gives its own key and value
 * pairs to the function that composes the printed lines, so it doesn't depend on what the board
 * holds.
 */
#include "statusboard.h"

#include <gtest/gtest.h>

#include <thread>

namespace Fenlo {
namespace {

TEST(StatusBoard, KeepsTheFirstTimeOfAStateAndRestartsItOnAChange) {
    SetOperatorStatus("test_channel", "connected to a");
    const OperatorStatus first = GetOperatorStatus().at("test_channel");
    EXPECT_EQ(first.text, "connected to a");
    // Time has to pass here. Otherwise a start time that was wrongly renewed by the repeated text
    // could equal the old one, and the strict comparison after the real change could fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

    SetOperatorStatus("test_channel", "connected to a");
    EXPECT_EQ(GetOperatorStatus().at("test_channel").since, first.since);

    SetOperatorStatus("test_channel", "disconnected");
    const OperatorStatus changed = GetOperatorStatus().at("test_channel");
    EXPECT_EQ(changed.text, "disconnected");
    EXPECT_GT(changed.since, first.since);
    EXPECT_EQ(GetOperatorStatus().count("no_such_channel"), 0u);
}

TEST(StatusBoard, ComposesTheSixLinesTheConsoleClientPrints) {
    // Several keys merge into one line: "registered", "A1" and "C7 Acme" become "registered,
    // public ID A1, company C7 Acme". The seven logging keys and `pullapps_running` share the
    // logging line.
    const std::vector<std::pair<std::string, std::string>> registered = {
        {"registration", "registered"},
        {"public_id", "A1"},
        {"company", "C7 Acme"},
        {"platform", "answering"},
        {"command_channel", "connected to broker"},
        {"command_channel_since", "2026-01-02T03:04:05+0000"},
        {"logging_broker", "connecting"},
        {"logging_config", "cfg-1"},
        {"logging_devices", "2"},
        {"pullapps_running", "1/1"},
        {"logging_accepted_last_minute", "1200"},
        {"logging_delivered_last_minute", "1150"},
        {"logging_backlog_points", "7"},
        {"vpn", "inactive"},
        {"data_directory", "/var/lib/vorn/fenlo"}};
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Registration", "registered, public ID A1, company C7 Acme"},
        {"Platform", "answering"},
        {"Command channel", "connected to broker (since 2026-01-02T03:04:05+0000)"},
        {"Logging broker",
         "connecting; configuration cfg-1, 2 devices, pull applications running 1/1; last minute 1200 values "
         "accepted, 1150 delivered; backlog 7 points"},
        {"VPN", "inactive"},
        {"Data directory", "/var/lib/vorn/fenlo"}};
    EXPECT_EQ(OperatorStatusLines(registered), expected);
    // Without a steward the logging line says only the broker's state.
    EXPECT_EQ(OperatorStatusLines({{"logging_broker", "not registered"}})[3],
              (std::pair<std::string, std::string>("Logging broker", "not registered")));
}

}  // namespace
}  // namespace Fenlo
