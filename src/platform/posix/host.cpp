#include "host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "application.h"
#include "logger.h"

namespace fs = boost::filesystem;

namespace fenlo {
namespace {

const char* const kDefaultDataDirectory = "/var/lib/vorn/fenlo";

int Fail(const char* message) {
    std::cerr << message << std::endl;
    return 1;
}

fs::path ExecutableDirectory(const char* argv0) {
    boost::system::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && !self.empty()) {
        return self.parent_path();
    }
    return fs::canonical(fs::path(argv0)).parent_path();
}

fs::path DataDirectory() {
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

// The installed default sits beside the program, or in the shared data of its install prefix.
fs::path DefaultConfigFile(const fs::path& executableDirectory) {
    for (const fs::path& candidate : {executableDirectory / "fenlo.conf",
                                      executableDirectory.parent_path() / "share" / "fenlo" / "fenlo.conf"}) {
        if (fs::is_regular_file(candidate)) {
            return candidate;
        }
    }
    return fs::path();
}

bool CopyOwnerOnly(const fs::path& from, const fs::path& to) {
    std::ifstream in(from.string(), std::ios::binary);
    if (!in) {
        return false;
    }
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    char buffer[8192];
    bool ok = true;
    while (ok && in) {
        in.read(buffer, sizeof(buffer));
        const std::streamsize n = in.gcount();
        ok = n <= 0 || ::write(fd, buffer, static_cast<size_t>(n)) == n;
    }
    ok = ::close(fd) == 0 && ok && !in.bad();
    if (!ok) {
        ::unlink(to.c_str());
    }
    return ok;
}

// Taken from the environment once and removed from it, so that no child process inherits them.
std::string TakeEnvironment(const char* name) {
    const char* value = std::getenv(name);
    std::string text = value != nullptr ? value : "";
    ::unsetenv(name);
    return text;
}

}  // namespace

int PrepareDaemon(const char* argv0) {
    fs::path executableDirectory;
    try {
        executableDirectory = ExecutableDirectory(argv0);
    } catch (const std::exception&) {
        return Fail("Unable to obtain the executable directory.");
    }

    const fs::path dataDirectory = DataDirectory();
    boost::system::error_code ec;
    if (!fs::exists(dataDirectory, ec)) {
        const mode_t previous = ::umask(077);
        fs::create_directories(dataDirectory, ec);
        ::umask(previous);
        if (ec) {
            std::cerr << "Unable to create the data directory." << std::endl;
        }
    }
    ::chmod(dataDirectory.c_str(), 0700);
    if (::chdir(dataDirectory.c_str()) != 0) {
        return Fail("Unable to set the working directory to the data directory.");
    }

    if (!fs::exists("fenlo.conf", ec)) {
        const fs::path defaults = DefaultConfigFile(executableDirectory);
        if (defaults.empty() || !CopyOwnerOnly(defaults, "fenlo.conf")) {
            return Fail("Unable to copy the configuration file to the data directory.");
        }
    }

    const char* oldPath = std::getenv("PATH");
    const std::string path = (executableDirectory / "stunnel").string() + ":" +
                             (executableDirectory / "OpenVPN").string() + ":" + (oldPath ? oldPath : "");
    if (::setenv("PATH", path.c_str(), 1) != 0) {
        return Fail("Unable to update PATH environmental variable.");
    }

    // Deployment credentials of the agent application; when absent the API client uses its
    // configuration keys instead.
    Fenlo::Application::SetApplicationPublicId(TakeEnvironment("FENLO_APP_PUBLIC_ID"));
    Fenlo::Application::SetApplicationSharedSecret(TakeEnvironment("FENLO_APP_SHARED_SECRET"));

    if (Fenlo::GetLogOutputMode() == Fenlo::LogToFile) {
        Fenlo::SetLogDirectory((fs::current_path() / "Logs").string());
    }
    return 0;
}

}  // namespace fenlo
