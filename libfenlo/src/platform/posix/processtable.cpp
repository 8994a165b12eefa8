#include "processtable.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace Fenlo {
namespace ProcessTable {

namespace {

// Reads /proc/PID/stat; pid 0 when the process is gone or a zombie.
Process readStat(int pid) {
    Process process;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) {
        return process;
    }
    // The name sits in parentheses and may itself hold blanks and parentheses.
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return process;
    }
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    int parent = 0;
    fields >> state >> parent >> process.group;
    // Field 22 of the line (the state is field 3): 16 fields on from the group's.
    std::string skipped;
    for (int i = 0; i < 16 && fields; ++i) {
        fields >> skipped;
    }
    fields >> process.started;
    if (!fields || state == "Z" || state == "X") {
        return Process();
    }
    process.pid = pid;
    process.name = stat.substr(open + 1, close - open - 1);
    return process;
}

bool sameProcess(const Process& process) {
    const Process now = readStat(process.pid);
    return now.pid != 0 && now.started == process.started;
}

}  // namespace

std::string BootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

std::vector<Process> List() {
    std::vector<Process> processes;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
    if (!dir) {
        return processes;
    }
    const int self = ::getpid();
    while (const dirent* entry = ::readdir(dir.get())) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self) {
            continue;
        }
        Process process = readStat(static_cast<int>(pid));
        if (process.pid != 0) {
            processes.push_back(std::move(process));
        }
    }
    return processes;
}

Process Find(int pid) {
    return readStat(pid);
}

bool Kill(const Process& process) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    // A descriptor pins the process: once it is open and the start time still matches, the signal
    // cannot reach another process that took the PID.
    const long fd = ::syscall(SYS_pidfd_open, process.pid, 0);
    if (fd >= 0) {
        const bool same = sameProcess(process);
        const bool killed =
            same && ::syscall(SYS_pidfd_send_signal, static_cast<int>(fd), SIGKILL, nullptr, 0) == 0;
        ::close(static_cast<int>(fd));
        return killed;
    }
    if (errno == ESRCH) {
        return false;
    }
#endif
    // Without descriptors for processes the window between the check and the signal stays open.
    return sameProcess(process) && ::kill(process.pid, SIGKILL) == 0;
}

}  // namespace ProcessTable
}  // namespace Fenlo
