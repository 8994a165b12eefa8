#pragma once

#include <memory>
#include <new>

#include <boost/lockfree/queue.hpp>
#include <boost/lockfree/stack.hpp>

namespace Lodrin {

// Lock-free multi-producer multi-consumer queue of owned objects. It grows as needed and deletes
// whatever is still queued when it is destroyed. Popped objects are kept, up to kSpares of them, for
// the next copies pushed, so a steady stream of values costs no allocation.
template <typename T>
class queue_lockfree_autodel {
public:
    static constexpr size_t kSpares = 64;

    queue_lockfree_autodel() : queue_(0), spares_(kSpares) {}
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

    // Queues a copy of the value.
    void push(const T& value) {
        T* spare = nullptr;
        if (spares_.pop(spare)) {
            std::unique_ptr<T> owned(spare);
            *owned = value;
            push(std::move(owned));
            return;
        }
        push(std::make_unique<T>(value));
    }

    // Takes ownership of the object.
    void push(std::unique_ptr<T> value) {
        if (!queue_.push(value.get())) {
            throw std::bad_alloc();
        }
        value.release();
    }

    // Takes ownership of the object; it is deleted even when queuing fails.
    void push(T* value) { push(std::unique_ptr<T>(value)); }

    // Moves the front object into out; false when the queue is empty.
    bool pop(T& out) {
        T* p = nullptr;
        if (!queue_.pop(p)) {
            return false;
        }
        std::unique_ptr<T> owned(p);
        out = std::move(*owned);
        if (spares_.bounded_push(owned.get())) {
            owned.release();
        }
        return true;
    }

    bool empty() const { return queue_.empty(); }

private:
    boost::lockfree::queue<T*> queue_;
    boost::lockfree::stack<T*> spares_;
};

}  // namespace Lodrin
