/*
 * Passes log lines to syslog and tells whether standard output already leads to the systemd
 * journal.
 */
#include "systemlog.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>

#include "logger.h"

namespace Fenlo {

void OpenSystemLog(const char* ident) {
    ::openlog(ident, LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

// The line is an argument, not the format, so a percent sign in it stays text.
void WriteSystemLog(int priority, const std::string& line) {
    ::syslog(priority, "%s", line.c_str());
}

long CurrentThreadNumber() {
    return static_cast<long>(::syscall(SYS_gettid));
}

bool StandardOutputIsTheJournal() {
    // systemd names the stream it connected as "device:inode" in JOURNAL_STREAM.
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat info {};
    if (stream == nullptr || ::fstat(STDOUT_FILENO, &info) != 0) {
        return false;
    }
    // Comparing both numbers notices when standard output was redirected after the variable was
    // set.
    return std::string(stream) == std::to_string(static_cast<unsigned long long>(info.st_dev)) + ":" +
                                      std::to_string(static_cast<unsigned long long>(info.st_ino));
}

}  // namespace Fenlo
