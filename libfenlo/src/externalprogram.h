#pragma once

// Boost 1.74's process headers use these without including them.
#include <dirent.h>

#include <memory>

#include <boost/process/extend.hpp>
#include <memory>
#include <string>
#include <vector>

#include "startedprocesses.h"

namespace Fenlo {

// The first of `names` found on the executable search path, as a full path; empty when none is.
std::string FindProgram(const std::vector<std::string>& names);

// Names under which the text-mode stunnel is installed, in the order they are looked up.
const std::vector<std::string>& StunnelProgramNames();

// Child set-up for every external program the agent runs: the child dies with the thread that
// started it (so a killed agent leaves no OpenVPN or stunnel behind) and inherits none of the
// agent's descriptors beyond its standard streams.
// It is also recorded, so that the agent's next start ends it should it outlive a killed agent.
struct ChildOfAgent : boost::process::extend::handler {
    template <class Executor>
    void on_exec_setup(Executor&) const {
        PrepareChild();
    }
    template <class Executor>
    void on_success(Executor& exec) const {
        StartedProcesses::Add(exec.pid, exec.exe != nullptr ? exec.exe : "", false);
    }
    static void PrepareChild();
};

}  // namespace Fenlo
