#include "liblodrin/queuethreadsafe.h"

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
    EXPECT_EQ(received, 500500);
    EXPECT_TRUE(q.empty());
}
