#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "externalprogram.h"

#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

namespace Fenlo {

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
void ChildOfAgent::PrepareChild(char** environment) {
#ifdef __linux__
    if (environment == nullptr) {
        environment = environ;
    }
    if (environment != nullptr) {
        char** out = environment;
        for (char** in = environment; *in != nullptr; ++in) {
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

bool IsExecutableFile(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

bool KillProcess(int pid) {
    return ::kill(pid, SIGKILL) == 0;
}

bool AwaitProcessEnd(int pid) {
    siginfo_t info{};
    int rc = 0;
    while ((rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
    }
    return rc == 0;
}

int ReapProcess(int pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) < 0) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace Fenlo
