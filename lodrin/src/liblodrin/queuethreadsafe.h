#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>

namespace Lodrin {

// Blocking multi-producer multi-consumer queue. With a maximum length, a push beyond it drops the
// oldest element, so consumers that fall behind see the newest data.
template <typename T>
class queue_threadsafe {
public:
    explicit queue_threadsafe(size_t maxSize = 0) : maxSize_(maxSize) {}
    queue_threadsafe(const queue_threadsafe&) = delete;
    queue_threadsafe& operator=(const queue_threadsafe&) = delete;

    // Returns true when the oldest element was dropped to make room, so producers can report it.
    bool push(T value) {
        bool dropped = false;
        bool waiting = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            std::deque<T>& queue = made_();
            queue.push_back(std::move(value));
            if (maxSize_ != 0 && queue.size() > maxSize_) {
                queue.pop_front();
                dropped = true;
            }
            waiting = waiters_ != 0;
        }
        // Most queues are drained in batches and never waited on; those skip the signal.
        if (waiting) {
            cond_.notify_one();
        }
        return dropped;
    }

    // The front element, or the given default when the queue is empty.
    T tryPop(T defaultValue = T()) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (empty_()) {
            return defaultValue;
        }
        T value = std::move(queue_->front());
        queue_->pop_front();
        return value;
    }

    // Moves every queued element to the end of out under one lock, for consumers that work in batches.
    void popAll(std::deque<T>& out) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (empty_()) {
            return;
        }
        if (out.empty()) {
            out.swap(*queue_);
            return;
        }
        std::move(queue_->begin(), queue_->end(), std::back_inserter(out));
        queue_->clear();
    }

    // Puts elements taken with popAll but not used back in front, in their order.
    void pushFront(std::deque<T>& items) {
        if (items.empty()) {
            return;
        }
        bool waiting = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            std::deque<T>& queue = made_();
            std::move(queue.begin(), queue.end(), std::back_inserter(items));
            queue.swap(items);
            waiting = waiters_ != 0;
        }
        items.clear();
        // Several elements may be back: every waiting consumer may take one.
        if (waiting) {
            cond_.notify_all();
        }
    }

    T waitAndPop() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiters_;
        cond_.wait(lock, [this] { return !empty_(); });
        --waiters_;
        T value = std::move(queue_->front());
        queue_->pop_front();
        return value;
    }

    bool empty() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return empty_();
    }

    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return queue_ ? queue_->size() : 0;
    }

    size_t maxSize() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return maxSize_;
    }

    // 0 = unlimited. Takes effect with the next push; nothing is trimmed now.
    void setMaxSize(size_t maxSize) {
        std::lock_guard<std::mutex> lock(mutex_);
        maxSize_ = maxSize;
    }

private:
    // Under the mutex: the queue, made with the first element.
    std::deque<T>& made_() {
        if (!queue_) {
            queue_ = std::make_unique<std::deque<T>>();
        }
        return *queue_;
    }
    bool empty_() const { return !queue_ || queue_->empty(); }

    mutable std::mutex mutex_;
    std::condition_variable cond_;
    // Created with the first element: an empty deque takes its first block at once, and a gateway
    // keeps thousands of these queues that hold nothing while their devices are quiet.
    std::unique_ptr<std::deque<T>> queue_;
    size_t maxSize_;
    size_t waiters_ = 0;  // threads in waitAndPop, counted under the mutex
};

}  // namespace Lodrin
