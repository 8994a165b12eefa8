#include "host.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "logger.h"

namespace fs = boost::filesystem;

namespace fenlo {

using Fenlo::LogNotice;
using Fenlo::Result;

namespace {

const char* const kDefaultDataDirectory = "/var/lib/vorn/fenlo";
// Used when the environment has no PATH: the usual system directories, with sbin for openvpn.
const char* const kDefaultSearchPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
const char* const kLockFileName = "fenlo.lock";
const char* const kSystemConfigDirectory = "/etc/fenlo";

std::string SystemError(int error) {
    return std::strerror(error);
}

}  // namespace

fs::path ExecutableDirectory(const char* argv0) {
    boost::system::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && !self.empty()) {
        return self.parent_path();
    }
    const fs::path program = fs::canonical(fs::path(argv0), ec);
    return ec ? fs::path() : program.parent_path();
}

Result<fs::path> DataDirectory() {
    for (const char* variable : {"FENLO_DATA_DIR", "STATE_DIRECTORY"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') {
            // systemd may list several state directories separated by ":"; the first is ours.
            const std::string text(value);
            return fs::path(text.substr(0, text.find(':')));
        }
    }
    return fs::path(kDefaultDataDirectory);
}

std::string HostHelp() {
    return std::string("DATA DIRECTORY:\n") +
           "  $FENLO_DATA_DIR when set, else $STATE_DIRECTORY (set by systemd), else " +
           kDefaultDataDirectory +
           ".\n"
           "  It holds fenlo.conf, the agent's keys and registration, and Logs/ with --log-file.\n"
           "MORE ARGUMENTS:\n"
           "  --log-plain    Log lines without the time stamp that lines to a terminal or a file\n"
           "                 start with (the journal and syslog stamp lines themselves)\n"
           "  --set KEY=VALUE...\n"
           "                 Set keys in the data directory's fenlo.conf (the agent stopped), keeping\n"
           "                 its comments and other keys; the values are never printed\n";
}

// The packaged default is the operator's to edit in /etc/fenlo; an unpackaged install keeps it beside
// the program or in the shared data of its prefix.
fs::path DefaultConfigFile(const fs::path& executableDirectory) {
    for (const fs::path& candidate :
         {fs::path(kSystemConfigDirectory) / "fenlo.conf", executableDirectory / "fenlo.conf",
          executableDirectory.parent_path() / "share" / "fenlo" / "fenlo.conf"}) {
        if (fs::is_regular_file(candidate)) {
            return candidate;
        }
    }
    return fs::path();
}

// Taken from the environment once and removed from it, so that no child process inherits them. The
// value is overwritten where it stands first: unsetting alone leaves it in the block that
// /proc/PID/environ shows.
std::string TakeEnvironment(const char* name) {
    char* value = std::getenv(name);
    std::string text = value != nullptr ? value : "";
    if (value != nullptr) {
        std::fill(value, value + text.size(), '\0');
    }
    ::unsetenv(name);
    return text;
}

std::string GetEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool SetEnvironment(const char* name, const std::string& value) {
    return ::setenv(name, value.c_str(), 1) == 0;
}

Result<> PrepareDataDirectory(const fs::path& dataDirectory) {
    struct stat info {};
    if (::stat(dataDirectory.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            return Fenlo::Fail("Unable to use the data directory " + dataDirectory.string() + ": " +
                               SystemError(errno));
        }
        // Owner-only from the start: it will hold the agent's keys.
        const mode_t previous = ::umask(077);
        boost::system::error_code ec;
        fs::create_directories(dataDirectory, ec);
        ::umask(previous);
        if (ec) {
            return Fenlo::Fail("Unable to create the data directory " + dataDirectory.string() + ": " +
                               ec.message());
        }
        // create_directories honours the umask only for what it creates; make sure of the last one.
        if (::chmod(dataDirectory.c_str(), 0700) != 0) {
            return Fenlo::Fail("Unable to make the data directory " + dataDirectory.string() +
                               " owner-only: " + SystemError(errno));
        }
        return {};
    }
    if (!S_ISDIR(info.st_mode)) {
        return Fenlo::Fail("The data directory " + dataDirectory.string() + " is not a directory");
    }
    // An existing directory keeps its mode; one that others can enter or read is refused rather
    // than silently locked down, since the path may be a mistake (a home directory, say).
    if ((info.st_mode & 077) != 0) {
        std::ostringstream mode;
        mode << std::oct << (info.st_mode & 07777);
        return Fenlo::Fail(
            "The data directory " + dataDirectory.string() + " is open to other users (mode 0" + mode.str() +
            "); it holds the agent's keys, so it must be accessible to its owner only (chmod 700)");
    }
    return {};
}

std::string SearchPath(const fs::path& executableDirectory, const std::string& oldPath) {
    // An empty entry means the current directory, which is the data directory: leave none.
    std::string path =
        (executableDirectory / "stunnel").string() + ":" + (executableDirectory / "OpenVPN").string();
    std::istringstream entries(oldPath.empty() ? std::string(kDefaultSearchPath) : oldPath);
    std::string entry;
    while (std::getline(entries, entry, ':')) {
        if (!entry.empty()) {
            path += ":" + entry;
        }
    }
    return path;
}

Result<> LockDataDirectory(const fs::path& dataDirectory) {
    // Close-on-exec: a child holding the descriptor would keep the lock after the agent died.
    const int fd = ::open(kLockFileName, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return Fenlo::Fail("Unable to lock the data directory " + dataDirectory.string() + ": " +
                           SystemError(errno));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        char holder[32] = {};
        const ssize_t n = ::pread(fd, holder, sizeof(holder) - 1, 0);
        ::close(fd);
        if (error != EWOULDBLOCK) {
            return Fenlo::Fail("Unable to lock the data directory " + dataDirectory.string() + ": " +
                               SystemError(error));
        }
        std::string pid = n > 0 ? std::string(holder, static_cast<size_t>(n)) : "";
        pid = pid.substr(0, pid.find_first_not_of("0123456789"));
        return Fenlo::Fail("Another agent" + (pid.empty() ? std::string() : " (PID " + pid + ")") +
                           " is already running on the data directory " + dataDirectory.string());
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        LogNotice("Unable to record the agent's PID in " + (dataDirectory / kLockFileName).string());
    }
    // The descriptor stays open, and so the lock held, for the life of the process.
    return {};
}

std::string PrepareDeviceIdentity() {
    // Derived by the program's entry already, for --version and --device-id.
    return {};
}

}  // namespace fenlo
