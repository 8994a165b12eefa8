#pragma once

#include <atomic>
#include <string>

namespace FenloCtl {

// The lines of an input file descriptor, read on one thread; another thread can end the wait
// for the next line, which a blocking stream read could not offer.
class InputLines {
public:
    // `fd` stays owned by the caller.
    explicit InputLines(int fd);
    ~InputLines();
    InputLines(const InputLines&) = delete;
    InputLines& operator=(const InputLines&) = delete;

    // The next line without its line feed (a last line without one included); false at the end
    // of the input and once Stop() was called.
    bool Next(std::string& line);
    // Safe from any thread, any number of times.
    void Stop();

private:
    int fd_;
    int wake_[2];
    std::string pending_;
    bool ended_ = false;
    std::atomic<bool> stopped_{false};
};

}  // namespace FenloCtl
