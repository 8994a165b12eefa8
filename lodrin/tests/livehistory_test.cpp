/*
 * Tests the recent history that feeds live plots, at two levels. The first test goes through the
 * registry: values are pushed into a device's input, processRound carries them on to the tags, and
 * the samples taken are handed out by since. The other tests call record directly with made-up tag
 * values and device counters. The cursor in an update is meant for the next call of since, which
 * then returns only what is newer.
 */
#include "liblodrin/livehistory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "liblodrin/deviceregistry.h"

using namespace Lodrin;

namespace {

// "device/tag:time=value ..." of an update's tag samples, in the order given.
std::string tagSamples(const Fenlo::LiveUpdate& update) {
    std::string out;
    // Series are listed one after the other, so times can step back between tags. Values are cut
    // to whole numbers to keep the expected text short.
    for (const auto& series : update.tags) {
        for (const auto& sample : series.samples) {
            out += (out.empty() ? "" : " ") + series.device + "/" + std::to_string(series.tag) + ":" +
                   std::to_string(sample.time) + "=" + std::to_string(static_cast<int64_t>(sample.value));
        }
    }
    return out;
}

// Tags 5 and 6 both read variable 1, one on change and one as a maximum over an interval, so one
// pushed number feeds two series. Tag 7 reads the text variable 2.
const char* const kConfig =
    R"({"config":"live","devices":[{"id":"d1","protocol":"custom","key":"secret","variables":[)"
    R"({"id":1,"address":"a","typeDesc":"int32"},{"id":2,"address":"b","typeDesc":"str","maxStringLength":8}],)"
    R"("tags":[{"id":5,"variable":1,"interval":5,"stableValue":true,"logEvent":"change"},)"
    R"({"id":6,"variable":1,"interval":1000,"stableValue":false,"aggregator":"max"},)"
    R"({"id":7,"variable":2,"interval":5,"stableValue":true,"logEvent":"change"}]}]})";

// The configuration must be loaded first, as the device's input is looked up by id and used at
// once. The value goes to variable 1, not to a tag.
void push(DeviceRegistry& registry, uint64_t time, int32_t value) {
    registry.getHistoricalInput("d1")->push(TimedPointValue(PointValue(1, value), time));
}

}  // namespace

TEST(LiveHistory, RegistrySamplesEachTagsNewestNumberOnceASecondAndOnlyOnceAsked) {
    DeviceRegistry registry(5, 100);
    registry.loadConfig(kConfig);
    push(registry, 10000, 1);
    registry.processRound(10050);
    // History starts with keepLiveHistory, so the value 1 of this round is never sampled and no
    // 10000=1 appears below.
    EXPECT_FALSE(registry.liveHistory());

    registry.keepLiveHistory();
    const auto history = registry.liveHistory();
    ASSERT_TRUE(history);
    // Rounds every 50 ms: three values within one second give one sample, the newest.
    push(registry, 11000, 2);
    registry.getHistoricalInput("d1")->push(TimedPointValue(PointValue::ofType(2, PVT_STR), 11000));
    registry.processRound(11010);
    push(registry, 11100, 3);
    registry.processRound(11110);
    push(registry, 11200, 4);
    registry.processRound(11210);
    // This round opens a new second, so tag 5 is sampled again. The sample carries the value's own
    // time, 11200, while the cursor carries the round's time, 12000.
    registry.processRound(12000);
    Fenlo::LiveUpdate first = history->since(0);
    EXPECT_EQ(first.cursor, 12000u);
    // The first round asked samples at once, then the first round of each second; 3 was
    // overwritten before a sample took it, and texts are not plotted.
    EXPECT_EQ(tagSamples(first), "d1/5:11000=2 d1/5:11200=4 d1/6:11000=2");

    // Only what came after the cursor: the interval that closed; the unchanged change tag has none.
    push(registry, 12500, 4);
    registry.processRound(13000);
    EXPECT_EQ(tagSamples(history->since(first.cursor)), "d1/6:12000=4");
    ASSERT_EQ(first.devices.size(), 1u);
    EXPECT_EQ(first.devices[0].id, "d1");
    // A cursor from an agent that ran before (ahead of this one's passes) gets everything.
    EXPECT_EQ(tagSamples(history->since(99999999)), tagSamples(history->since(0)));
}

TEST(LiveHistory, KeepsTenMinutesOfABoundedNumberOfTags) {
    // Room for two tags, one device and 600000 ms. Each pass below offers three tags and two
    // devices, so one of each is over the limit.
    LiveHistory history(2, 1, 600000);
    for (uint64_t second = 1; second <= 700; ++second) {
        std::vector<LiveHistory::TagValue> values;
        for (uint16_t tag = 1; tag <= 3; ++tag) {
            values.push_back({"d1", tag, second * 1000, static_cast<double>(second)});
        }
        history.record(second * 1000, values, {{"d1", 0, 0, 0}, {"d2", 0, 0, 0}});
    }
    const Fenlo::LiveUpdate update = history.since(0);
    ASSERT_EQ(update.tags.size(), 2u);
    for (const auto& series : update.tags) {
        ASSERT_EQ(series.samples.size(), 600u) << series.tag;
        // The last pass is at 700000, and 700000 - 600000 = 100000. A sample exactly that old is
        // already dropped, which leaves 101000 to 700000, one per second.
        EXPECT_EQ(series.samples.front().time, 101000u);
        EXPECT_EQ(series.samples.back().time, 700000u);
    }
    // Counts tags, not refusals: 700 passes with the same tag too many still give 1.
    EXPECT_EQ(update.tagsLeftOut, 1u);
    ASSERT_EQ(update.devices.size(), 1u);
    EXPECT_EQ(update.devicesLeftOut, 1u);
}

TEST(LiveHistory, RatesPerSecondAndOverTheLastMinuteFromTheDeviceCounters) {
    struct Pass {
        // accepted and delivered are running totals, so rates come from differences; backlog is a
        // level and is reported as it last was.
        uint64_t time, accepted, delivered, backlog;
    };
    struct Case {
        const char* name;
        std::vector<Pass> passes;
        std::vector<double> acceptedPlot;  // the new per-second samples
        double acceptedPerSecond, deliveredPerSecond;
        uint64_t backlog, acceptedLastMinute;
    };
    // In "steady" the plot is (10 - 0) / 1 s and (30 - 10) / 1 s, while the rates span all passes:
    // 30 / 2 s = 15 and 15 / 2 s = 7.5. A slow pass is divided by its real length, 10 / 2 s = 5. N
    // passes give at most N - 1 samples, as the first has nothing to compare with.
    const std::vector<Case> cases = {
        {"first pass has no rate", {{1000, 50, 0, 3}}, {}, 0, 0, 3, 0},
        {"steady", {{1000, 0, 0, 0}, {2000, 10, 5, 5}, {3000, 30, 15, 15}}, {10, 20}, 15, 7.5, 15, 30},
        {"a slow pass", {{1000, 0, 0, 0}, {3000, 10, 10, 0}}, {5}, 5, 5, 0, 10},
        // A reloaded configuration restarts the counters: no rate across the restart.
        {"restart", {{1000, 500, 500, 0}, {2000, 10, 4, 6}, {3000, 20, 14, 6}}, {10}, 10, 10, 6, 10},
        {"only the last minute",
         {{1000, 0, 0, 0}, {61000, 600, 0, 0}, {62000, 610, 0, 0}, {121000, 610, 60, 0}},
         {10, 10, 0},
         // (610 - 600) in 60 s
         10.0 / 60,
         1,
         0,
         10},
    };
    for (const Case& c : cases) {
        LiveHistory history;
        for (const Pass& pass : c.passes) {
            history.record(pass.time, {}, {{"d1", pass.accepted, pass.delivered, pass.backlog}});
        }
        const Fenlo::LiveUpdate update = history.since(0);
        ASSERT_EQ(update.devices.size(), 1u) << c.name;
        const Fenlo::LiveDevice& device = update.devices[0];
        std::vector<double> plot;
        for (const auto& sample : device.samples) {
            plot.push_back(sample.accepted);
        }
        EXPECT_EQ(plot, c.acceptedPlot) << c.name;
        EXPECT_DOUBLE_EQ(device.acceptedPerSecond, c.acceptedPerSecond) << c.name;
        // A pass exactly 60 s old still serves as the base: in the last case 61000 is the base for
        // 121000, so delivered is (60 - 0) / 60 = 1.
        EXPECT_DOUBLE_EQ(device.deliveredPerSecond, c.deliveredPerSecond) << c.name;
        EXPECT_EQ(device.acceptedLastMinute, c.acceptedLastMinute) << c.name;
        EXPECT_EQ(device.backlog, c.backlog) << c.name;
    }
}

TEST(LiveHistory, ForgetsADeviceThatIsGone) {
    LiveHistory history;
    history.record(1000, {}, {{"d1", 0, 0, 0}, {"d2", 0, 0, 0}});
    // The list is taken as all devices present in that pass. d1 is missing, so it disappears from
    // the update even though since(0) asks for everything.
    history.record(2000, {}, {{"d2", 0, 0, 0}});
    const Fenlo::LiveUpdate update = history.since(0);
    ASSERT_EQ(update.devices.size(), 1u);
    EXPECT_EQ(update.devices[0].id, "d2");
}
