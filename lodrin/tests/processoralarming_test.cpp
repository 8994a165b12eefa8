/*
 * Drives the alarm processor with scripted values and rounds and compares the transitions it puts
 * out. A case is a list of steps, each either a value pushed into the input or a round at a given
 * engine time. run plays the steps on a fresh device and drains the output, and expectTransitions
 * matches the result in order. Some tests build the processor themselves, to look at its pending
 * deadlines, its full output queue or its behaviour while disabled. Time comes from the steps, so
 * delays of a whole day cost no waiting.
 */
#include "liblodrin/processoralarming.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "enginetestutil.h"
#include "throwcounter.h"

using namespace Lodrin;
using namespace EngineTest;

namespace {

// A value of variable 1 at a time stamp, or (with round set) a registry round
// at engine time t.
struct Step {
    // Left at 0 and not read when round is set.
    int32_t value;
    uint64_t t;
    bool round = false;
};
Step V(int32_t value, uint64_t t) {
    return Step{value, t, false};
}
Step R(uint64_t now) {
    return Step{0, now, true};
}

// What to expect of a transition's occurrence ID: NONE is an empty ID, NEW is one of 12 characters
// not met earlier in the case, and SAME is the last non-empty one.
enum Occurrence { NONE, NEW, SAME };

struct Expected {
    int32_t type;
    uint64_t time;
    Occurrence occurrence;
    uint32_t rateLimitDelay = 0;
};
// An occurrence is expected to bring a new ID. rateLimitDelay is 0 unless the occurrence is the
// one that uses up the rate limit.
Expected OCC(uint64_t time, Occurrence o = NEW, uint32_t rateLimitDelay = 0) {
    return Expected{AlarmStateTransition::TYPE_OCC, time, o, rateLimitDelay};
}
// A return to normal carries the ID of the occurrence it ends, hence SAME. The first report of a
// normal alarm ends nothing and is written with NONE.
Expected RTN(uint64_t time, Occurrence o = SAME) {
    return Expected{AlarmStateTransition::TYPE_RTN, time, o, 0};
}

struct Case {
    const char* name;
    std::shared_ptr<DeviceAlarm> alarm;
    std::vector<Step> steps;
    std::vector<Expected> transitions;
};

// Plays the steps on a new device that holds just this alarm and gives back the transitions in
// output order. Variable 2 exists but no step feeds it, which the test of a formula with a missing
// value relies on.
std::vector<AlarmStateTransitionPtr> run(std::shared_ptr<DeviceAlarm> alarm, const std::vector<Step>& steps,
                                         uint32_t variableType = PVT_INT32) {
    auto device = std::make_shared<Device>();
    device->id = "dev";
    device->addVariable(variable(1, variableType));
    device->addVariable(variable(2, PVT_INT32));
    device->addAlarm(alarm);
    ProcessorAlarming processor(device);
    for (const Step& s : steps) {
        if (s.round) {
            processor.process(s.t, true);
        } else {
            processor.input()->push(timed(PointValue(1, s.value), s.t));
            // Engine time 0 takes in the value without moving the clock ahead, so a deadline
            // handled here is one that the value's own time stamp has passed.
            processor.process(0, true);
        }
    }
    std::vector<AlarmStateTransitionPtr> out;
    // tryPop gives a null pointer once the queue is empty, which ends the loop.
    for (auto t = processor.output()->tryPop(); t; t = processor.output()->tryPop()) {
        out.push_back(t);
    }
    return out;
}

void expectTransitions(const Case& c) {
    auto out = run(c.alarm, c.steps);
    // The loop below indexes both lists together, so a differing length has to end the case here.
    // ASSERT returns just from this function, and the caller goes on with its next case.
    ASSERT_EQ(out.size(), c.transitions.size()) << c.name;
    std::string lastOccurrence;
    std::vector<std::string> seen;
    for (size_t i = 0; i < out.size(); ++i) {
        const Expected& e = c.transitions[i];
        const AlarmStateTransition& t = *out[i];
        EXPECT_EQ(t.alarm, c.alarm->id) << c.name << " #" << i;
        EXPECT_EQ(t.type, e.type) << c.name << " #" << i;
        EXPECT_EQ(t.time, e.time) << c.name << " #" << i;
        EXPECT_EQ(t.rateLimitDelay, e.rateLimitDelay) << c.name << " #" << i;
        switch (e.occurrence) {
            case NONE:
                EXPECT_EQ(t.occurrence, "") << c.name << " #" << i;
                break;
            case NEW:
                EXPECT_EQ(t.occurrence.size(), 12u) << c.name << " #" << i;
                EXPECT_EQ(std::count(seen.begin(), seen.end(), t.occurrence), 0) << c.name << " #" << i;
                break;
            case SAME:
                EXPECT_EQ(t.occurrence, lastOccurrence) << c.name << " #" << i;
                break;
        }
        // The empty ID of a first normal state is not remembered, so SAME refers to a real
        // occurrence.
        if (!t.occurrence.empty()) {
            lastOccurrence = t.occurrence;
            seen.push_back(t.occurrence);
        }
    }
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The formula is in postfix form: variable 1, then 10, then the comparison. So 12 is in alarm and
// 5 is normal, and without delays a change is reported at once.
std::shared_ptr<DeviceAlarm> above10(Delays delays = {}) {
    return booleanAlarm("hot", "$1 10 >", false, delays);
}

}  // namespace

TEST(ProcessorAlarming, ReportsBooleanAlarmChangesThroughTheirDelays) {
    // In the delay lists the first number is the switch-on, the third the switch-off and the
    // fourth the reset delay. With 1000 and 300, the 12 at 0 starts the switch-on delay, the 5 at
    // 200 starts a reset due at 500, and the 12 at 400 cancels it. The first delay runs on, and
    // the occurrence has time 0. With a reset delay of 5000 the switch-on delay ends first and the
    // change is dropped; the 12 at 1100 starts anew and is reported with time 1100.
    const std::vector<Case> cases = {
        {"first value reports the state at once, later changes toggle",
         above10(),
         {V(5, 0), V(12, 100), V(13, 200), V(4, 300)},
         {RTN(0, NONE), OCC(100), RTN(300)}},
        {"first value in alarm reports an occurrence", above10(), {V(12, 0), V(5, 50)}, {OCC(0), RTN(50)}},
        {"switch-on delay reports with the time the change was first seen",
         above10({1000, 0, 0, 0}),
         {V(5, 0), V(12, 0), R(1000), R(1001)},
         {RTN(0, NONE), OCC(0)}},
        {"a value going back within the delay abandons the change",
         above10({1000, 0, 0, 0}),
         {V(5, 0), V(12, 0), V(5, 500), R(5000)},
         {RTN(0, NONE)}},
        {"a reset delay that the change cuts short lets the delay go on",
         above10({1000, 0, 0, 300}),
         {V(5, 0), V(12, 0), V(5, 200), V(12, 400), R(1000), R(1001)},
         {RTN(0, NONE), OCC(0)}},
        {"a reset delay that runs out abandons the change",
         above10({1000, 0, 0, 300}),
         {V(5, 0), V(12, 0), V(5, 200), R(500), R(501), R(5000)},
         {RTN(0, NONE)}},
        {"a delay that ends under a pending reset delay abandons the change; its "
         "stale deadline is ignored",
         above10({1000, 0, 0, 5000}),
         {V(5, 0), V(12, 0), V(5, 200), R(1001), V(12, 1100), R(2101), R(6000)},
         {RTN(0, NONE), OCC(1100)}},
        {"switch-off delay keeps the occurrence",
         above10({0, 0, 1000, 0}),
         {V(5, 0), V(12, 100), V(5, 200), R(1201)},
         {RTN(0, NONE), OCC(100), RTN(200)}},
        {"deadlines before a value's time stamp are handled first",
         above10({1000, 0, 0, 0}),
         {V(5, 0), V(12, 0), V(4, 1500)},
         {RTN(0, NONE), OCC(0), RTN(1500)}},
        {"a duplicate value is not evaluated again",
         above10({1000, 0, 0, 0}),
         {V(5, 0), V(12, 0), V(12, 900), R(1001)},
         {RTN(0, NONE), OCC(0)}},
    };
    for (const Case& c : cases) {
        expectTransitions(c);
    }
}

TEST(ProcessorAlarming, ReportsAUnaryOccurrencePerNewValue) {
    // The flag decides whether a repeated value counts. With duplicates ignored, 7, 7, 8 gives
    // occurrences at 0 and 20; otherwise 7, 7 gives one at 0 and one at 10. No returns to normal
    // are expected from a unary alarm.
    const std::vector<Case> cases = {
        {"duplicates ignored", unaryAlarm("u", "$1", true), {V(7, 0), V(7, 10), V(8, 20)}, {OCC(0), OCC(20)}},
        {"duplicates reported", unaryAlarm("u", "$1", false), {V(7, 0), V(7, 10)}, {OCC(0), OCC(10)}},
        {"a variable named twice gives one occurrence per value",
         unaryAlarm("u", "$1 $1 ==", false),
         {V(7, 0)},
         {OCC(0)}},
    };
    for (const Case& c : cases) {
        expectTransitions(c);
    }
}

TEST(ProcessorAlarming, LimitsOccurrencesToTenPerFiveMinuteWindow) {
    std::vector<Step> unarySteps;
    std::vector<Expected> unaryExpected;
    // Eleven values at 1000 to 11000: the first nine are plain occurrences, the tenth at 10000
    // announces the limit, and the eleventh yields nothing.
    for (int i = 0; i < 11; ++i) {
        unarySteps.push_back(V(i, 1000 + i * 1000));
        if (i < 9) {
            unaryExpected.push_back(OCC(1000 + i * 1000));
        }
    }
    // The window ends at 300000, counted from 0 and not from the first occurrence at 1000, so the
    // tenth one has 290000 left to wait.
    unaryExpected.push_back(OCC(10000, NEW, 300000 - 10000));
    unarySteps.push_back(V(50, 299999));  // still limited
    unarySteps.push_back(V(51, 300000));  // the window ends at 300000 inclusive
    unarySteps.push_back(V(52, 300001));
    unaryExpected.push_back(OCC(300001));

    std::vector<Step> booleanSteps;
    std::vector<Expected> booleanExpected = {RTN(0, NONE)};
    booleanSteps.push_back(V(5, 0));
    // The alarm values run from 12 up to 21 and the normal ones from 5 down to -4, so no two
    // neighbours are equal and none is passed over as a duplicate.
    for (int i = 0; i < 10; ++i) {
        booleanSteps.push_back(V(12 + i, 1000 + i * 1000));
        booleanSteps.push_back(V(5 - i, 1500 + i * 1000));
        // The tenth occurrence still gets its return at 10500, so the alarm does not stay open for
        // the rest of the window.
        booleanExpected.push_back(i < 9 ? OCC(1000 + i * 1000) : OCC(10000, NEW, 290000));
        booleanExpected.push_back(RTN(1500 + i * 1000));
    }
    booleanSteps.push_back(V(40, 20000));  // ignored until the window ends
    booleanSteps.push_back(V(41, 300001));
    booleanExpected.push_back(OCC(300001));

    const std::vector<Case> cases = {
        {"unary", unaryAlarm("u", "$1", true), unarySteps, unaryExpected},
        {"boolean returns to normal once more, then waits", above10(), booleanSteps, booleanExpected},
    };
    for (const Case& c : cases) {
        expectTransitions(c);
    }
}

TEST(ProcessorAlarming, WaitsSilentlyForEveryVariableOfItsFormula) {
    LogCapture log;
    // Taken as a difference, so that exceptions thrown by earlier tests do not count.
    const uint64_t throws = FenloTest::ThrowsSoFar();
    auto out = run(booleanAlarm("b", "$1 $2 >", false), {V(5, 0), V(6, 10), R(1000)});
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(log.text(), "");
    // Thousands of alarms wait so at every start: no exception for each.
    EXPECT_EQ(FenloTest::ThrowsSoFar() - throws, 0u);
}

TEST(ProcessorAlarming, LogsAnEvaluationErrorAndKeepsTheState) {
    LogCapture log;
    // Comparing an int with a bool fails inside the formula. The error goes to the log instead of
    // out of process, and the alarm gets no first state from it.
    auto out = run(booleanAlarm("b", "$1 true ==", false), {V(5, 0)});
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(
        log.contains("Error while calculating value for alarm b: Invalid "
                     "types for operator: int == bool"));
}

TEST(ProcessorAlarming, CarriesTheValuesTheFormulaSawAsContext) {
    auto out = run(above10(), {V(5, 0), V(12, 100)});
    ASSERT_EQ(out.size(), 2u);
    // The context is keyed by variable ID. Each transition has to hold the value of its own
    // evaluation, first 5 and then 12, and not the latest one.
    EXPECT_EQ(out[0]->context.at(1).asInt(), 5);
    EXPECT_EQ(out[1]->context.at(1).asInt(), 12);
    EXPECT_EQ(out[1]->context.size(), 1u);
}

TEST(ProcessorAlarming, DropsEveryValueWhileDisabled) {
    auto device = std::make_shared<Device>();
    device->addVariable(variable(1, PVT_INT32));
    device->addAlarm(above10());
    ProcessorAlarming processor(device);
    processor.input()->push(timed(PointValue(1, int32_t(12)), 0));
    // The disabled round throws the queued 12 away. Were it merely held back, the enabled round
    // after it would report an occurrence.
    processor.process(100, false);
    processor.process(200, true);
    EXPECT_TRUE(processor.output()->empty());
}

TEST(ProcessorAlarming, KeepsOneDeadlineEntryPerAlarmWhileDelaysComeAndGo) {
    auto device = std::make_shared<Device>();
    device->addVariable(variable(1, PVT_INT32));
    // A day's switch-on delay that every normal value abandons again.
    device->addAlarm(booleanAlarm("b", "$1 10 >", false, Delays{86400000, 0, 0, 0}));
    // The same with a reset delay in between, so both sets are used.
    device->addAlarm(booleanAlarm("r", "$1 10 >", false, Delays{86400000, 0, 0, 86400000}));
    ProcessorAlarming processor(device);
    // Even times bring a normal 5, odd ones a 12. That begins 1000 switch-on delays for b, all but
    // the last abandoned by the next value, and 999 reset delays for r, each cut short by the next
    // 12.
    for (uint64_t t = 0; t < 2000; ++t) {
        processor.input()->push(timed(PointValue(1, int32_t(t % 2 == 0 ? 5 : 12)), t));
    }
    processor.process(2000, true);
    // After so many restarts the count can stay this small if an ended or restarted delay gives up
    // its old entry; stale entries left behind would add up to hundreds.
    EXPECT_LE(processor.pendingDeadlines(), 3u);
    // The pending delay still ends as before.
    const uint64_t end = 1999 + 86400000 + 1;
    // The delay of b is over at 1999 + 86400000, and this round comes 1 later. The delay of r
    // began at 1, so its deadline lies earlier and its occurrence comes out first.
    processor.process(end, true);
    EXPECT_EQ(processor.pendingDeadlines(), 0u);
    std::vector<AlarmStateTransitionPtr> out;
    for (auto t = processor.output()->tryPop(); t; t = processor.output()->tryPop()) {
        out.push_back(t);
    }
    // Each alarm: its first state (normal), then the occurrence once its delay
    // ended: "r" kept the delay that began at 1 (its reset delays were cut
    // short), "b" the one that began at 1999.
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[2]->alarm, "r");
    EXPECT_EQ(out[2]->type, AlarmStateTransition::TYPE_OCC);
    EXPECT_EQ(out[2]->time, 1u);
    EXPECT_EQ(out[3]->alarm, "b");
    EXPECT_EQ(out[3]->type, AlarmStateTransition::TYPE_OCC);
    EXPECT_EQ(out[3]->time, 1999u);
}

// A flapping alarm while the broker is away, one occurrence per rate-limit
// window so none is limited: with small contexts, and with long texts that
// reach the bound after a few hundred.
TEST(ProcessorAlarming, DropsWholeOccurrencesOldestFirstWhenItsOutputIsFull) {
    struct Flood {
        const char* name;
        uint32_t type;
        const char* formula;
        std::function<PointValue(size_t)> value;  // normal for even i, in alarm for odd i
        size_t values;
    };
    // The two floods fill the queue in different ways: one by the number of entries, the other by
    // 8000 characters in each context. In the text formula a run of c sorts above b and is in
    // alarm, while a run of a sorts below it and is normal.
    const std::vector<Flood> floods = {
        {"small contexts", PVT_INT32, "$1 10 >",
         [](size_t i) { return PointValue(1, int32_t(i % 2 != 0 ? 12 : 5)); }, 10000},
        {"long texts", PVT_STR, "$1 \"b\" >",
         [](size_t i) { return PointValue(1, std::string(8000, i % 2 != 0 ? 'c' : 'a')); }, 1000},
    };
    for (const Flood& flood : floods) {
        auto device = std::make_shared<Device>();
        device->id = "dev";
        device->addVariable(variable(1, flood.type));
        device->addAlarm(booleanAlarm("b", flood.formula, false));
        LogCapture log;
        auto processor = std::make_unique<ProcessorAlarming>(device);
        auto output = processor->output();
        uint64_t last = 0;
        for (size_t i = 0; i < flood.values; ++i) {
            // A rate-limited alarm would swallow values, and the checks below count on one
            // transition for each value.
            last = i * ProcessorAlarming::kRateLimitPeriod;
            processor->input()->push(timed(flood.value(i), last));
        }
        // A single call works through the whole backlog while nobody takes from the output, so the
        // queue has to shed entries as it goes.
        processor->process(0, true);
        // Read before the queue is drained, as popping would shrink the figure.
        const size_t bytes = output->bytes();
        std::vector<AlarmStateTransitionPtr> kept;
        for (auto t = output->tryPop(); t; t = output->tryPop()) {
            kept.push_back(t);
        }
        processor.reset();  // reports what is still pending
        // Failures print to the captured output: end the capture first.
        const std::string text = log.text();
        EXPECT_LE(bytes, ProcessorAlarming::kOutputMaxBytes) << flood.name;
        // Every value gave a transition: the first state, then a change each.
        ASSERT_LT(kept.size(), flood.values) << flood.name;
        ASSERT_FALSE(kept.empty()) << flood.name;
        // The newest transition has to survive, since drops take from the oldest end.
        EXPECT_EQ(kept.back()->time, last) << flood.name;
        // Counts the kept entries independently of the queue's own figure: the struct itself plus
        // any string in its context.
        size_t held = 0;
        std::vector<std::string> begun;
        for (const auto& t : kept) {
            held += sizeof(AlarmStateTransition);
            for (const auto& entry : t->context) {
                held += entry.second.getType() == Evaluator::Type::STR ? entry.second.asString().size() : 0;
            }
            if (t->type == AlarmStateTransition::TYPE_OCC) {
                begun.push_back(t->occurrence);
            } else {
                // An occurrence and its return must be dropped together. The initial normal state
                // has an empty ID and would fail here too, so it has to be among the dropped ones.
                EXPECT_NE(std::find(begun.begin(), begun.end(), t->occurrence), begun.end())
                    << flood.name << ": a return without its occurrence at " << t->time;
            }
        }
        EXPECT_LE(held, ProcessorAlarming::kOutputMaxBytes) << flood.name;
        // The first drop is a single entry because the oldest one is the initial state, which
        // belongs to no occurrence.
        EXPECT_TRUE(contains(text,
                             "ProcessorAlarming: Output queue of device dev "
                             "full, dropped the oldest 1 entry (1 in all)"))
            << flood.name << text;
        // The total in the log must equal the values pushed less the transitions kept. It is
        // complete because the processor was destroyed before the log was read.
        EXPECT_TRUE(contains(text, " (" + std::to_string(flood.values - kept.size()) + " in all)"))
            << flood.name << text;
    }
}
