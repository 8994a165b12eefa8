#pragma once

#include <boost/filesystem/path.hpp>
#include <string>

namespace fenlo {

// Creates a missing data directory owner-only; refuses an existing one that other users can
// reach. Empty when usable, else the message for the operator.
std::string PrepareDataDirectory(const boost::filesystem::path& dataDirectory);

// The program's "stunnel" and "OpenVPN" folders, then the old search path (the system default
// when it is empty) with no empty entry; on Windows then the program's own folder, which holds the
// installed pull applications.
std::string SearchPath(const boost::filesystem::path& executableDirectory, const std::string& oldPath);

// Locks the data directory (the working directory) for this process's lifetime, so that two agents
// never share one configuration. Empty on success, else the message naming the holder.
std::string LockDataDirectory(const boost::filesystem::path& dataDirectory);

// Readies the process for the daemon: data directory as working directory, default configuration,
// search path for the bundled tools, application credentials and log output. Returns 0 or the
// program's exit code after printing the failure to the error stream.
int PrepareDaemon(const char* argv0);

// Lines for the end of the program's help: where the agent keeps its state, and the arguments
// beyond the fixed list.
std::string HostHelp();

// Gives the application its logging steward; called before the application is first built.
void InstallLoggingEngine();

// Lets the agent tell the service manager that started it when it is ready, stopping and alive
// (systemd's notifications where the build has libsystemd); called before the application is built.
void InstallServiceManager();

}  // namespace fenlo
