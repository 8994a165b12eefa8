#include <windows.h>

#include <cerrno>
#include <mutex>

#include "externalprogram.h"
#include "logger.h"

namespace Fenlo {
namespace {

struct Handle {
    explicit Handle(HANDLE h) : h(h) {}
    ~Handle() {
        if (h != nullptr) {
            ::CloseHandle(h);
        }
    }
    HANDLE h;
};

// One job for every child: it closes with the agent's last handle, also when the agent is killed,
// and the system then ends everything in it.
HANDLE AgentJob() {
    static std::once_flag once;
    static HANDLE job = nullptr;
    std::call_once(once, [] {
        job = ::CreateJobObjectW(nullptr, nullptr);
        if (job == nullptr) {
            LogErr("Cannot create the job object for child processes: error " +
                   std::to_string(::GetLastError()));
            return;
        }
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
            LogErr("Cannot make child processes end with the agent: error " +
                   std::to_string(::GetLastError()));
        }
    });
    return job;
}

}  // namespace

void ChildOfAgent::PrepareChild(char**) {}

void BindChildToAgent(int pid) {
    const HANDLE job = AgentJob();
    if (job == nullptr) {
        return;
    }
    Handle process(::OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
    if (process.h == nullptr || !::AssignProcessToJobObject(job, process.h)) {
        LogErr("Cannot tie process " + std::to_string(pid) + " to the agent: error " +
               std::to_string(::GetLastError()));
    }
}

// Windows runs any regular file it can read as a program, by its extension.
bool IsExecutableFile(const std::string& path) {
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
    std::wstring wide(size > 0 ? static_cast<size_t>(size) : 1, L'\0');
    if (size > 0) {
        ::MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, &wide[0], size);
    }
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool KillProcess(int pid) {
    Handle process(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
    if (process.h == nullptr || !::TerminateProcess(process.h, 1)) {
        errno = ESRCH;
        return false;
    }
    return true;
}

bool AwaitProcessEnd(int pid) {
    Handle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    return process.h != nullptr && ::WaitForSingleObject(process.h, INFINITE) == WAIT_OBJECT_0;
}

int ReapProcess(int pid) {
    Handle process(
        ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    DWORD code = 0;
    if (process.h == nullptr || ::WaitForSingleObject(process.h, INFINITE) != WAIT_OBJECT_0 ||
        !::GetExitCodeProcess(process.h, &code)) {
        errno = ECHILD;
        return -1;
    }
    return static_cast<int>(code);
}

}  // namespace Fenlo
