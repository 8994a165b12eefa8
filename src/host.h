#pragma once

#include <boost/filesystem/path.hpp>
#include <string>
#include <vector>

#include "result.h"

namespace fenlo {

// The start-up sequence (startup.cpp) is one for every platform; each platform gives it the steps
// below, in platform/<name>/host.cpp.

// The folder of the running program; empty when it cannot be found.
boost::filesystem::path ExecutableDirectory(const char* argv0);

// Where the agent keeps its state, or the message for the operator when it cannot be told.
Fenlo::Result<boost::filesystem::path> DataDirectory();

// Creates a missing data directory owner-only; refuses an existing one that other users can
// reach. Fails with the message for the operator.
Fenlo::Result<> PrepareDataDirectory(const boost::filesystem::path& dataDirectory);

// The installed default configuration for the program in `executableDirectory`; empty when none
// is found.
boost::filesystem::path DefaultConfigFile(const boost::filesystem::path& executableDirectory);

// The program's "stunnel" and "OpenVPN" folders, then the old search path (the system default
// when it is empty) with no empty entry; on Windows then the program's own folder, which holds the
// installed pull applications.
std::string SearchPath(const boost::filesystem::path& executableDirectory, const std::string& oldPath);

// The process environment, as child processes inherit it.
std::string GetEnvironment(const char* name);
bool SetEnvironment(const char* name, const std::string& value);
// Taken from the environment once and removed from it, so that no child process inherits it.
std::string TakeEnvironment(const char* name);

// Locks the data directory (the working directory) for this process's lifetime, so that two agents
// never share one configuration. Fails with the message naming the holder.
Fenlo::Result<> LockDataDirectory(const boost::filesystem::path& dataDirectory);

// Sets the device name and ID where the platform derives them only now (Windows waits for its
// network adapters here, logging what it waits for). Empty on success, else the message.
std::string PrepareDeviceIdentity();

// Readies the process for the daemon: data directory as working directory, default configuration,
// search path for the bundled tools, log output, device identity, application credentials, the
// record of processes a previous run left. Returns 0 or the program's exit code after printing the
// failure to the error stream.
int PrepareDaemon(const char* argv0);

// The message of the last failed start-up step: a service has no console to read the error stream
// from, so it writes this to its event log.
std::string LastStartupFailure();

// `fenlo --set KEY=VALUE...`: sets keys in the data directory's fenlo.conf while the agent is not
// running, keeping the file's comments and other keys. Returns the program's exit code.
int SetConfigValues(const char* argv0, const std::vector<std::string>& assignments);

// Lines for the end of the program's help: where the agent keeps its state, and the arguments
// beyond the fixed list.
std::string HostHelp();

// Gives the application its logging steward; called before the application is first built.
void InstallLoggingEngine();

// Lets the agent tell the service manager that started it when it is ready, stopping and alive
// (systemd's notifications where the build has libsystemd); called before the application is built.
void InstallServiceManager();

}  // namespace fenlo
