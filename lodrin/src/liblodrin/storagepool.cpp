/*
 * Workers take jobs from a ready queue, run each pass with the mutex released, and file the time
 * it returns in a set of timers. A wake or a due timer puts a job back in the queue. One mutex
 * guards the queue, the timers, the worker slots and the jobs' flags. One condition variable tells
 * workers to look again, the other tells waiters that a pass ended or a job was cancelled.
 */
#include "liblodrin/storagepool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <string>

#include "logger.h"

namespace Lodrin {

namespace {

uint64_t steadyMilliseconds() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

size_t defaultThreads() {
    // hardware_concurrency may return 0 when the count is unknown; 16 cores give 4 threads, 2
    // cores give 2.
    const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
    return std::min(cores, StoragePool::kDefaultThreads);
}

std::mutex g_sharedMutex;
std::shared_ptr<StoragePool> g_shared;
size_t g_sharedThreads = 0;

}  // namespace

StoragePool::StoragePool(size_t threads, ClockFunction clock)
    : clock_(clock ? std::move(clock) : ClockFunction(&steadyMilliseconds)),
      wanted_(threads != 0 ? threads : defaultThreads()) {}

StoragePool::~StoragePool() {
    {
        // Set under the mutex, so no worker can check stop_ and then miss the notify. Jobs still
        // queued are not run, and each Job must be gone before its pool, whose mutex its cancel
        // locks.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

std::unique_ptr<StoragePool::Job> StoragePool::add(Pass pass) {
    std::unique_ptr<Job> job(new Job(*this, std::move(pass)));
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) {
        startThreads_();
    }
    return job;
}

void StoragePool::startThreads_() {
    started_ = true;
    while (threads_.size() < wanted_) {
        const size_t index = threads_.size();
        // IDs are not reused. Shrinking from 4 to 2 and growing back gives slots 2 and 3 the IDs 5
        // and 6, so the old workers 3 and 4 still see that they must leave.
        const uint64_t id = ++lastWorker_;
        workers_.push_back(id);
        threads_.emplace_back([this, index, id] { worker_(index, id); });
    }
}

size_t StoragePool::threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size();
}

void StoragePool::setThreads(size_t threads) {
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wanted_ = threads != 0 ? threads : defaultThreads();
        // Workers beyond the new count leave by themselves; they are joined outside the lock.
        while (threads_.size() > wanted_) {
            ended.push_back(std::move(threads_.back()));
            threads_.pop_back();
            workers_.pop_back();
        }
        wake_.notify_all();
        if (started_) {
            startThreads_();
        }
    }
    for (std::thread& thread : ended) {
        // Waits for a pass the worker still runs, so a pass must not call setThreads: it might
        // join its own thread.
        thread.join();
    }
}

uint64_t StoragePool::passes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return passes_;
}

void StoragePool::poke() {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_.notify_all();
}

bool StoragePool::busy_() const {
    // A due timer counts as work even before a worker has moved it to the queue.
    return !ready_.empty() || passing_ > 0 || (!timers_.empty() && timers_.begin()->first <= clock_());
}

void StoragePool::waitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.notify_all();
    done_.wait(lock, [this] { return !busy_(); });
}

void StoragePool::schedule_(Job& job) {
    if (job.cancelled_) {
        return;
    }
    if (job.running_) {
        // However many wakes come during a pass, they add up to one more.
        job.again_ = true;
        return;
    }
    if (job.queued_) {
        return;
    }
    job.queued_ = true;
    ready_.push_back(&job);
    wake_.notify_one();
}

void StoragePool::Job::wake() {
    std::lock_guard<std::mutex> lock(pool_.mutex_);
    pool_.schedule_(*this);
}

void StoragePool::Job::cancel() {
    std::unique_lock<std::mutex> lock(pool_.mutex_);
    // Set first: from here schedule_ refuses the job and a pass that is ending files no new timer.
    cancelled_ = true;
    if (queued_) {
        pool_.ready_.erase(std::find(pool_.ready_.begin(), pool_.ready_.end(), this));
        queued_ = false;
    }
    if (timer_ != kNever) {
        pool_.timers_.erase({timer_, this});
        timer_ = kNever;
    }
    // From its own pass, waiting would never end. The job may be cancelled there but not
    // destroyed, as the worker still writes to it afterwards.
    if (runner_ != std::this_thread::get_id()) {
        pool_.done_.wait(lock, [this] { return !running_; });
    }
    pool_.done_.notify_all();
}

void StoragePool::worker_(size_t index, uint64_t id) {
    FENLO_LOG_DEBUG("Starting thread");
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_ && index < workers_.size() && workers_[index] == id) {
        // Due timers join the ready ones even while there is always work: a sync is never starved.
        if (!timers_.empty()) {
            const uint64_t now = clock_();
            while (!timers_.empty() && timers_.begin()->first <= now) {
                Job* job = timers_.begin()->second;
                timers_.erase(timers_.begin());
                job->timer_ = kNever;
                // A job woken early keeps its old timer, which may come due during the pass;
                // schedule_ then only sets again_.
                schedule_(*job);
            }
        }
        if (ready_.empty()) {
            if (timers_.empty()) {
                wake_.wait(lock);
            } else {
                const uint64_t now = clock_();
                const uint64_t due = timers_.begin()->first;
                wake_.wait_for(lock, std::chrono::milliseconds(due > now ? due - now : 0));
            }
            continue;
        }
        Job* job = ready_.front();
        ready_.pop_front();
        job->queued_ = false;
        // Marked before unlocking, so a wake during the pass cannot queue the job for a second
        // worker.
        job->running_ = true;
        job->runner_ = std::this_thread::get_id();
        ++passing_;
        lock.unlock();
        // Stays kNever if the pass throws: the job then runs again only when woken or when an
        // earlier timer came due meanwhile.
        uint64_t next = kNever;
        try {
            next = job->pass_(clock_());
        } catch (const std::exception& e) {
            Fenlo::LogErr(std::string("StoragePool: Pass failed: ") + e.what());
        } catch (...) {
            Fenlo::LogErr("StoragePool: Pass failed");
        }
        lock.lock();
        --passing_;
        ++passes_;
        job->running_ = false;
        job->runner_ = std::thread::id();
        if (!job->cancelled_) {
            // The pass names its next time itself: an earlier timer it no longer needs goes.
            if (job->timer_ != kNever) {
                // With a timer at 500, a job woken at 200 whose pass returns 900 keeps only the
                // timer at 900.
                timers_.erase({job->timer_, job});
                job->timer_ = kNever;
            }
            if (next != kNever) {
                timers_.insert({next, job});
                job->timer_ = next;
            }
            // Comes after running_ is cleared, or schedule_ would just set again_ once more.
            if (job->again_) {
                job->again_ = false;
                schedule_(*job);
            }
        }
        done_.notify_all();
    }
    lock.unlock();
    FENLO_LOG_DEBUG("Finished thread");
}

std::shared_ptr<StoragePool> StoragePool::shared() {
    std::lock_guard<std::mutex> lock(g_sharedMutex);
    if (!g_shared) {
        g_shared = std::make_shared<StoragePool>(g_sharedThreads);
    }
    return g_shared;
}

void StoragePool::setSharedThreads(size_t threads) {
    std::shared_ptr<StoragePool> pool;
    {
        std::lock_guard<std::mutex> lock(g_sharedMutex);
        g_sharedThreads = threads;
        pool = g_shared;
    }
    // Resized outside g_sharedMutex, so shared() is not held up while setThreads joins workers.
    if (pool) {
        pool->setThreads(threads);
    }
}

}  // namespace Lodrin
