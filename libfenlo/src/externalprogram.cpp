#include "externalprogram.h"

#include <boost/process/search_path.hpp>
#include <csignal>

#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace Fenlo {

std::string FindProgram(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        const boost::filesystem::path path = boost::process::search_path(name);
        if (!path.empty()) {
            return path.string();
        }
    }
    return std::string();
}

const std::vector<std::string>& StunnelProgramNames() {
    // Debian installs stunnel 5 as "stunnel4" (with "stunnel" beside it); the agent's own
    // folder may carry "tstunnel".
    static const std::vector<std::string> names = {"tstunnel", "stunnel4", "stunnel"};
    return names;
}

// Runs in the child between fork and exec: async-signal-safe calls only.
void ChildOfAgent::PrepareChild() {
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#ifdef SYS_close_range
    // Marked close-on-exec rather than closed, so the launcher's own error pipe keeps working.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
#endif
}

}  // namespace Fenlo
