/*
 * Writes log lines to the Windows event log through one source handle, shared under a mutex and
 * kept once registered. Whichever call comes first names the source: OpenSystemLog uses the
 * caller's name, an earlier WriteSystemLog uses "fenlo".
 */
#include <windows.h>

#include <mutex>

#include "logger.h"
#include "platform/windows/windowsutil.h"
#include "systemlog.h"

namespace Fenlo {
namespace {

std::mutex g_sourceLock;
HANDLE g_source = nullptr;

}  // namespace

void OpenSystemLog(const char* ident) {
    std::lock_guard<std::mutex> lock(g_sourceLock);
    if (g_source == nullptr) {
        g_source = ::RegisterEventSourceW(nullptr, Windows::Wide(ident).c_str());
    }
}

void WriteSystemLog(int priority, const std::string& line) {
    std::lock_guard<std::mutex> lock(g_sourceLock);
    if (g_source == nullptr) {
        // A failed registration leaves the handle null, so this line is dropped and the next one
        // tries again.
        g_source = ::RegisterEventSourceW(nullptr, L"fenlo");
        if (g_source == nullptr) {
            return;
        }
    }
    // Lower numbers are more severe: 3 gives an error, 4 a warning, 5 information.
    const WORD type = priority <= 3   ? EVENTLOG_ERROR_TYPE
                      : priority == 4 ? EVENTLOG_WARNING_TYPE
                                      : EVENTLOG_INFORMATION_TYPE;
    const std::wstring text = Windows::Wide(line);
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
