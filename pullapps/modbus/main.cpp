/*
 * Starts the program: bad options print the reason and usage and return kExitUsage; otherwise the
 * log level and stop handler are set before runPullApp(), whose result becomes the exit status.
 */
#include <cstdio>

#include "log.h"
#include "pullapp.h"

int main(int argc, char** argv) {
    std::string error;
    std::optional<PullappModbus::Options> options = PullappModbus::parseCommandLine(argc, argv, error);
    if (!options) {
        std::fprintf(stderr,
                     "%s\nUsage: pullapp-modbus [pullapp-modbus] --device-id=ID (--device-key=KEY | "
                     "--device-key-env=NAME) "
                     "[--steward-host=127.0.0.1] [--steward-port=9230] [--log-level=0..9]\n",
                     error.c_str());
        return PullappModbus::kExitUsage;
    }
    PullappModbus::setLogLevel(options->logLevel);
    PullappModbus::installStopHandler();
    return PullappModbus::runPullApp(*options);
}
