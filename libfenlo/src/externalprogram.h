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

// Ties a started child's life to the agent's where the launcher cannot (Windows: the agent's
// kill-on-close job object); nothing to do on POSIX.
void BindChildToAgent(int pid);

// Child set-up for every external program the agent runs: the child dies with the agent (POSIX:
// with the thread that started it; Windows: with the agent's job object), so a killed agent leaves
// no OpenVPN or stunnel behind, and inherits none of the agent's descriptors beyond its standard
// streams.
// It is also recorded, so that the agent's next start ends it should it outlive a killed agent.
struct ChildOfAgent : boost::process::extend::handler {
    // Only POSIX launchers call this, in the child between fork and exec.
    template <class Executor>
    void on_exec_setup(Executor& exec) const {
        PrepareChild(exec.env);
    }
    template <class Executor>
    void on_success(Executor& exec) const {
        const int pid = ChildPid(exec);
        BindChildToAgent(pid);
        StartedProcesses::Add(pid, exec.exe != nullptr ? exec.exe : "", false);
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
