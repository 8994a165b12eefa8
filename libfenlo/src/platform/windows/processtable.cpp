#include "processtable.h"

// windows.h before the tool help.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include "platform/windows/windowsutil.h"

namespace Fenlo {
namespace ProcessTable {

namespace {

using Windows::Handle;

uint64_t ToNumber(const FILETIME& time) {
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// The creation time (100 ns since 1601) of an open process; 0 when it cannot be read.
uint64_t CreationTime(HANDLE process) {
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    return ::GetProcessTimes(process, &created, &exited, &kernel, &user) ? ToNumber(created) : 0;
}

// Short name as on POSIX: without the ".exe".
std::string ShortName(const wchar_t* file) {
    std::string name = Windows::Utf8(file);
    if (name.size() > 4 && _stricmp(name.c_str() + name.size() - 4, ".exe") == 0) {
        name.resize(name.size() - 4);
    }
    return name;
}

// Start times are absolute on Windows, so only the process itself can fail the comparison.
Process Describe(DWORD pid, const wchar_t* file) {
    Process process;
    Handle handle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!handle.valid()) {
        return process;
    }
    DWORD code = 0;
    if (::GetExitCodeProcess(handle.get(), &code) && code != STILL_ACTIVE) {
        return process;
    }
    process.pid = static_cast<int>(pid);
    process.started = CreationTime(handle.get());
    process.name = ShortName(file);
    return process;
}

}  // namespace

std::string BootId() {
    // The boot time to ten seconds: the tick count and the clock are read at slightly different
    // moments.
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    const uint64_t boot = ToNumber(now) - ::GetTickCount64() * 10000ULL;
    return std::to_string(boot / 100000000ULL);
}

std::vector<Process> List() {
    std::vector<Process> processes;
    Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) {
        return processes;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    const DWORD self = ::GetCurrentProcessId();
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == 0 || entry.th32ProcessID == self) {
            continue;
        }
        Process process = Describe(entry.th32ProcessID, entry.szExeFile);
        if (process.pid != 0) {
            processes.push_back(std::move(process));
        }
    }
    return processes;
}

Process Find(int pid) {
    for (Process& process : List()) {
        if (process.pid == pid) {
            return process;
        }
    }
    return Process();
}

bool Kill(const Process& process) {
    // The open handle pins the process: the start time checked on it is the one that is ended.
    Handle handle(::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                static_cast<DWORD>(process.pid)));
    return handle.valid() && CreationTime(handle.get()) == process.started &&
           ::TerminateProcess(handle.get(), 1);
}

}  // namespace ProcessTable
}  // namespace Fenlo
