/*
 * Splits a file descriptor into lines for a blocking reader that Stop can wake. Next serves
 * complete lines from pending_ first and otherwise polls the input together with a wake pipe, to
 * which Stop writes one byte.
 */
#include "inputlines.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace FenloCtl {

InputLines::InputLines(int fd) : fd_(fd) {
    // The non-blocking mode keeps Stop from hanging on a full pipe.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
}

// Closes just the wake pipe; fd_ remains the caller's to close.
InputLines::~InputLines() {
    close(wake_[0]);
    close(wake_[1]);
}

bool InputLines::Next(std::string& line) {
    for (;;) {
        // Tested before the buffer, so lines already read are not handed out after a stop.
        if (stopped_) {
            return false;
        }
        const size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return true;
        }
        if (ended_) {
            if (pending_.empty()) {
                return false;
            }
            // Text after the last line feed counts as a final line, given once.
            line.swap(pending_);
            pending_.clear();
            return true;
        }
        std::array<pollfd, 2> fds = {pollfd{fd_, POLLIN, 0}, pollfd{wake_[0], POLLIN, 0}};
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            ended_ = true;
            continue;
        }
        // The wake byte is left in the pipe, so later polls wake too.
        if (fds[1].revents != 0) {
            return false;
        }
        if (fds[0].revents == 0) {
            continue;
        }
        std::array<char, 4096> buffer{};
        const ssize_t n = read(fd_, buffer.data(), buffer.size());
        if (n > 0) {
            pending_.append(buffer.data(), static_cast<size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            ended_ = true;
        }
    }
}

void InputLines::Stop() {
    stopped_ = true;
    // A full pipe already wakes the reader, so a failed write changes nothing.
    const char wake = 1;
    [[maybe_unused]] const ssize_t ignored = write(wake_[1], &wake, 1);
}

}  // namespace FenloCtl
