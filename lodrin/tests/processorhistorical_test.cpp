/*
 * Exercises the processor that turns device values into points to log, for interval, change and
 * trigger tags. The fixture joins a device with a processor: put feeds one value with its time
 * stamp, a round at a given engine time closes what is due, and points drains the output. Because
 * draining empties the queue, a later call shows just what came since. Engine time is passed in,
 * so bucket ends, hourly windows and trigger time-outs can be checked to the exact tick without
 * waiting.
 */
#include "liblodrin/processorhistorical.h"

#include <vector>

#include <gtest/gtest.h>

#include "enginetestutil.h"

using namespace Lodrin;
using namespace EngineTest;
using Evaluator::AggregatorMethod;

namespace {

struct Fixture {
    // device is declared before processor and is therefore set up first. The processor is built
    // from the member, since d has been moved from by then.
    explicit Fixture(DevicePtr d) : device(std::move(d)), processor(device) {}
    // Runs a round right after the push at engine time 0, so what this closes depends on the
    // value's own stamp and not on a later clock.
    void put(PointValue v, uint64_t t) {
        processor.input()->push(timed(std::move(v), t));
        processor.process(0, true);
    }
    // Empties the output, so points returned once do not come back in the next call.
    std::vector<PointPtr> points() {
        std::vector<PointPtr> out;
        for (PointPtr p = processor.output()->tryPop(); p; p = processor.output()->tryPop()) {
            out.push_back(p);
        }
        return out;
    }
    DevicePtr device;
    ProcessorHistorical processor;
};

DevicePtr deviceWith(std::vector<std::shared_ptr<DeviceVariable>> variables,
                     std::vector<std::shared_ptr<DeviceTag>> tags) {
    auto d = std::make_shared<Device>();
    d->id = "dev";
    for (auto& v : variables) {
        d->addVariable(v);
    }
    for (auto& t : tags) {
        d->addTag(t);
    }
    return d;
}

}  // namespace

// Each case fills one bucket. The uint average of 1 and 2 is 1.5 and becomes 2, the int16 average
// of -1 and -2 is -1.5 and becomes -2, while a double keeps its 1.5. Between strings of equal
// length the shortest method stays with the earlier one.
TEST(ProcessorHistorical, AggregatesIntervalTagsPerBucketWithTheMethodsRounding) {
    struct Case {
        const char* name;
        uint32_t type;
        AggregatorMethod method;
        std::vector<PointValue> values;  // at 100, 200, ... within the bucket ending at 1000
        PointValue expected;
    };
    const std::vector<Case> cases = {
        {"uint avg rounds half up",
         PVT_UINT32,
         AggregatorMethod::AVG,
         {PointValue(1, uint32_t(1)), PointValue(1, uint32_t(2))},
         PointValue(7, uint32_t(2))},
        {"uint avg exact",
         PVT_UINT32,
         AggregatorMethod::AVG,
         {PointValue(1, uint32_t(2)), PointValue(1, uint32_t(4))},
         PointValue(7, uint32_t(3))},
        {"int avg rounds half away from zero",
         PVT_INT16,
         AggregatorMethod::AVG,
         {PointValue(1, int16_t(-1)), PointValue(1, int16_t(-2))},
         PointValue(7, int16_t(-2))},
        {"float avg exact",
         PVT_FLOAT64,
         AggregatorMethod::AVG,
         {PointValue(1, 1.0), PointValue(1, 2.0)},
         PointValue(7, 1.5)},
        {"float32 keeps its width",
         PVT_FLOAT32,
         AggregatorMethod::MAX,
         {PointValue(1, 1.5f), PointValue(1, 2.5f), PointValue(1, 0.5f)},
         PointValue(7, 2.5f)},
        {"last",
         PVT_INT8,
         AggregatorMethod::LAST,
         {PointValue(1, int8_t(3)), PointValue(1, int8_t(-4)), PointValue(1, int8_t(9))},
         PointValue(7, int8_t(9))},
        {"first",
         PVT_INT8,
         AggregatorMethod::FIRST,
         {PointValue(1, int8_t(3)), PointValue(1, int8_t(-4))},
         PointValue(7, int8_t(3))},
        {"min",
         PVT_INT64,
         AggregatorMethod::MIN,
         {PointValue(1, int64_t(3)), PointValue(1, int64_t(-4))},
         PointValue(7, int64_t(-4))},
        {"shortest keeps the first of equals",
         PVT_STR,
         AggregatorMethod::SHORTEST,
         {PointValue(1, "ab"), PointValue(1, "cd")},
         PointValue(7, "ab")},
        {"longest",
         PVT_STR,
         AggregatorMethod::LONGEST,
         {PointValue(1, "ab"), PointValue(1, "cde")},
         PointValue(7, "cde")},
        {"any bool",
         PVT_BOOL,
         AggregatorMethod::ANY,
         {PointValue(1, true), PointValue(1, false)},
         PointValue(7, true)},
    };
    for (const Case& c : cases) {
        // Tag 7 is fed by variable 1 with an interval of 1000, so the expected values carry ID 7
        // and not 1.
        Fixture f(deviceWith({variable(1, c.type)}, {intervalTag(7, 1, 1000, c.method)}));
        // Stamps go up from 100 in steps of 100. With at most three values a case they stay well
        // inside the first bucket.
        uint64_t t = 100;
        for (const PointValue& v : c.values) {
            f.put(v, t);
            t += 100;
        }
        f.processor.process(1000, true);
        EXPECT_TRUE(f.points().empty()) << c.name << ": the bucket ends at 1000 and is still open";
        f.processor.process(1001, true);
        auto points = f.points();
        ASSERT_EQ(points.size(), 1u) << c.name;
        EXPECT_EQ(points[0]->time, 1000u) << c.name;
        ASSERT_EQ(points[0]->values.size(), 1u) << c.name;
        // Equality includes the type, so a float32 widened to a double or an int8 turned into an
        // int32 would fail here.
        EXPECT_TRUE(*points[0]->values.begin() == c.expected)
            << c.name << ": " << points[0]->values.begin()->toText() << " type "
            << points[0]->values.begin()->type;
    }
}

TEST(ProcessorHistorical, PutsAValueOnASlotBoundaryIntoTheBucketEndingThere) {
    // A bucket takes stamps after its start up to and including its end: 1000 falls into the one
    // ending at 1000, 1001 into the one ending at 2000 and 3500 into the one ending at 4000. An
    // interval without values gives no point, so three points come out and none at 3000.
    Fixture f(deviceWith({variable(1, PVT_UINT16)}, {intervalTag(7, 1, 1000, AggregatorMethod::LAST)}));
    f.put(PointValue(1, uint16_t(1)), 1000);
    f.put(PointValue(1, uint16_t(2)), 1001);
    f.put(PointValue(1, uint16_t(3)), 3500);  // closes 1000 and 2000; nothing in 3000
    f.processor.process(4001, true);
    auto points = f.points();
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(points[0]->time, 1000u);
    EXPECT_EQ(points[0]->values.begin()->payload.u16, 1);
    EXPECT_EQ(points[1]->time, 2000u);
    EXPECT_EQ(points[1]->values.begin()->payload.u16, 2);
    EXPECT_EQ(points[2]->time, 4000u);
    EXPECT_EQ(points[2]->values.begin()->payload.u16, 3);
}

TEST(ProcessorHistorical, AggregatesALateValueOfAClosedIntervalInAFreshBucket) {
    // Round 1001 closes the first interval and sends out 9, the maximum of 5 and 9. The 2 stamped
    // 990 can no longer join that bucket, so it opens another one with the same end. One tag can
    // therefore yield two points with the same time, here 9 and then 2 at 1000.
    Fixture f(deviceWith({variable(1, PVT_UINT16)}, {intervalTag(7, 1, 1000, AggregatorMethod::MAX)}));
    f.put(PointValue(1, uint16_t(5)), 900);
    f.put(PointValue(1, uint16_t(9)), 950);
    f.processor.process(1001, true);  // closes the interval ending at 1000
    // Stamped before the round that closed its interval, taken after it.
    f.put(PointValue(1, uint16_t(2)), 990);
    f.put(PointValue(1, uint16_t(3)), 1500);
    f.processor.process(2001, true);
    // Flattened to pairs of time and value, so the order of the points is checked along with their
    // contents.
    std::vector<std::pair<uint64_t, uint16_t>> logged;
    for (auto& p : f.points()) {
        for (auto& v : p->values) {
            logged.emplace_back(p->time, v.payload.u16);
        }
    }
    EXPECT_EQ(logged, (std::vector<std::pair<uint64_t, uint16_t>>{{1000, 9}, {1000, 2}, {2000, 3}}));
}

TEST(ProcessorHistorical, LogsAChangeTagOncePerChangeUpToItsHourlyLimit) {
    // interval 1000 allows 3600 values an hour
    Fixture f(deviceWith({variable(1, PVT_INT32)}, {changeTag(4, 1, 1000)}));
    f.put(PointValue(1, int32_t(5)), 10);
    f.put(PointValue(1, int32_t(5)), 20);
    f.put(PointValue(1, int32_t(5)), 30);
    f.processor.process(31, true);
    // Three equal values count as one change.
    ASSERT_EQ(f.points().size(), 1u);

    // Alternating values within the first hour (it ends at 3600000): 3599 more fit.
    for (uint64_t i = 0; i < 4000; ++i) {
        // The first 0 differs from the 5 logged before, so all 4000 values are changes. Their
        // stamps run from 100 to 40090, far inside the hour, so it is the limit that stops the
        // logging.
        f.put(PointValue(1, int32_t(i % 2)), 100 + i * 10);
    }
    f.processor.process(3600000, true);
    size_t logged = 0;
    for (auto& p : f.points()) {
        // Counts values and not points, so the check holds however the values are spread over
        // points.
        logged += p->values.size();
    }
    EXPECT_EQ(logged, 3599u);
    // The next hour starts afresh; the value differs from the last one logged.
    f.put(PointValue(1, int32_t(42)), 3600001);
    f.processor.process(3600002, true);
    auto points = f.points();
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0]->values.begin()->payload.i32, 42);
    // The logged value has the tag's ID 4, not the variable's 1.
    EXPECT_EQ(points[0]->values.begin()->id, 4);
}

TEST(ProcessorHistorical, LogsOneValuePerIntervalForAChangeTagWithAnIntervalAboveAnHour) {
    // Two hours: no whole value per hour, so the window is the interval itself.
    const uint64_t twoHours = 2 * ProcessorHistorical::kHour;
    // In integers 3600000 / 7200000 is 0, which as a limit would let nothing through, so one value
    // per interval applies instead. The 1 at 1000 uses up the first window, the 2 at 2000 is over
    // the limit, and the 3 at 7201000 falls into the second window.
    Fixture f(deviceWith({variable(1, PVT_INT32)}, {changeTag(4, 1, static_cast<int32_t>(twoHours))}));
    f.put(PointValue(1, int32_t(1)), 1000);
    f.put(PointValue(1, int32_t(2)), 2000);  // same window: over the limit
    f.put(PointValue(1, int32_t(3)), twoHours + 1000);
    f.processor.process(twoHours + 2000, true);
    std::vector<int32_t> logged;
    for (auto& p : f.points()) {
        for (auto& v : p->values) {
            logged.push_back(v.payload.i32);
        }
    }
    EXPECT_EQ(logged, (std::vector<int32_t>{1, 3}));
}

TEST(ProcessorHistorical, LimitsTriggerTagsPerWindowAndSaysSoOncePerActivation) {
    struct Case {
        const char* name;
        int32_t interval;
        uint64_t window;
    };
    const std::vector<Case> cases = {
        {"an hour holds 2 values", 1800000, ProcessorHistorical::kHour},
        {"an interval above an hour holds 1 value", 5400000, 5400000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(deviceWith({variable(1, PVT_BOOL), variable(2, PVT_INT32)},
                             {triggerTag(2, 2, "$1 true ==", c.interval)}));
        // The first case gives 3600000 / 1800000 = 2, the second 5400000 / 5400000 = 1.
        const uint32_t limit = static_cast<uint32_t>(c.window / static_cast<uint64_t>(c.interval));
        LogCapture log;
        // Rising edges 10 s apart, each followed by three values of tag 2, all in the first window.
        for (uint32_t edge = 0; edge <= limit; ++edge) {
            const uint64_t t = 10000 * (edge + 1);
            // Going back to false first is what makes the following true a rising edge.
            f.put(PointValue(1, false), t);
            f.put(PointValue(1, true), t + 1);
            for (int32_t k = 0; k < 3; ++k) {
                // The first edge brings 0, 1, 2 and the second 10, 11, 12. An activation takes the
                // first value of its tag, so with a limit of 2 the log holds 0 and 10.
                f.put(PointValue(2, static_cast<int32_t>(edge * 10 + k)), t + 2 + k);
            }
            f.processor.process(t + 1000, true);
        }
        std::vector<int32_t> logged;
        for (auto& p : f.points()) {
            for (auto& v : p->values) {
                logged.push_back(v.payload.i32);
            }
        }
        std::vector<int32_t> expected;
        for (uint32_t edge = 0; edge < limit; ++edge) {
            expected.push_back(static_cast<int32_t>(edge * 10));
        }
        EXPECT_EQ(logged, expected);
        // The edge beyond the limit is refused with one line, not one per value.
        const std::string text = log.text();
        const size_t first = text.find("Too many values logged already.");
        ASSERT_NE(first, std::string::npos) << text;
        // The search goes on behind the first hit, so a repeated message would be found.
        EXPECT_EQ(text.find("Too many values logged already.", first + 1), std::string::npos) << text;

        // The next window takes values again.
        const uint64_t next = c.window + 10000;
        // This is 10 s into the following window, and a new edge is needed there as well before
        // the 99 can be logged.
        f.put(PointValue(1, false), next);
        f.put(PointValue(1, true), next + 1);
        f.put(PointValue(2, int32_t(99)), next + 2);
        // The only tag of this trigger has its value, so the point is out without a further round.
        auto points = f.points();
        ASSERT_EQ(points.size(), 1u);
        EXPECT_EQ(points[0]->values.begin()->payload.i32, 99);
    }
}

TEST(ProcessorHistorical, CollectsOneValuePerTagOnEachRisingEdgeOfATrigger) {
    // Both tags have the same formula, and their values end up in one point. After the edge at 200
    // it takes the 2 for tag 2 and the 4 for tag 3; the 3 at 260 and the 5 at 280 come when their
    // tag already has its value.
    Fixture f(deviceWith({variable(1, PVT_BOOL), variable(2, PVT_INT32), variable(3, PVT_INT32)},
                         {triggerTag(2, 2, "$1 true =="), triggerTag(3, 3, "$1 true ==")}));
    f.put(PointValue(2, int32_t(1)), 100);  // formula false so far: ignored
    f.put(PointValue(1, true), 200);
    f.put(PointValue(2, int32_t(2)), 250);
    f.put(PointValue(2, int32_t(3)), 260);  // second value of tag 2: ignored
    f.put(PointValue(3, int32_t(4)), 270);  // completes the point
    f.put(PointValue(3, int32_t(5)), 280);
    f.processor.process(5000, true);
    auto points = f.points();
    ASSERT_EQ(points.size(), 1u);
    // The point is stamped with the time of the edge, not with the 250 or 270 of its values.
    EXPECT_EQ(points[0]->time, 200u);
    ASSERT_EQ(points[0]->values.size(), 2u);
    EXPECT_EQ(points[0]->values.begin()->id, 2);
    EXPECT_EQ(points[0]->values.begin()->payload.i32, 2);
    EXPECT_EQ(points[0]->values.rbegin()->payload.i32, 4);

    // The trigger acts on the change from false to true. Another true changes nothing, so the
    // value after it finds no open activation.
    f.put(PointValue(1, true), 6000);  // still true: no new edge
    f.put(PointValue(2, int32_t(6)), 6100);
    f.processor.process(7000, true);
    EXPECT_TRUE(f.points().empty());

    // The false at 8000 arms the trigger again, and the true at 9000 starts the next point.
    f.put(PointValue(1, false), 8000);
    f.put(PointValue(1, true), 9000);
    f.put(PointValue(2, int32_t(7)), 9100);
    f.put(PointValue(3, int32_t(8)), 9200);
    // The value at 9200 completes the point, so it is there without waiting for the time-out.
    points = f.points();
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0]->time, 9000u);
}

TEST(ProcessorHistorical, PushesAnIncompleteTriggerPointOnceItsTimeIsOut) {
    Fixture f(deviceWith({variable(1, PVT_BOOL), variable(2, PVT_INT32), variable(3, PVT_INT32)},
                         {triggerTag(2, 2, "$1 true =="), triggerTag(3, 3, "$1 true ==")}));
    f.put(PointValue(1, true), 1000);
    f.put(PointValue(2, int32_t(9)), 1100);
    // An activation waits 500 for missing values: begun at 1000, it is still open at 1500 and goes
    // out at 1501.
    f.processor.process(1500, true);
    EXPECT_TRUE(f.points().empty());
    f.processor.process(1501, true);
    auto points = f.points();
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0]->time, 1000u);
    // Tag 3 got no value in time, so the point holds just the one of tag 2.
    EXPECT_EQ(points[0]->values.size(), 1u);
    // A value that comes late finds the trigger done.
    f.put(PointValue(3, int32_t(1)), 1600);
    f.processor.process(3000, true);
    EXPECT_TRUE(f.points().empty());
}

TEST(ProcessorHistorical, LogsATriggerErrorAndKeepsItsState) {
    // && wants bool operands, so the int from variable 1 makes the formula fail.
    Fixture f(deviceWith({variable(1, PVT_INT32), variable(2, PVT_INT32)}, {triggerTag(2, 2, "$1 5 && ")}));
    LogCapture log;
    f.put(PointValue(1, int32_t(1)), 100);
    EXPECT_TRUE(log.contains("Error while calculating value for trigger 1: Cannot cast int to bool"));
    // The failed evaluation did not activate the trigger, so this value has no point to join and
    // even a much later round puts nothing out.
    f.put(PointValue(2, int32_t(1)), 200);
    f.processor.process(5000, true);
    EXPECT_TRUE(f.points().empty());
}

TEST(ProcessorHistorical, DropsEveryValueWhileDisabled) {
    Fixture f(deviceWith({variable(1, PVT_UINT32)}, {changeTag(4, 1, 1000)}));
    f.processor.input()->push(timed(PointValue(1, uint32_t(5)), 100));
    // The disabled round discards the queued value. Had it been kept, the enabled round would log
    // it as the tag's first change.
    f.processor.process(1000, false);
    f.processor.process(2000, true);
    EXPECT_TRUE(f.points().empty());
}

// A storage that holds back leaves the output queue full: the processor takes no more values than the
// output has room for and leaves the rest in its input, where the pushing clients see it, instead of
// pushing points out of the output's far end. The round's end waits until the input is drained.
TEST(ProcessorHistorical, LeavesValuesInItsInputWhileItsOutputIsFull) {
    // An interval of 1 allows 3600000 values an hour, so the hourly limit does not interfere with
    // these 100.
    Fixture f(deviceWith({variable(1, PVT_INT32)}, {changeTag(7, 1, 1)}));
    f.processor.setOutputLimit(8);
    LogCapture log;
    // Pushed without a round in between, so the input holds all 100 values when processing starts,
    // far more than the 8 the output may take.
    for (int32_t i = 0; i < 100; ++i) {
        f.processor.input()->push(timed(PointValue(1, i), 1000 + static_cast<uint64_t>(i)));
    }
    std::vector<int32_t> logged;
    size_t mostQueued = 0;
    // At two points a round the 100 values take about 50 rounds. The cap of 200 ends the test if
    // the processor stops making progress.
    for (int round = 0; round < 200 && logged.size() < 100; ++round) {
        f.processor.process(5000, true);
        // Measured before the storage takes its share, when the queue is at its fullest.
        mostQueued = std::max(mostQueued, f.processor.output()->size());
        // The storage takes two points a round.
        for (int taken = 0; taken < 2; ++taken) {
            if (PointPtr p = f.processor.output()->tryPop()) {
                for (const auto& v : p->values) {
                    logged.push_back(v.payload.i32);
                }
            }
        }
    }
    std::vector<int32_t> expected;
    for (int32_t i = 0; i < 100; ++i) {
        expected.push_back(i);
    }
    // Getting 0 to 99 in order shows that holding back loses, repeats and reorders nothing.
    EXPECT_EQ(logged, expected);
    EXPECT_LE(mostQueued, 8u);
    EXPECT_FALSE(log.contains("full, dropped")) << log.text();
}
