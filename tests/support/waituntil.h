#pragma once

#include <chrono>
#include <thread>

namespace FenloTest {

// Polls until the condition holds; false when it still does not after `limit`. The one wait of
// the tests, so that no test sleeps for a guessed time.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace FenloTest
