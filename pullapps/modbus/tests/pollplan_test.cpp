/*
 * Checks how planReads groups variables into as few Modbus reads as the tables, the allowed gap
 * and the size limits permit, and how splitRequest takes such a read apart again. Each request
 * lists its members as indexes into the input list, which is how a result finds its way back to
 * the variables.
 */
#include "pollplan.h"

#include <gtest/gtest.h>

#include <vector>

using namespace PullappModbus;

namespace {

// A request as start, count and members, for compact expectations.
struct Span {
    Table table;
    uint16_t start;
    uint16_t count;
    std::vector<size_t> members;
};

std::vector<PlanItem> items(const std::vector<std::tuple<Table, uint16_t, uint16_t>>& spans) {
    std::vector<PlanItem> result;
    for (const auto& [table, offset, count] : spans) {
        // The size before the insertion is the item's own position, so the first item gets index
        // 0.
        result.push_back(PlanItem{table, offset, count, result.size()});
    }
    return result;
}

// A wrong number of requests ends only this helper, before the loop could index past the shorter
// list.
void expectPlan(const std::vector<ReadRequest>& plan, const std::vector<Span>& expected) {
    ASSERT_EQ(plan.size(), expected.size());
    for (size_t i = 0; i < plan.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(plan[i].table, expected[i].table);
        EXPECT_EQ(plan[i].start, expected[i].start);
        EXPECT_EQ(plan[i].count, expected[i].count);
        EXPECT_EQ(plan[i].members, expected[i].members);
    }
}

const Table HR = Table::HoldingRegister;
const Table IR = Table::InputRegister;
const Table CO = Table::Coil;
const Table DI = Table::DiscreteInput;

}  // namespace

TEST(PollPlan, MergesAdjacentRegistersOfOneTableIntoOneRead) {
    expectPlan(planReads(items({{HR, 10, 1}, {HR, 11, 2}, {HR, 13, 1}}), 0), {{HR, 10, 4, {0, 1, 2}}});
}

// Members follow the address and not the input order: register 5 is item 2 and register 6 is item
// 1, which gives {2, 1}.
TEST(PollPlan, KeepsTablesApartAndOrdersByTableAndAddress) {
    expectPlan(planReads(items({{IR, 5, 1}, {HR, 6, 1}, {HR, 5, 1}, {CO, 5, 1}, {DI, 6, 1}}), 8),
               {{HR, 5, 2, {2, 1}}, {IR, 5, 1, {0}}, {CO, 5, 1, {3}}, {DI, 6, 1, {4}}});
}

TEST(PollPlan, ReadsAcrossGapsUpToTheLimitOnly) {
    // A gap of 8 registers is bridged, a gap of 9 is not.
    expectPlan(planReads(items({{HR, 0, 2}, {HR, 10, 1}, {HR, 20, 1}}), 8),
               {{HR, 0, 11, {0, 1}}, {HR, 20, 1, {2}}});
    expectPlan(planReads(items({{HR, 0, 2}, {HR, 10, 1}}), 0), {{HR, 0, 2, {0}}, {HR, 10, 1, {1}}});
}

// 8 registers are 16 bytes, or 128 bits. Coils 1 to 128 are exactly that gap and are bridged,
// while 130 to 399 are 270 bits and start a new request.
TEST(PollPlan, ScalesTheGapForBitsToTheSameNumberOfBytes) {
    expectPlan(planReads(items({{CO, 0, 1}, {CO, 129, 1}, {CO, 400, 1}}), 8),
               {{CO, 0, 130, {0, 1}}, {CO, 400, 1, {2}}});
}

// Items with the same start keep their input order, so item 2 comes before item 1, which starts at
// 101.
TEST(PollPlan, MergesOverlappingVariables) {
    // A 32-bit value and the 16-bit view of its low word share registers.
    expectPlan(planReads(items({{HR, 100, 2}, {HR, 101, 1}, {HR, 100, 4}}), 0), {{HR, 100, 4, {0, 2, 1}}});
}

// 130 single registers become 125 and 5, and 2001 bits become 2000 and 1.
TEST(PollPlan, StaysWithinTheModbusLimitsPerRequest) {
    std::vector<std::tuple<Table, uint16_t, uint16_t>> registers;
    for (uint16_t i = 0; i < 130; ++i) {
        registers.emplace_back(HR, i, 1);
    }
    std::vector<ReadRequest> plan = planReads(items(registers), 8);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].count, kMaxRegistersPerRead);
    EXPECT_EQ(plan[1].start, 125);
    EXPECT_EQ(plan[1].count, 5);

    // A two-register value that would cross the limit starts the next request.
    plan = planReads(items({{HR, 0, 1}, {HR, 124, 2}}), 125);
    // One read would cover registers 0 to 125, which is 126. The gap of 123 is within the limit of
    // 125, so only the size can cause the split.
    ASSERT_EQ(plan.size(), 2u);

    std::vector<std::tuple<Table, uint16_t, uint16_t>> bits;
    for (uint16_t i = 0; i < 2001; ++i) {
        bits.emplace_back(DI, i, 1);
    }
    plan = planReads(items(bits), 0);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].count, kMaxBitsPerRead);
    EXPECT_EQ(plan[1].start, 2000);
}

// The end of this read is 65536, which does not fit the 16 bits of an offset and would wrap to 0.
TEST(PollPlan, ReachesTheLastRegisterWithoutOverflow) {
    expectPlan(planReads(items({{HR, 65534, 1}, {HR, 65535, 1}}), 8), {{HR, 65534, 2, {0, 1}}});
}

TEST(PollPlan, PlansNothingForNoVariables) {
    EXPECT_TRUE(planReads({}, 8).empty());
}

TEST(PollPlan, SplitsARequestIntoOneReadPerVariable) {
    std::vector<PlanItem> all = items({{HR, 0, 2}, {HR, 5, 1}, {IR, 0, 1}});
    std::vector<ReadRequest> plan = planReads(all, 8);
    ASSERT_EQ(plan.size(), 2u);
    // Both variables were merged across registers 2 to 4. After the split each is read alone,
    // without that gap. The list must be the one the plan was made from, since members are
    // positions in it.
    expectPlan(splitRequest(plan[0], all), {{HR, 0, 2, {0}}, {HR, 5, 1, {1}}});
}
