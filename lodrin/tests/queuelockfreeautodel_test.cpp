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
        Tracked out;
        ASSERT_TRUE(q.pop(out));
        EXPECT_EQ(out.value, 1);
        q.push(Tracked(4));
        ASSERT_TRUE(q.pop(out));
        EXPECT_EQ(out.value, 2);
        ASSERT_TRUE(q.pop(out));
        EXPECT_EQ(out.value, 3);
    }
    // The objects pushed by pointer, the one still queued and every slot are gone with the queue.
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

// A batch goes in as its values would one by one: in order, growing the ring, and past the maximum
// the oldest are dropped and counted, those of the batch itself included.
TEST(QueueLockfreeAutodel, TakesABatchAsItsValuesOneByOne) {
    {
        queue_lockfree_autodel<Tracked> q(20);
        // The consumer is woken by the first object into an empty queue, a batch's as well.
        int wakes = 0;
        q.setOnFirstPush([&wakes] { ++wakes; });
        q.push(Tracked(0));
        EXPECT_EQ(wakes, 1);
        std::vector<Tracked> batch;
        for (int i = 1; i <= 24; ++i) {
            batch.emplace_back(i);
        }
        EXPECT_EQ(q.pushAll(batch.data(), 10), 0u);
        EXPECT_EQ(q.pushAll(batch.data() + 10, 14), 5u);
        EXPECT_EQ(q.size(), 20u);
        std::vector<int> values;
        Tracked out;
        while (q.pop(out)) {
            values.push_back(out.value);
        }
        ASSERT_EQ(values.size(), 20u);
        EXPECT_EQ(values.front(), 5);
        EXPECT_EQ(values.back(), 24);
        EXPECT_EQ(wakes, 1);
        EXPECT_EQ(q.pushAll(batch.data(), 0), 0u);
        EXPECT_TRUE(q.empty());
        EXPECT_EQ(q.pushAll(batch.data(), 2), 0u);
        EXPECT_EQ(wakes, 2);
    }
    EXPECT_EQ(Tracked::alive, 0);
}

TEST(QueueLockfreeAutodel, KeepsOrderWhileItWrapsAndGrows) {
    queue_lockfree_autodel<TimedPointValue> q;
    int next = 0;
    int expected = 0;
    TimedPointValue out;
    // Pushes outrun pops, so the ring grows several times with its front somewhere in the middle.
    for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < 7; ++i) {
            q.push(TimedPointValue(PointValue(1, int32_t(next++)), 0));
        }
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(q.pop(out));
            ASSERT_EQ(out.payload.i32, expected++);
        }
        ASSERT_EQ(q.size(), size_t(next - expected));
    }
    while (q.pop(out)) {
        ASSERT_EQ(out.payload.i32, expected++);
    }
    EXPECT_EQ(expected, next);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.size(), 0u);
}

TEST(QueueLockfreeAutodel, CountsWhatTheConsumerHasTakenButNotPopped) {
    queue_lockfree_autodel<TimedPointValue> q(4);
    for (int i = 1; i <= 4; ++i) {
        EXPECT_FALSE(q.push(TimedPointValue(PointValue(1, int32_t(i)), 0)));
    }
    TimedPointValue out;
    ASSERT_TRUE(q.pop(out));
    EXPECT_EQ(out.payload.i32, 1);
    // The three taken with the first pop are still queued for size and empty, but no longer the
    // oldest a full queue drops: those are the values the consumer has not reached.
    EXPECT_EQ(q.size(), 3u);
    EXPECT_FALSE(q.empty());
    std::vector<bool> dropped;
    for (int i = 5; i <= 9; ++i) {
        dropped.push_back(q.push(TimedPointValue(PointValue(1, int32_t(i)), 0)));
    }
    EXPECT_EQ(dropped, (std::vector<bool>{false, false, false, false, true}));
    EXPECT_EQ(q.size(), 7u);
    std::vector<int> values;
    while (q.pop(out)) {
        values.push_back(out.payload.i32);
    }
    EXPECT_EQ(values, (std::vector<int>{2, 3, 4, 6, 7, 8, 9}));
}

TEST(QueueLockfreeAutodel, BoundsObjectsPushedByPointerToo) {
    queue_lockfree_autodel<Tracked> q(2);
    EXPECT_FALSE(q.push(new Tracked(1)));
    EXPECT_FALSE(q.push(std::make_unique<Tracked>(2)));
    EXPECT_TRUE(q.push(new Tracked(3)));
    EXPECT_EQ(q.size(), 2u);
    Tracked out;
    ASSERT_TRUE(q.pop(out));
    EXPECT_EQ(out.value, 2);
    ASSERT_TRUE(q.pop(out));
    EXPECT_EQ(out.value, 3);
    EXPECT_FALSE(q.pop(out));
}

// Producers push numbered values while one consumer pops: per producer every value arrives once and
// in order, and with a maximum length every value not delivered was reported dropped by its push.
TEST(QueueLockfreeAutodel, StressFromManyProducersLosesNothingUnreported) {
    for (const size_t maxSize : {size_t(0), size_t(100)}) {
        SCOPED_TRACE("maximum length " + std::to_string(maxSize));
        queue_lockfree_autodel<TimedPointValue> q(maxSize);
        constexpr int kProducers = 3;
        constexpr int kPerProducer = 20000;
        std::atomic<int> done{0};
        std::atomic<uint64_t> droppedTotal{0};
        std::atomic<int> pushed{0};
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p] {
                uint64_t dropped = 0;
                for (int i = 0; i < kPerProducer; ++i) {
                    // Every third value carries a string too long for the string's own buffer.
                    TimedPointValue value =
                        i % 3 == 0
                            ? TimedPointValue(PointValue(uint16_t(p), std::string(40, 'a' + p)), uint64_t(i))
                            : TimedPointValue(PointValue(uint16_t(p), int32_t(i)), uint64_t(i));
                    dropped += q.push(value) ? 1 : 0;
                    ++pushed;
                }
                droppedTotal += dropped;
                ++done;
            });
        }
        std::vector<int64_t> last(kProducers, -1);
        uint64_t received = 0;
        TimedPointValue out;
        bool ordered = true;
        // The consumer starts late, so a bounded queue has certainly dropped.
        while (pushed.load() < 1000) {
            std::this_thread::yield();
        }
        for (;;) {
            const bool finished = done.load() == kProducers;
            if (!q.pop(out)) {
                if (finished) {
                    break;
                }
                std::this_thread::yield();
                continue;
            }
            ++received;
            const int64_t seq = int64_t(out.timestamp);
            ordered = ordered && out.id < kProducers && seq > last[out.id];
            if (seq % 3 == 0) {
                ordered = ordered && out.str == std::string(40, 'a' + out.id);
            } else {
                ordered = ordered && out.payload.i32 == seq;
            }
            last[out.id] = seq;
        }
        for (auto& t : producers) {
            t.join();
        }
        EXPECT_TRUE(ordered);
        EXPECT_EQ(received + droppedTotal.load(), uint64_t(kProducers) * kPerProducer);
        if (maxSize == 0) {
            EXPECT_EQ(droppedTotal.load(), 0u);
            for (int p = 0; p < kProducers; ++p) {
                EXPECT_EQ(last[p], kPerProducer - 1);
            }
        } else {
            EXPECT_GT(droppedTotal.load(), 0u);
        }
    }
}
