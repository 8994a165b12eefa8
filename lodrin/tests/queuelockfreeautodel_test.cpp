#include "liblodrin/queuelockfreeautodel.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "liblodrin/pointvalue.h"

using namespace Lodrin;

namespace {

struct Tracked {
    static std::atomic<int> alive;
    int value = 0;
    Tracked() { ++alive; }
    explicit Tracked(int v) : value(v) { ++alive; }
    Tracked(const Tracked& o) : value(o.value) { ++alive; }
    Tracked& operator=(const Tracked& o) = default;
    ~Tracked() { --alive; }
};

std::atomic<int> Tracked::alive{0};

}  // namespace

TEST(QueueLockfreeAutodel, HandsOutCopiesInOrder) {
    queue_lockfree_autodel<TimedPointValue> q;
    TimedPointValue v(PointValue(7, int32_t(42)), 1000);
    q.push(v);
    q.push(std::make_unique<TimedPointValue>(PointValue(8, "x"), 2000));
    TimedPointValue out;
    ASSERT_TRUE(q.pop(out));
    EXPECT_TRUE(out == v);
    EXPECT_EQ(out.timestamp, 1000u);
    ASSERT_TRUE(q.pop(out));
    EXPECT_EQ(out.str, "x");
    EXPECT_EQ(out.timestamp, 2000u);
    EXPECT_FALSE(q.pop(out));
    EXPECT_EQ(out.str, "x");
}

TEST(QueueLockfreeAutodel, DeletesWhatItOwns) {
    ASSERT_EQ(Tracked::alive, 0);
    {
        queue_lockfree_autodel<Tracked> q;
        q.push(Tracked(1));
        q.push(new Tracked(2));
        q.push(std::make_unique<Tracked>(3));
        EXPECT_EQ(Tracked::alive, 3);
        Tracked out;
        ASSERT_TRUE(q.pop(out));
        EXPECT_EQ(out.value, 1);
        EXPECT_EQ(Tracked::alive, 4);  // two queued, out, and the popped one kept as a spare
        q.push(Tracked(4));
        EXPECT_EQ(Tracked::alive, 4);  // the copy went into the spare
        ASSERT_TRUE(q.pop(out));
        EXPECT_EQ(out.value, 2);
    }
    EXPECT_EQ(Tracked::alive, 0);
}

TEST(QueueLockfreeAutodel, PassesEveryValueFromManyProducers) {
    queue_lockfree_autodel<TimedPointValue> q;
    constexpr int kProducers = 2;
    constexpr int kPerProducer = 5000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&q, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                q.push(TimedPointValue(PointValue(uint16_t(p), int32_t(i)), 0));
            }
        });
    }
    int64_t sum = 0;
    int received = 0;
    TimedPointValue out;
    while (received < kProducers * kPerProducer) {
        if (q.pop(out)) {
            sum += out.payload.i32;
            ++received;
        }
    }
    for (auto& t : producers) {
        t.join();
    }
    EXPECT_EQ(sum, int64_t(kProducers) * kPerProducer * (kPerProducer - 1) / 2);
    EXPECT_TRUE(q.empty());
}

TEST(QueueLockfreeAutodel, DropsTheOldestBeyondItsMaximumWithoutLeaking) {
    {
        queue_lockfree_autodel<Tracked> q(3);
        std::vector<bool> dropped;
        for (int i = 1; i <= 5; ++i) {
            dropped.push_back(q.push(Tracked(i)));
        }
        EXPECT_EQ(dropped, (std::vector<bool>{false, false, false, true, true}));
        std::vector<int> values;
        Tracked out;
        while (q.pop(out)) {
            values.push_back(out.value);
        }
        EXPECT_EQ(values, (std::vector<int>{3, 4, 5}));
        EXPECT_FALSE(q.push(Tracked(6)));
    }
    EXPECT_EQ(Tracked::alive, 0);
}
