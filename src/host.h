#pragma once

namespace fenlo {

// Readies the process for the daemon: data directory as working directory, default configuration,
// search path for the bundled tools, application credentials and log output. Returns 0 or the
// program's exit code after printing the failure to the error stream.
int PrepareDaemon(const char* argv0);

}  // namespace fenlo
