#include "liblodrin/alarmqueue.h"

#include <utility>

namespace Lodrin {

namespace {

// A map node's links and colour beside its value, as the common standard libraries lay them out.
constexpr size_t kMapNodeOverhead = 4 * sizeof(void*);
// The shared pointer's control block, allocated with the record.
constexpr size_t kSharedOverhead = 2 * sizeof(void*);

// The string's own allocation; none while it fits inside the object.
size_t heapBytes(const std::string& s) {
    const char* data = s.data();
    const char* self = reinterpret_cast<const char*>(&s);
    if (data >= self && data < self + sizeof(s)) {
        return 0;
    }
    return s.capacity() + 1;
}

// A return that ends an occurrence: it belongs with that occurrence.
bool endsOccurrence(const AlarmStateTransition& t) {
    return t.type == AlarmStateTransition::TYPE_RTN && !t.occurrence.empty();
}

}  // namespace

size_t AlarmQueue::estimateBytes(const AlarmStateTransition& transition) {
    size_t bytes = sizeof(Entry) + sizeof(AlarmStateTransition) + kSharedOverhead;
    bytes += heapBytes(transition.alarm) + heapBytes(transition.occurrence);
    for (const auto& entry : transition.context) {
        bytes += kMapNodeOverhead + sizeof(entry);
        if (entry.second.getType() == Evaluator::Type::STR) {
            bytes += heapBytes(entry.second.asString());
        }
    }
    return bytes;
}

size_t AlarmQueue::push(AlarmStateTransitionPtr transition) {
    if (!transition) {
        return 0;
    }
    const size_t bytes = estimateBytes(*transition);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!droppedOpen_.empty()) {
        auto open = droppedOpen_.find(transition->alarm);
        if (open != droppedOpen_.end()) {
            const bool itsReturn = endsOccurrence(*transition) && transition->occurrence == open->second;
            if (itsReturn || transition->type == AlarmStateTransition::TYPE_OCC) {
                droppedOpen_.erase(open);
            }
            if (itsReturn) {
                return 1;
            }
        }
    }
    queue_.push_back(Entry{std::move(transition), bytes});
    bytes_ += bytes;
    size_t dropped = 0;
    while (maxBytes_ != 0 && bytes_ > maxBytes_ && dropOldest_(dropped)) {
    }
    return dropped;
}

bool AlarmQueue::dropOldest_(size_t& dropped) {
    // Returns at the front whose occurrences were taken already are passed over.
    auto first = queue_.begin();
    while (first != queue_.end() && endsOccurrence(*first->transition)) {
        ++first;
    }
    if (first == queue_.end()) {
        return false;
    }
    const AlarmStateTransitionPtr head = first->transition;
    bytes_ -= first->bytes;
    auto it = queue_.erase(first);
    ++dropped;
    if (head->type != AlarmStateTransition::TYPE_OCC || head->occurrence.empty()) {
        return true;
    }
    for (; it != queue_.end(); ++it) {
        const AlarmStateTransition& t = *it->transition;
        if (t.alarm != head->alarm) {
            continue;
        }
        if (endsOccurrence(t) && t.occurrence == head->occurrence) {
            bytes_ -= it->bytes;
            queue_.erase(it);
            ++dropped;
            return true;
        }
        if (t.type == AlarmStateTransition::TYPE_OCC) {
            // A newer occurrence of the alarm: this one has no return (a unary alarm's never has).
            return true;
        }
    }
    droppedOpen_[head->alarm] = head->occurrence;
    return true;
}

AlarmStateTransitionPtr AlarmQueue::tryPop(AlarmStateTransitionPtr defaultValue) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) {
        return defaultValue;
    }
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= entry.bytes;
    return std::move(entry.transition);
}

bool AlarmQueue::empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.empty();
}

size_t AlarmQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

size_t AlarmQueue::bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

void AlarmQueue::setMaxBytes(size_t maxBytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    maxBytes_ = maxBytes;
}

}  // namespace Lodrin
