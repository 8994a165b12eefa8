#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#include <intrin.h>
#endif

namespace Lodrin {

// Test-and-test-and-set lock for critical sections of a few stores: taking it is one atomic exchange
// and releasing it a plain store, where a mutex costs two atomic operations and two calls. A waiter
// spins briefly, then yields its core to whoever holds it.
class SpinLock {
public:
    void lock() {
        while (locked_.exchange(true, std::memory_order_acquire)) {
            for (unsigned spins = 0; locked_.load(std::memory_order_relaxed); ++spins) {
                if (spins < kSpins) {
                    pause_();
                } else {
                    std::this_thread::yield();
                }
            }
        }
    }
    void unlock() { locked_.store(false, std::memory_order_release); }

private:
    static constexpr unsigned kSpins = 64;

    static void pause_() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
        _mm_pause();
#elif defined(__aarch64__) || defined(__arm__)
        __asm__ __volatile__("yield");
#endif
    }

    std::atomic<bool> locked_{false};
};

// Queue of owned objects from any number of producers to one consumer at a time. Objects live in
// slots of a ring that grows as needed, up to a maximum length when one is given, and are copied in
// and moved out, so a steady stream of values costs no allocation; whatever is still queued goes with
// the queue.
//
// A value crosses it with one atomic exchange on the producer's side, taking a spin lock held for a
// slot copy: the consumer takes every queued object at once by swapping the producers' ring with a
// ring of its own under the lock, and hands them out from there without one. A lock-free linked
// queue took about eleven atomic operations per value; a mutex here spent a quarter of the engine's
// time in its lock and unlock; moving each object into the consumer's slots under the lock cost
// another tenth.
template <typename T>
class queue_lockfree_autodel {
public:
    // A consumer's ring this many slots long and four times longer than what it took last is let go
    // once emptied: a burst does not keep its memory for good.
    static constexpr size_t kShrinkAbove = 4096;

    // With a maximum length a push beyond it drops the oldest object not yet taken by the consumer:
    // producers fed from outside cannot grow the queue without bound while its consumer is held up.
    // The consumer may hold as many again that it took and has not popped yet. 0 = unbounded.
    explicit queue_lockfree_autodel(size_t maxSize = 0) : maxSize_(maxSize) {}
    queue_lockfree_autodel(const queue_lockfree_autodel&) = delete;
    queue_lockfree_autodel& operator=(const queue_lockfree_autodel&) = delete;

    // Queues a copy of the value. Returns true when the oldest object was dropped to make room, so
    // producers can report it.
    bool push(const T& value) {
        bool first = false;
        bool dropped = false;
        {
            std::lock_guard<SpinLock> lock(lock_);
            dropped = makeRoom_();
            first = count_ == 0;
            slots_[(head_ + count_) & mask_] = value;
            ++count_;
            shared_.store(count_, std::memory_order_release);
        }
        if (first && onFirst_) {
            onFirst_();
        }
        return dropped;
    }

    // Takes ownership of the object, whose contents are moved into the queue.
    bool push(std::unique_ptr<T> value) { return push(std::move(*value)); }

    bool push(T&& value) {
        bool first = false;
        bool dropped = false;
        {
            std::lock_guard<SpinLock> lock(lock_);
            dropped = makeRoom_();
            first = count_ == 0;
            slots_[(head_ + count_) & mask_] = std::move(value);
            ++count_;
            shared_.store(count_, std::memory_order_release);
        }
        if (first && onFirst_) {
            onFirst_();
        }
        return dropped;
    }

    // Called after a push into a queue whose producers' side was empty, outside the queue's lock:
    // the consumer learns of new objects without looking at an idle queue. Set before the first push.
    void setOnFirstPush(std::function<void()> hook) { onFirst_ = std::move(hook); }

    // Takes ownership of the object; it is deleted even when queuing fails.
    bool push(T* value) { return push(std::unique_ptr<T>(value)); }

    // Queues copies of count values in their order under one lock, where their own pushes would take
    // it count times. Returns how many of the oldest objects were dropped to make room.
    size_t pushAll(const T* values, size_t count) {
        if (count == 0) {
            return 0;
        }
        bool first = false;
        size_t dropped = 0;
        {
            std::lock_guard<SpinLock> lock(lock_);
            first = count_ == 0;
            for (size_t i = 0; i < count; ++i) {
                dropped += makeRoom_() ? 1 : 0;
                slots_[(head_ + count_) & mask_] = values[i];
                ++count_;
            }
            shared_.store(count_, std::memory_order_release);
        }
        if (first && onFirst_) {
            onFirst_();
        }
        return dropped;
    }

    // Moves the front object into out; false when the queue is empty. One consumer at a time.
    bool pop(T& out) {
        if (taken_ == batchLength_ && !refill_()) {
            return false;
        }
        out = std::move(batch_[(batchHead_ + taken_) & batchMask_]);
        ++taken_;
        held_.store(batchLength_ - taken_, std::memory_order_relaxed);
        return true;
    }

    // Approximate while others push and pop.
    bool empty() const { return size() == 0; }
    size_t size() const {
        return shared_.load(std::memory_order_relaxed) + held_.load(std::memory_order_relaxed);
    }
    size_t maxSize() const { return maxSize_; }

private:
    // Under the lock: drops the oldest object not taken by the consumer when the queue is at its
    // maximum, else makes sure a free slot follows the last one.
    bool makeRoom_() {
        if (maxSize_ != 0 && count_ >= maxSize_) {
            head_ = (head_ + 1) & mask_;
            --count_;
            return true;
        }
        if (count_ == slots_.size()) {
            grow_();
        }
        return false;
    }

    void grow_() {
        size_t capacity = slots_.empty() ? 16 : slots_.size() * 2;
        std::vector<T> slots(capacity);
        for (size_t i = 0; i < count_; ++i) {
            slots[i] = std::move(slots_[(head_ + i) & mask_]);
        }
        slots_.swap(slots);
        head_ = 0;
        mask_ = capacity - 1;
    }

    // Consumer: takes every queued object by trading its emptied ring for the producers'.
    bool refill_() {
        if (shared_.load(std::memory_order_acquire) == 0) {
            return false;
        }
        if (batch_.size() > kShrinkAbove && batch_.size() > 4 * batchLength_) {
            std::vector<T>().swap(batch_);
        }
        std::lock_guard<SpinLock> lock(lock_);
        const size_t n = count_;
        if (n == 0) {
            return false;
        }
        batch_.swap(slots_);
        batchHead_ = head_;
        batchMask_ = mask_;
        // The producers go on in the ring the consumer is done with; an empty one grows at the
        // next push.
        head_ = 0;
        count_ = 0;
        mask_ = slots_.empty() ? 0 : slots_.size() - 1;
        taken_ = 0;
        batchLength_ = n;
        // The consumer's share is counted before the producers' shrinks, so size never dips below
        // what is queued.
        held_.store(n, std::memory_order_relaxed);
        shared_.store(0, std::memory_order_release);
        return true;
    }

    const size_t maxSize_;
    std::function<void()> onFirst_;

    SpinLock lock_;
    std::vector<T> slots_;  // a power of two of them
    size_t mask_ = 0;
    size_t head_ = 0;
    size_t count_ = 0;
    std::atomic<size_t> shared_{0};  // count_, for readers without the lock

    // The consumer's: the ring it took, where its objects start and how many it took.
    std::vector<T> batch_;
    size_t batchHead_ = 0;
    size_t batchMask_ = 0;
    size_t taken_ = 0;
    size_t batchLength_ = 0;
    std::atomic<size_t> held_{0};  // batchLength_ - taken_, for size from other threads
};

}  // namespace Lodrin
