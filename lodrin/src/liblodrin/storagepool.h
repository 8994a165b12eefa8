#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace Lodrin {

// A few threads that run the maintenance passes of every storage, each pass when its storage asks
// for one (wake) or at the time its last pass named, so a gateway of thousands of devices neither
// keeps a thread per device nor wakes them while nothing happens. The passes of one job never run at
// once; a wake while its pass runs gives one more pass after it.
class StoragePool {
public:
    // Steady milliseconds; tests pass a clock of their own and call poke after moving it.
    using ClockFunction = std::function<uint64_t()>;
    // One pass at now; returns when the next one is due at the latest, or kNever.
    using Pass = std::function<uint64_t(uint64_t now)>;
    static constexpr uint64_t kNever = UINT64_MAX;
    static constexpr size_t kDefaultThreads = 4;

    class Job {
    public:
        ~Job() { cancel(); }
        Job(const Job&) = delete;
        Job& operator=(const Job&) = delete;
        // A pass as soon as a thread is free.
        void wake();
        // No pass after this returns; waits for one that runs, unless called from it.
        void cancel();

    private:
        friend class StoragePool;
        Job(StoragePool& pool, Pass pass) : pool_(pool), pass_(std::move(pass)) {}
        StoragePool& pool_;
        Pass pass_;
        // All under the pool's mutex.
        bool queued_ = false;
        bool running_ = false;
        bool again_ = false;
        bool cancelled_ = false;
        uint64_t timer_ = kNever;
        std::thread::id runner_;
    };

    // threads 0: the default (the cores, at most kDefaultThreads).
    explicit StoragePool(size_t threads = 0, ClockFunction clock = nullptr);
    ~StoragePool();
    StoragePool(const StoragePool&) = delete;
    StoragePool& operator=(const StoragePool&) = delete;

    // A job of this pool; its first pass comes with its first wake.
    std::unique_ptr<Job> add(Pass pass);
    // Threads now running passes or waiting for them; they start with the first job.
    size_t threads() const;
    void setThreads(size_t threads);
    // Passes run so far, all jobs together.
    uint64_t passes() const;
    // Makes the threads look at the clock again.
    void poke();
    // Waits until no pass is due or running.
    void waitIdle();
    uint64_t now() const { return clock_(); }

    // The pool of the process's storages; its size is set by setSharedThreads, by default before the
    // first storage starts, later ones resize it.
    static std::shared_ptr<StoragePool> shared();
    static void setSharedThreads(size_t threads);

private:
    void worker_(size_t index, uint64_t id);
    // Under the mutex.
    void schedule_(Job& job);
    void startThreads_();
    bool busy_() const;

    ClockFunction clock_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Job*> ready_;
    std::set<std::pair<uint64_t, Job*>> timers_;
    std::vector<std::thread> threads_;
    // The worker each slot of threads_ holds: one moved out to be joined leaves when it sees another.
    std::vector<uint64_t> workers_;
    uint64_t lastWorker_ = 0;
    size_t wanted_ = 0;
    bool started_ = false;
    size_t passing_ = 0;
    uint64_t passes_ = 0;
    bool stop_ = false;
};

}  // namespace Lodrin
