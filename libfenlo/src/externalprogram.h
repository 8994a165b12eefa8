#pragma once

// Boost 1.74's process headers use these without including them.
#include <dirent.h>

#include <memory>

// The whole library first: its extension header alone misses declarations on Windows.
#include <boost/process.hpp>
#include <boost/process/extend.hpp>
#include <memory>
#include <string>
#include <vector>

#include "startedprocesses.h"

namespace Fenlo {

// The first of `names` found on the executable search path, as a full path; empty when none is.
std::string FindProgram(const std::vector<std::string>& names);

// Whether the file may be run by the agent (POSIX: execute permission).
bool IsExecutableFile(const std::string& path);

// Names under which the text-mode stunnel is installed, in the order they are looked up.
const std::vector<std::string>& StunnelProgramNames();

// What a Windows launch keeps until the process is created (the handles it may inherit).
struct ChildLaunch;

// Windows: the child is created suspended and inherits its standard handles alone, not every
// inheritable handle of the agent (sockets, other children's pipes). Takes the launcher's
// STARTUPINFOEX, creation flags and inherit flag; `launch` is set to what they point into.
void LimitChildLaunch(std::shared_ptr<ChildLaunch>& launch, void* startupInfoEx, unsigned long& creationFlags,
                      int& inheritHandles);

// Windows: puts the suspended child into the agent's kill-on-close job, so it and whatever it
// starts end with the agent, and only then lets it run.
void ReleaseChild(void* process, void* thread, int pid);

// Child set-up for every external program the agent runs: the child dies with the agent (POSIX:
// with the thread that started it; Windows: with the agent's job object), so a killed agent leaves
// no OpenVPN or stunnel behind, and inherits none of the agent's descriptors beyond its standard
// streams. It is also recorded, so that the agent's next start ends it should it outlive a killed
// agent. Pass it after the standard stream arguments: Windows takes the handles they set.
struct ChildOfAgent : boost::process::extend::handler {
    // `leadsGroup`: the child leads a process group of its own (pull applications on POSIX).
    explicit ChildOfAgent(bool leadsGroup = false) : leadsGroup_(leadsGroup) {}

    template <class Executor>
    void on_setup(Executor& exec) const {
        LimitLaunch(exec, 0);
    }
    // Only POSIX launchers call this, in the child between fork and exec.
    template <class Executor>
    void on_exec_setup(Executor& exec) const {
        PrepareChild(exec.env);
    }
    template <class Executor>
    void on_success(Executor& exec) const {
        const int pid = ChildPid(exec);
        Release(exec, pid, 0);
        StartedProcesses::Add(pid, exec.exe != nullptr ? exec.exe : "", leadsGroup_);
    }
    // Takes the environment the child is started with (POSIX: the launcher's block, which is the
    // agent's own unless the launch gives it another); null means the agent's own.
    static void PrepareChild(char** environment = nullptr);

    // The started process's ID from either platform's launcher.
    template <class Executor>
    static auto ChildPid(const Executor& exec) -> decltype(static_cast<int>(exec.pid)) {
        return static_cast<int>(exec.pid);
    }
    template <class Executor>
    static auto ChildPid(const Executor& exec) -> decltype(static_cast<int>(exec.proc_info.dwProcessId)) {
        return static_cast<int>(exec.proc_info.dwProcessId);
    }

private:
    // The Windows launcher's hooks; the POSIX one has nothing of the kind.
    template <class Executor>
    auto LimitLaunch(Executor& exec, int) const -> decltype(exec.set_startup_info_ex(), void()) {
        exec.set_startup_info_ex();
        LimitChildLaunch(launch_, &exec.startup_info_ex, exec.creation_flags, exec.inherit_handles);
    }
    template <class Executor>
    void LimitLaunch(Executor&, long) const {}
    template <class Executor>
    static auto Release(Executor& exec, int pid, int) -> decltype(exec.proc_info.hThread, void()) {
        ReleaseChild(exec.proc_info.hProcess, exec.proc_info.hThread, pid);
    }
    template <class Executor>
    static void Release(Executor&, int, long) {}

    bool leadsGroup_;
    mutable std::shared_ptr<ChildLaunch> launch_;
};

// Ends the process at once (SIGKILL, TerminateProcess); false with errno set when it could not.
bool KillProcess(int pid);

// Waits until the process has ended without reaping it (POSIX) and returns; the caller reaps with
// ReapProcess. False when it cannot be waited for.
bool AwaitProcessEnd(int pid);

// Collects the ended process's exit status: its exit code, or 128 + the signal that ended it;
// -1 with errno set when it cannot be had.
int ReapProcess(int pid);

}  // namespace Fenlo
