#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

#include <boost/lockfree/queue.hpp>
#include <boost/lockfree/stack.hpp>

namespace Lodrin {

// Lock-free multi-producer multi-consumer queue of owned objects. It grows as needed, up to a maximum
// length when one is given, and deletes whatever is still queued when it is destroyed. Popped objects
// are kept, up to kSpares of them, for the next copies pushed, so a steady stream of values costs no
// allocation.
template <typename T>
class queue_lockfree_autodel {
public:
    static constexpr size_t kSpares = 64;

    // With a maximum length a copy pushed beyond it drops the oldest object: producers fed from
    // outside cannot grow the queue without bound while its consumer is held up. 0 = unbounded.
    explicit queue_lockfree_autodel(size_t maxSize = 0) : queue_(0), spares_(kSpares), maxSize_(maxSize) {}
    queue_lockfree_autodel(const queue_lockfree_autodel&) = delete;
    queue_lockfree_autodel& operator=(const queue_lockfree_autodel&) = delete;

    ~queue_lockfree_autodel() {
        T* p = nullptr;
        while (queue_.pop(p)) {
            delete p;
        }
        while (spares_.pop(p)) {
            delete p;
        }
    }

    // Queues a copy of the value. Returns true when the oldest object was dropped to make room, so
    // producers can report it.
    bool push(const T& value) {
        bool dropped = false;
        T* spare = nullptr;
        // The count is approximate while others push and pop at the same time, which a bound on
        // memory tolerates.
        if (maxSize_ != 0 && size_.load(std::memory_order_relaxed) >= maxSize_ && queue_.pop(spare)) {
            size_.fetch_sub(1, std::memory_order_relaxed);
            dropped = true;
        }
        if (spare != nullptr || spares_.pop(spare)) {
            std::unique_ptr<T> owned(spare);
            *owned = value;
            push(std::move(owned));
        } else {
            push(std::make_unique<T>(value));
        }
        return dropped;
    }

    // Takes ownership of the object.
    void push(std::unique_ptr<T> value) {
        if (!queue_.push(value.get())) {
            throw std::bad_alloc();
        }
        value.release();
        size_.fetch_add(1, std::memory_order_relaxed);
    }

    // Takes ownership of the object; it is deleted even when queuing fails.
    void push(T* value) { push(std::unique_ptr<T>(value)); }

    // Moves the front object into out; false when the queue is empty.
    bool pop(T& out) {
        T* p = nullptr;
        if (!queue_.pop(p)) {
            return false;
        }
        size_.fetch_sub(1, std::memory_order_relaxed);
        std::unique_ptr<T> owned(p);
        out = std::move(*owned);
        if (spares_.bounded_push(owned.get())) {
            owned.release();
        }
        return true;
    }

    bool empty() const { return queue_.empty(); }
    // Approximate while others push and pop.
    size_t size() const { return size_.load(std::memory_order_relaxed); }
    size_t maxSize() const { return maxSize_; }

private:
    boost::lockfree::queue<T*> queue_;
    boost::lockfree::stack<T*> spares_;
    const size_t maxSize_;
    std::atomic<size_t> size_{0};
};

}  // namespace Lodrin
