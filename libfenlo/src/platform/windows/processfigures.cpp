/*
 * Samples the CPU time, start time, memory, handle count and thread count of the calling process
 * through Win32 calls. Without process times the sample ends early with `known` false; a later
 * call that fails only leaves its own fields at zero, and `known` still becomes true.
 */
#include "processfigures.h"

#include <windows.h>
// After windows.h, which they build on.
#include <psapi.h>
#include <tlhelp32.h>

namespace Fenlo {
namespace {

// A FILETIME of 100 ns steps as seconds.
double Seconds(const FILETIME& time) {
    // FILETIME is only 4-byte aligned, so its halves are copied rather than cast to a 64-bit
    // integer. 10,000,000 steps give 1.0.
    ULARGE_INTEGER value;
    value.LowPart = time.dwLowDateTime;
    value.HighPart = time.dwHighDateTime;
    return static_cast<double>(value.QuadPart) / 1e7;
}

uint64_t CountThreads() {
    const DWORD self = ::GetCurrentProcessId();
    // A thread snapshot covers the whole system whatever process id is passed, hence the owner
    // test in the loop.
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return 0;
    }
    uint64_t count = 0;
    THREADENTRY32 entry{};
    // Thread32First fails unless dwSize is set.
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        count += entry.th32OwnerProcessID == self ? 1 : 0;
    }
    ::CloseHandle(snapshot);
    return count;
}

}  // namespace

ProcessFigures ReadProcessFigures() {
    ProcessFigures figures;
    HANDLE process = ::GetCurrentProcess();
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        return figures;
    }
    figures.cpuSeconds = Seconds(kernel) + Seconds(user);
    // From 1601 to 1970.
    figures.startTime = Seconds(created) - 11644473600.0;
    PROCESS_MEMORY_COUNTERS_EX memory{};
    if (::GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory)) {
        figures.residentBytes = static_cast<double>(memory.WorkingSetSize);
        figures.virtualBytes = static_cast<double>(memory.PrivateUsage);
    }
    DWORD handles = 0;
    if (::GetProcessHandleCount(process, &handles)) {
        figures.openDescriptors = handles;
    }
    figures.threads = CountThreads();
    figures.known = true;
    return figures;
}

}  // namespace Fenlo
