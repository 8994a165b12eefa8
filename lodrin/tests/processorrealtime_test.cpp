/*
 * Checks how values are gathered into points on 500-wide time slots, what a disabled round does
 * with its input, and what a full output keeps. The table-driven test feeds its steps through a
 * helper that pushes values, runs rounds and then drains the output into plain structs for
 * comparison. Each case gets a fresh processor, because an unfinished slot stays behind between
 * rounds.
 */
#include "liblodrin/processorrealtime.h"

#include <vector>

#include <gtest/gtest.h>

#include "enginetestutil.h"

using namespace Lodrin;
using namespace EngineTest;

namespace {

// A value put in at a time stamp, or a round at an engine time (value 0).
struct Step {
    uint64_t timestamp;
    int32_t value;
    // Zero marks a step that puts a value in; with any other number the step is a round only, and
    // timestamp and value are ignored.
    uint64_t now;
};

struct Expected {
    uint64_t time;
    std::vector<std::pair<uint16_t, int32_t>> values;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Expected> points;
};

std::vector<Expected> run(ProcessorRealTime& processor, const std::vector<Step>& steps) {
    for (const Step& s : steps) {
        if (s.now == 0) {
            processor.input()->push(timed(PointValue(s.value < 0 ? 2 : 1, s.value), s.timestamp));
            // Engine time 0 passes no slot end, so here a point comes out only when a value of a
            // later slot arrives: 1600 completes slot 1500, while its own slot 2000 stays pending
            // and is not in the output.
            processor.process(0, true);
        } else {
            processor.process(s.now, true);
        }
    }
    std::vector<Expected> out;
    for (PointPtr p = processor.output()->tryPop(); p; p = processor.output()->tryPop()) {
        Expected e{p->time, {}};
        for (const PointValue& v : p->values) {
            e.values.emplace_back(v.id, v.payload.i32);
        }
        out.push_back(e);
    }
    return out;
}

}  // namespace

TEST(ProcessorRealTime, GathersValuesIntoHalfSecondSlots) {
    // Variable 1 gets positive values, variable 2 negative ones.
    const std::vector<Case> cases = {
        {"later value of a slot replaces the earlier",
         {{1200, 10, 0}, {1400, 11, 0}, {1600, 12, 0}},
         {{1500, {{1, 11}}}}},
        {"a slot ends at a multiple of 500 inclusive", {{1000, 10, 0}, {1001, 11, 0}}, {{1000, {{1, 10}}}}},
        {"time stamp 0 has slot 0", {{0, 10, 0}, {0, 0, 1}}, {{0, {{1, 10}}}}},
        {"the round flushes only once the engine time passes the slot end",
         {{1200, 10, 0}, {0, 0, 1500}, {0, 0, 1501}},
         {{1500, {{1, 10}}}}},
        {"two variables share the slot's point",
         {{1100, 10, 0}, {1300, -5, 0}, {0, 0, 2000}},
         {{1500, {{1, 10}, {2, -5}}}}},
        {"an older value joins the current point",
         {{1900, 10, 0}, {1200, 11, 0}, {0, 0, 2001}},
         {{2000, {{1, 11}}}}},
    };
    for (const Case& c : cases) {
        ProcessorRealTime processor;
        auto points = run(processor, c.steps);
        // Must stop the test on a mismatch, since the loop below indexes both vectors by the same
        // i.
        ASSERT_EQ(points.size(), c.points.size()) << c.name;
        for (size_t i = 0; i < points.size(); ++i) {
            EXPECT_EQ(points[i].time, c.points[i].time) << c.name;
            EXPECT_EQ(points[i].values, c.points[i].values) << c.name;
        }
    }
}

TEST(ProcessorRealTime, DropsEveryValueWhileDisabled) {
    ProcessorRealTime processor;
    processor.input()->push(timed(PointValue(1, int32_t(5)), 100));
    // 10000 is far past slot 500 of the value, so an empty output means dropped, not still
    // waiting.
    processor.process(10000, false);
    EXPECT_TRUE(processor.output()->empty());
    EXPECT_TRUE(processor.input()->empty());
    // An enabled round would bring out a value that had merely been held back.
    processor.process(20000, true);
    EXPECT_TRUE(processor.output()->empty());
}

TEST(ProcessorRealTime, KeepsTheNewestPointsOfAFullOutputAndSaysSo) {
    ProcessorRealTime processor;
    processor.setOutputLimit(5);
    LogCapture log;
    for (int i = 1; i <= 6; ++i) {
        // Time stamps 500 to 3000 are exact slot ends, so the six values make six points, one
        // above the limit.
        processor.input()->push(timed(PointValue(1, int32_t(i)), static_cast<uint64_t>(i) * 500));
    }
    processor.process(100000, true);
    EXPECT_TRUE(log.contains("ProcessorRealTime: Output queue full, dropped the oldest 1 entry"));
    std::vector<int32_t> seen;
    for (PointPtr p = processor.output()->tryPop(); p; p = processor.output()->tryPop()) {
        seen.push_back(p->values.begin()->payload.i32);
    }
    EXPECT_EQ(seen, (std::vector<int32_t>{2, 3, 4, 5, 6}));
}
