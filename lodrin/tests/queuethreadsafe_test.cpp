/*
 * Exercises a queue shared between threads: its length limit, the default that tryPop() gives on
 * an empty queue, and waitAndPop(), which sleeps until an element arrives. The single-threaded
 * tests check exact contents. The threaded ones compare sums, because the order in which several
 * consumers add up what they took is not fixed, and they join their threads before the queue goes
 * out of scope.
 */
#include "liblodrin/queuethreadsafe.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "liblodrin/point.h"

using namespace Lodrin;

TEST(QueueThreadsafe, DropsTheOldestElementBeyondItsLimit) {
    queue_threadsafe<PointPtr> q;
    q.setMaxSize(5);
    for (uint64_t t = 1; t <= 6; ++t) {
        q.push(std::make_shared<Point>(t));
    }
    EXPECT_EQ(q.size(), 5u);
    std::vector<uint64_t> times;
    while (!q.empty()) {
        times.push_back(q.tryPop()->time);
    }
    EXPECT_EQ(times, (std::vector<uint64_t>{2, 3, 4, 5, 6}));
}

TEST(QueueThreadsafe, ReturnsTheDefaultWhenEmpty) {
    queue_threadsafe<PointPtr> points;
    EXPECT_EQ(points.tryPop(), nullptr);
    queue_threadsafe<int> ints;
    EXPECT_EQ(ints.tryPop(-1), -1);
    ints.push(3);
    EXPECT_EQ(ints.tryPop(-1), 3);
}

TEST(QueueThreadsafe, KeepsEverythingWithoutLimitAndDoesNotTrimWhenALimitIsSet) {
    queue_threadsafe<int> q;
    for (int i = 0; i < 100; ++i) {
        q.push(i);
    }
    // A limit below the current length removes nothing by itself. The next push drops one element
    // for the one it adds, so the size stays at 100 and the front moves from 0 to 1.
    q.setMaxSize(10);
    EXPECT_EQ(q.size(), 100u);
    q.push(100);
    EXPECT_EQ(q.size(), 100u);
    EXPECT_EQ(q.tryPop(), 1);
}

TEST(QueueThreadsafe, WakesAWaitingConsumer) {
    queue_threadsafe<int> q;
    int received = 0;
    std::thread consumer([&] {
        for (int i = 0; i < 1000; ++i) {
            received += q.waitAndPop();
        }
    });
    std::thread producer([&] {
        for (int i = 1; i <= 1000; ++i) {
            q.push(i);
        }
    });
    producer.join();
    consumer.join();
    // 1000 * 1001 / 2. A plain int will do, since the consumer alone adds to it and it is read
    // after the join.
    EXPECT_EQ(received, 500500);
    EXPECT_TRUE(q.empty());
}

// Pushes signal only when someone waits, so the count of waiters must hold with several of them and
// for elements put back in front.
TEST(QueueThreadsafe, WakesEveryWaitingConsumerWhetherPushedOrPutBack) {
    queue_threadsafe<int> q;
    std::atomic<int> received{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> consumers;
    for (int c = 0; c < 3; ++c) {
        consumers.emplace_back([&] {
            // Three consumers take 400 each, 1200 in all, which is exactly the 600 pushed and the
            // 600 put back.
            for (int i = 0; i < 400; ++i) {
                received += q.waitAndPop();
                ++taken;
            }
        });
    }
    for (int i = 1; i <= 600; ++i) {
        q.push(i);
    }
    // Now at least two consumers wait for more, and elements put back at once must wake them all.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::deque<int> back(600, 1);
    q.pushFront(back);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (taken < 1200 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Noted before the zeros go in, because they too raise the count to 1200.
    const bool allTaken = taken == 1200;
    // Consumers left asleep get zeros, so a failure ends instead of hanging.
    while (taken < 1200) {
        q.push(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (std::thread& t : consumers) {
        t.join();
    }
    EXPECT_TRUE(allTaken);
    EXPECT_EQ(received, 180300 + 600);
}
