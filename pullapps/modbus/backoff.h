#pragma once

#include <algorithm>
#include <chrono>

namespace PullappModbus {

// Delays between reconnection attempts: doubling from the shortest to the longest, then staying there.
class Backoff {
public:
    Backoff(std::chrono::milliseconds shortest, std::chrono::milliseconds longest)
        : shortest_(shortest), longest_(std::max(shortest, longest)), current_(shortest) {}

    std::chrono::milliseconds next() {
        std::chrono::milliseconds delay = current_;
        current_ = std::min(current_ * 2, longest_);
        return delay;
    }
    void reset() { current_ = shortest_; }

private:
    std::chrono::milliseconds shortest_;
    std::chrono::milliseconds longest_;
    std::chrono::milliseconds current_;
};

}  // namespace PullappModbus
