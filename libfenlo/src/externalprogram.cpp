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

#ifdef __linux__
namespace {

// The service manager's variables address the agent alone: a child that used them (OpenVPN
// reports its own readiness) would speak for the agent.
bool IsServiceManagerVariable(const char* entry) {
    for (const char* name : {"NOTIFY_SOCKET=", "WATCHDOG_USEC=", "WATCHDOG_PID="}) {
        size_t i = 0;
        while (name[i] != '\0' && entry[i] == name[i]) {
            ++i;
        }
        if (name[i] == '\0') {
            return true;
        }
    }
    return false;
}

}  // namespace
#endif

// Runs in the child between fork and exec: async-signal-safe calls only, so the environment is
// edited in place rather than through unsetenv.
void ChildOfAgent::PrepareChild() {
#ifdef __linux__
    if (environ != nullptr) {
        char** out = environ;
        for (char** in = environ; *in != nullptr; ++in) {
            if (!IsServiceManagerVariable(*in)) {
                *out++ = *in;
            }
        }
        *out = nullptr;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#ifdef SYS_close_range
    // Marked close-on-exec rather than closed, so the launcher's own error pipe keeps working.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
#endif
}

}  // namespace Fenlo
