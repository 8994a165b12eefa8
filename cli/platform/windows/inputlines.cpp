/*
 * Splits a file descriptor's input into lines through blocking ReadFile calls. Next empties
 * pending_ before it reads again, and Stop sets stopped_ and then cancels the read so that the
 * loop comes round and sees the flag.
 */
#include <io.h>
#include <windows.h>

#include <array>

#include "inputlines.h"

namespace FenloCtl {

// Windows has no pipe to wake a wait on a console or pipe handle: Stop() cancels the pending read
// instead, which ends it with ERROR_OPERATION_ABORTED.
InputLines::InputLines(int fd) : fd_(fd), wake_{-1, -1} {}

InputLines::~InputLines() = default;

bool InputLines::Next(std::string& line) {
    // The handle still belongs to the descriptor, so it is not closed here.
    const HANDLE input = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
    for (;;) {
        if (stopped_) {
            return false;
        }
        const size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            line = pending_.substr(0, end);
            // Console lines end in CR LF; both characters are removed.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            pending_.erase(0, end + 1);
            return true;
        }
        if (ended_) {
            if (pending_.empty()) {
                return false;
            }
            line.swap(pending_);
            pending_.clear();
            return true;
        }
        std::array<char, 4096> buffer{};
        DWORD n = 0;
        // A cancelled read also lands here; the next pass tests stopped_ before ended_ and returns
        // false without giving out leftover text.
        if (input == INVALID_HANDLE_VALUE ||
            !::ReadFile(input, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) || n == 0) {
            ended_ = true;
            continue;
        }
        pending_.append(buffer.data(), n);
    }
}

void InputLines::Stop() {
    stopped_ = true;
    const HANDLE input = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
    if (input != INVALID_HANDLE_VALUE) {
        ::CancelIoEx(input, nullptr);
    }
}

}  // namespace FenloCtl
