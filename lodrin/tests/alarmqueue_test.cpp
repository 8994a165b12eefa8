/*
 * Plays short scripts of pushes and pops on an AlarmQueue and compares what is left in it, and how
 * many transitions the pushes reported as dropped, with a table. The byte bound comes from the
 * queue's own estimate for a small transition, so it follows the layout of the type. A separate
 * test checks that the estimate grows with the strings in a context.
 */
#include "liblodrin/alarmqueue.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace Lodrin;

namespace {

// One step on the queue: a push of a transition of an alarm, or (with pop set) a consumer's pop.
struct Op {
    bool pop;
    std::string alarm;
    int32_t type;
    std::string occurrence;
};
Op OCC(const std::string& alarm, const std::string& occurrence) {
    return Op{false, alarm, AlarmStateTransition::TYPE_OCC, occurrence};
}
Op RTN(const std::string& alarm, const std::string& occurrence) {
    return Op{false, alarm, AlarmStateTransition::TYPE_RTN, occurrence};
}
// Only the pop flag of this step is read; the loop goes on before it looks at the other fields.
const Op POP{true, "", 0, ""};

std::string describe(const AlarmStateTransition& t) {
    return std::string(alarmStateTransitionTypeName(t.type)) + " " + t.alarm + "/" + t.occurrence;
}

struct QueueCase {
    const char* name;
    std::vector<Op> ops;
    std::vector<std::string> kept;
    size_t dropped;
};

void PrintTo(const QueueCase& c, std::ostream* os) {
    *os << c.name;
}

class AlarmQueueBoundTest : public testing::TestWithParam<QueueCase> {};

// Room for three transitions without context: the fourth crosses the bound.
TEST_P(AlarmQueueBoundTest, DropsWholeOccurrencesOldestFirst) {
    AlarmStateTransition probe;
    probe.alarm = "a";
    probe.occurrence = "A1";
    const size_t one = AlarmQueue::estimateBytes(probe);
    AlarmQueue queue(3 * one);
    size_t dropped = 0;
    for (const Op& op : GetParam().ops) {
        if (op.pop) {
            // A script that pops from an empty queue is a mistake in the table, so the test ends
            // here. A popped transition counts neither as kept nor as dropped.
            ASSERT_TRUE(queue.tryPop());
            continue;
        }
        auto t = std::make_shared<AlarmStateTransition>();
        t->alarm = op.alarm;
        t->type = op.type;
        t->occurrence = op.occurrence;
        dropped += queue.push(t);
        // Checked after every push, since a queue that went over the bound and shrank later would
        // still end with the right contents.
        EXPECT_LE(queue.bytes(), 3 * one);
    }
    std::vector<std::string> kept;
    for (auto t = queue.tryPop(); t; t = queue.tryPop()) {
        kept.push_back(describe(*t));
    }
    EXPECT_EQ(kept, GetParam().kept);
    EXPECT_EQ(dropped, GetParam().dropped);
    EXPECT_EQ(queue.bytes(), 0u);
}

// In the second case A1, B1 and its return fill the queue. B2 pushes out A1, the return of A1 is
// then dropped on arrival, and A2 pushes out B1 with its return: 1 + 1 + 2 = 4 dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, AlarmQueueBoundTest,
    testing::Values(
        QueueCase{"AnOccurrenceGoesWithItsReturn",
             {OCC("a", "A1"), RTN("a", "A1"), OCC("b", "B1"), OCC("b", "B2")},
             {"occ b/B1", "occ b/B2"},
             2},
        QueueCase{"AnOpenOccurrenceDroppedTakesItsLaterReturnAlong",
             {OCC("a", "A1"), OCC("b", "B1"), RTN("b", "B1"), OCC("b", "B2"), RTN("a", "A1"), OCC("a", "A2")},
             {"occ b/B2", "occ a/A2"},
             4},
        QueueCase{"AReturnWhoseOccurrenceWasTakenStays",
             {OCC("a", "A1"), POP, RTN("a", "A1"), OCC("b", "B1"), RTN("b", "B1"), OCC("b", "B2")},
             {"rtn a/A1", "occ b/B2"},
             2},
        QueueCase{"TheFirstReportOfANormalStateGoesAlone",
             {RTN("a", ""), OCC("b", "B1"), RTN("b", "B1"), OCC("b", "B2")},
             {"occ b/B1", "rtn b/B1", "occ b/B2"},
             1},
        QueueCase{"UnaryOccurrencesGoOneByOne",
             {OCC("u", "U1"), OCC("u", "U2"), OCC("u", "U3"), OCC("u", "U4"), OCC("u", "U5")},
             {"occ u/U3", "occ u/U4", "occ u/U5"},
             2}),
    [](const testing::TestParamInfo<QueueCase>& info) { return std::string(info.param.name); });

}  // namespace

TEST(AlarmQueue, CountsTheContextsStringsInItsEstimate) {
    AlarmStateTransition t;
    t.alarm = "a";
    const size_t bare = AlarmQueue::estimateBytes(t);
    // The characters of so long a string lie outside the string object, so an estimate made of
    // object sizes alone would miss them.
    t.context.emplace(1, Evaluator::Value(std::string(10000, 'x')));
    EXPECT_GE(AlarmQueue::estimateBytes(t), bare + 10000);
}
