#include <windows.h>

#include <mutex>

#include "logger.h"
#include "systemlog.h"

namespace Fenlo {
namespace {

std::mutex g_sourceLock;
HANDLE g_source = nullptr;

std::wstring Wide(const std::string& text) {
    if (text.empty()) {
        return std::wstring();
    }
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], size);
    return wide;
}

}  // namespace

void OpenSystemLog(const char* ident) {
    std::lock_guard<std::mutex> lock(g_sourceLock);
    if (g_source == nullptr) {
        g_source = ::RegisterEventSourceW(nullptr, Wide(ident).c_str());
    }
}

void WriteSystemLog(int priority, const std::string& line) {
    std::lock_guard<std::mutex> lock(g_sourceLock);
    if (g_source == nullptr) {
        g_source = ::RegisterEventSourceW(nullptr, L"fenlo");
        if (g_source == nullptr) {
            return;
        }
    }
    const WORD type = priority <= 3   ? EVENTLOG_ERROR_TYPE
                      : priority == 4 ? EVENTLOG_WARNING_TYPE
                                      : EVENTLOG_INFORMATION_TYPE;
    const std::wstring text = Wide(line);
    LPCWSTR strings[] = {text.c_str()};
    ::ReportEventW(g_source, type, 0, 0, nullptr, 1, 0, strings, nullptr);
}

long CurrentThreadNumber() {
    return static_cast<long>(::GetCurrentThreadId());
}

// No journal on Windows.
bool StandardOutputIsTheJournal() {
    return false;
}

}  // namespace Fenlo
