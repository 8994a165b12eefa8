/*
 * Checks that a StoragePool runs its jobs when they are woken or when the time returned by their
 * last pass has come. The tests add jobs whose callbacks count passes, wake them, and call
 * waitIdle before comparing counters, so no pass is still under way at that moment. Where time
 * matters, the pool reads a clock the test sets by hand, and poke makes the threads look at it
 * again after a change. The last test works on the shared pool and changes its thread count for
 * the whole process.
 */
#include "liblodrin/storagepool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "liblodrin/processorstorage.h"

using namespace Lodrin;

namespace {

// Steady milliseconds the test moves by hand.
struct ManualPoolClock {
    std::atomic<uint64_t> now{1000};
    // The returned function reads now through this, so the clock must outlive the pool. Declared
    // before the pool, it is destroyed after it.
    StoragePool::ClockFunction function() {
        return [this] { return now.load(); };
    }
};

}  // namespace

TEST(StoragePool, RunsAJobAgainOnlyWhenWokenOrAtTheTimeItNamed) {
    ManualPoolClock clock;
    StoragePool pool(2, clock.function());
    std::atomic<uint64_t> next{StoragePool::kNever};
    std::atomic<int> passes{0};
    auto job = pool.add([&](uint64_t) {
        ++passes;
        return next.load();
    });
    pool.waitIdle();
    EXPECT_EQ(passes, 0) << "a job starts with its first wake";
    next = 1500;
    job->wake();
    pool.waitIdle();
    EXPECT_EQ(passes, 1);
    // Quiet until the time named: the clock moves, the threads look, and nothing runs.
    clock.now = 1499;
    pool.poke();
    pool.waitIdle();
    EXPECT_EQ(passes, 1);
    // Set before the clock reaches 1500: the pass that falls due then returns kNever. Returning
    // 1500 again would name a time already reached.
    next = StoragePool::kNever;
    clock.now = 1500;
    pool.poke();
    pool.waitIdle();
    EXPECT_EQ(passes, 2);
    clock.now = 1000000;
    pool.poke();
    pool.waitIdle();
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(pool.passes(), 2u);
}

TEST(StoragePool, NeverRunsTwoPassesOfOneJobAtOnceAndLosesNoWake) {
    StoragePool pool(4);
    struct Counted {
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
        std::atomic<int> passes{0};
        std::unique_ptr<StoragePool::Job> job;
    };
    // Sized once and never grown, since the callbacks hold references to the elements and the
    // atomics cannot be moved.
    std::vector<Counted> jobs(8);
    for (Counted& c : jobs) {
        c.job = pool.add([&c](uint64_t) {
            if (c.inside.fetch_add(1) != 0) {
                ++c.overlaps;
            }
            std::this_thread::yield();
            ++c.passes;
            c.inside.fetch_sub(1);
            return StoragePool::kNever;
        });
    }
    std::vector<std::thread> wakers;
    for (int t = 0; t < 4; ++t) {
        wakers.emplace_back([&jobs] {
            // Each thread wakes each of the 8 jobs 250 times, so a job gets 1000 wakes, many while
            // its pass is running.
            for (int i = 0; i < 2000; ++i) {
                jobs[i % jobs.size()].job->wake();
            }
        });
    }
    for (std::thread& t : wakers) {
        t.join();
    }
    pool.waitIdle();
    for (Counted& c : jobs) {
        EXPECT_EQ(c.overlaps, 0);
        // Wakes may merge into one pass, so the exact number of passes is open here.
        EXPECT_GE(c.passes, 1);
        // A wake after the last pass began gets one more: a pass now sees everything woken for.
        const int before = c.passes;
        c.job->wake();
        pool.waitIdle();
        EXPECT_EQ(c.passes, before + 1);
    }
}

TEST(StoragePool, CancelWaitsForARunningPassAndEndsTheJob) {
    StoragePool pool(1);
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    std::atomic<int> passes{0};
    auto job = pool.add([&](uint64_t now) {
        ++passes;
        entered = true;
        while (!release) {
            std::this_thread::yield();
        }
        finished = true;
        return now;  // would run again at once
    });
    job->wake();
    // Cancel must meet a pass that has begun, so the test first waits for the callback to report
    // itself.
    while (!entered) {
        std::this_thread::yield();
    }
    // Mostly let go while cancel waits; when the thread comes first, the pass may have run again
    // before cancel, but never after it.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release = true;
    });
    job->cancel();
    EXPECT_TRUE(finished);
    const int cancelledAfter = passes;
    releaser.join();
    pool.waitIdle();
    job->wake();
    pool.waitIdle();
    EXPECT_EQ(passes, cancelledAfter);
}

TEST(StoragePool, ChangesItsThreadCountWhileRunning) {
    StoragePool pool(2);
    std::atomic<int> passes{0};
    auto job = pool.add([&](uint64_t) {
        ++passes;
        return StoragePool::kNever;
    });
    EXPECT_EQ(pool.threads(), 2u);
    for (size_t n : {5u, 1u, 3u}) {
        pool.setThreads(n);
        EXPECT_EQ(pool.threads(), n);
        const int before = passes;
        job->wake();
        pool.waitIdle();
        EXPECT_EQ(passes, before + 1);
    }
}

TEST(StoragePool, TakesTheSharedThreadCountFromTheStorageSettings) {
    ProcessorStorage::applySettings(
        [](const std::string& key) { return key == "storage_threads" ? std::string("3") : std::string(); });
    auto pool = StoragePool::shared();
    auto job = pool->add([](uint64_t) { return StoragePool::kNever; });
    EXPECT_EQ(pool->threads(), 3u);
    // Zero selects the default: kDefaultThreads, or the number of hardware threads if that is
    // smaller. The inner max covers hardware_concurrency returning 0 when the number is unknown.
    StoragePool::setSharedThreads(0);
    EXPECT_EQ(pool->threads(), std::min<size_t>(StoragePool::kDefaultThreads,
                                                std::max(1u, std::thread::hardware_concurrency())));
}
