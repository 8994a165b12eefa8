#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The pull application: selects its device on the push interface, polls the controller, pushes values.
namespace PullappModbus {

// Delays between attempts to reach a controller that does not answer.
constexpr unsigned kRetryShortestMs = 1000;
constexpr unsigned kRetryLongestMs = 30000;

struct Options {
    std::string deviceId;
    std::string deviceKey;
    std::string stewardHost = "127.0.0.1";
    uint16_t stewardPort = 9230;
    int logLevel = 7;
    unsigned retryShortestMs = kRetryShortestMs;
    unsigned retryLongestMs = kRetryLongestMs;
};

// Exit codes: the agent closed the connection (the normal end), a failure, a bad command line.
constexpr int kExitDone = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

std::optional<Options> parseCommandLine(int argc, const char* const* argv, std::string& error);

int runPullApp(const Options& options);

// Asks a running pull application to leave: it closes its connections and exits with kExitDone
// within about a second. Safe to call from a signal or console control handler.
void requestStop();

// Makes the platform's stop request call requestStop: SIGTERM (and SIGINT) on POSIX; on Windows
// the end of a pipe given as standard input, which the agent closes, and Ctrl+C or Ctrl+Break in a
// console (platform/<name>/stoprequest.cpp). On POSIX a write to a closed connection then fails
// instead of raising SIGPIPE.
void installStopHandler();

}  // namespace PullappModbus
