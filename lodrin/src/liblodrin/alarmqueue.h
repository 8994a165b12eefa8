#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include "liblodrin/alarmstatetransition.h"

namespace Lodrin {

// A device's alarm state transitions on their way to the logging broker, bounded by the memory they
// take. Beyond the bound whole occurrences go, oldest first: an occurrence together with its return
// to normal, so the broker never sees an alarm return that never began. A return whose occurrence
// has already been taken stays, as does the return of an occurrence dropped while still open: that
// one goes when it comes.
class AlarmQueue {
public:
    explicit AlarmQueue(size_t maxBytes = 0) : maxBytes_(maxBytes) {}
    AlarmQueue(const AlarmQueue&) = delete;
    AlarmQueue& operator=(const AlarmQueue&) = delete;

    // Returns how many transitions were dropped, the given one included, so producers can report it.
    size_t push(AlarmStateTransitionPtr transition);
    // The oldest transition, or the given default when the queue is empty.
    AlarmStateTransitionPtr tryPop(AlarmStateTransitionPtr defaultValue = nullptr);

    bool empty() const;
    size_t size() const;
    // The estimated memory of the queued transitions.
    size_t bytes() const;
    // 0 = unbounded. Takes effect with the next push.
    void setMaxBytes(size_t maxBytes);

    // What a queued transition costs: the record, its strings and its context's map nodes.
    static size_t estimateBytes(const AlarmStateTransition& transition);

private:
    // Drops the oldest whole occurrence; false when only returns of taken occurrences are left.
    bool dropOldest_(size_t& dropped);

    struct Entry {
        AlarmStateTransitionPtr transition;
        size_t bytes;
    };

    mutable std::mutex mutex_;
    // A list: an empty one takes no memory, where a deque takes its first block at once, and a
    // gateway keeps thousands of these queues that rarely hold anything.
    std::list<Entry> queue_;
    size_t bytes_ = 0;
    size_t maxBytes_;
    // Per alarm, the open occurrence that was dropped: its return is dropped too. One per alarm at
    // most, since an alarm has one open occurrence at a time.
    std::map<std::string, std::string> droppedOpen_;
};

}  // namespace Lodrin
