/*
 * Starts children that inherit only their standard streams and end with the agent, and offers
 * kill, wait and exit-code calls by process id. LimitChildLaunch runs before the process is
 * created: it asks for a suspended start and restricts handle inheritance. ReleaseChild runs
 * afterwards, putting the child in the shared job before letting it run.
 */
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "externalprogram.h"
#include "logger.h"
#include "platform/windows/windowsutil.h"

namespace Fenlo {
namespace {

using Windows::Handle;

// One job for every child: it closes with the agent's last handle, also when the agent is killed,
// and the system then ends everything in it.
HANDLE AgentJob() {
    static std::once_flag once;
    static HANDLE job = nullptr;
    std::call_once(once, [] {
        job = ::CreateJobObjectW(nullptr, nullptr);
        // The failure is logged once and the null stays for later callers; ReleaseChild then
        // starts children outside any job.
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

// Backs the attribute list given to process creation. The list points into handles and lives in
// attributes, so neither vector may change once it is set up, and the object must outlive the
// creation call. Copying is barred because a copy would delete the same list again.
struct ChildLaunch {
    std::vector<HANDLE> handles;
    std::vector<char> attributes;
    // True once the list is initialised; deleting an uninitialised one is not allowed.
    bool listed = false;

    ChildLaunch() = default;
    ChildLaunch(const ChildLaunch&) = delete;
    ChildLaunch& operator=(const ChildLaunch&) = delete;
    ~ChildLaunch() {
        if (listed) {
            ::DeleteProcThreadAttributeList(List());
        }
    }
    LPPROC_THREAD_ATTRIBUTE_LIST List() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    }
};

void ChildOfAgent::PrepareChild(char**) {}

void LimitChildLaunch(std::shared_ptr<ChildLaunch>& launch, void* startupInfoEx, unsigned long& creationFlags,
                      int& inheritHandles) {
    // The ANSI and wide forms share their layout; only handles and flags are touched here.
    auto& info = *static_cast<STARTUPINFOEXW*>(startupInfoEx);
    // A suspended child cannot start processes of its own before ReleaseChild has put it in the
    // job.
    creationFlags |= CREATE_SUSPENDED;
    launch = std::make_shared<ChildLaunch>();
    if ((info.StartupInfo.dwFlags & STARTF_USESTDHANDLES) != 0) {
        for (HANDLE h :
             {info.StartupInfo.hStdInput, info.StartupInfo.hStdOutput, info.StartupInfo.hStdError}) {
            // One stream may serve as two (standard output and error); the list takes it once.
            if (h != nullptr && h != INVALID_HANDLE_VALUE &&
                std::find(launch->handles.begin(), launch->handles.end(), h) == launch->handles.end()) {
                launch->handles.push_back(h);
            }
        }
    }
    if (launch->handles.empty()) {
        // With no standard handles to pass on, inheritance is switched off and no list is needed.
        inheritHandles = FALSE;
        return;
    }
    // This first call fails by design and only reports the size that a list with one attribute
    // needs.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    launch->attributes.resize(size);
    if (!::InitializeProcThreadAttributeList(launch->List(), 1, 0, &size)) {
        throw std::runtime_error("Cannot prepare the handles of a child process: error " +
                                 std::to_string(::GetLastError()));
    }
    // Set before the next step, so that the destructor still frees the list if that step throws.
    launch->listed = true;
    if (!::UpdateProcThreadAttribute(launch->List(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     launch->handles.data(), launch->handles.size() * sizeof(HANDLE), nullptr,
                                     nullptr)) {
        throw std::runtime_error("Cannot limit the handles of a child process: error " +
                                 std::to_string(::GetLastError()));
    }
    info.lpAttributeList = launch->List();
    // The handle list works only with inheritance on; it then narrows what is inherited to the
    // listed handles.
    inheritHandles = TRUE;
}

// A child that could not join the job is still allowed to run, with a log entry. One that cannot
// be resumed is terminated, since it would otherwise stay suspended and anyone waiting for it
// would wait forever.
void ReleaseChild(void* process, void* thread, int pid) {
    const HANDLE job = AgentJob();
    if (job != nullptr && !::AssignProcessToJobObject(job, static_cast<HANDLE>(process))) {
        LogErr("Cannot tie process " + std::to_string(pid) + " to the agent: error " +
               std::to_string(::GetLastError()));
    }
    if (::ResumeThread(static_cast<HANDLE>(thread)) == static_cast<DWORD>(-1)) {
        LogErr("Cannot let process " + std::to_string(pid) + " run: error " +
               std::to_string(::GetLastError()));
        ::TerminateProcess(static_cast<HANDLE>(process), 1);
    }
}

// Windows runs any regular file it can read as a program, by its extension.
bool IsExecutableFile(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesW(Windows::Wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool KillProcess(int pid) {
    Handle process(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
    if (!process.valid() || !::TerminateProcess(process.get(), 1)) {
        // Callers read errno as on POSIX, so a failure to open or terminate the process is
        // reported as ESRCH.
        errno = ESRCH;
        return false;
    }
    return true;
}

// Waits without a time limit; false means the process could not be opened or the wait failed.
bool AwaitProcessEnd(int pid) {
    Handle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    return process.valid() && ::WaitForSingleObject(process.get(), INFINITE) == WAIT_OBJECT_0;
}

int ReapProcess(int pid) {
    Handle process(
        ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    DWORD code = 0;
    if (!process.valid() || ::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0 ||
        !::GetExitCodeProcess(process.get(), &code)) {
        errno = ECHILD;
        return -1;
    }
    // The 32-bit code is kept bit for bit, so a crash code such as 0xC0000005 comes out as
    // -1073741819.
    return static_cast<int>(code);
}

}  // namespace Fenlo
