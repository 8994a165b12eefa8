#include "statusboard.h"

#include <mutex>

namespace Fenlo {
namespace {

std::mutex& BoardMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, OperatorStatus>& Board() {
    static std::map<std::string, OperatorStatus> board;
    return board;
}

}  // namespace

void SetOperatorStatus(const std::string& key, const std::string& text) {
    std::lock_guard<std::mutex> lock(BoardMutex());
    OperatorStatus& status = Board()[key];
    if (status.text != text || status.since == std::chrono::system_clock::time_point{}) {
        status.text = text;
        status.since = std::chrono::system_clock::now();
    }
}

std::map<std::string, OperatorStatus> GetOperatorStatus() {
    std::lock_guard<std::mutex> lock(BoardMutex());
    return Board();
}

}  // namespace Fenlo
