#include <algorithm>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "application.h"
#include "deviceidentity.h"
#include "host.h"

int main(int argc, char** argv) {
    const char* argv0 = argc > 0 ? argv[0] : "fenlo";
    if (argc > 1 && std::string(argv[1]) == "--set") {
        return fenlo::SetConfigValues(argv0, std::vector<std::string>(argv + 2, argv + argc));
    }
    try {
        // Derived first, so that --version and --device-id can print them.
        Fenlo::Application::SetDeviceName(fenlo::GenerateDeviceName());
        Fenlo::Application::SetDeviceId(fenlo::GenerateDeviceId());
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    fenlo::InstallLoggingEngine();
    fenlo::InstallServiceManager();
    const int rc =
        Fenlo::Application::RunFromCommandLine(argc, argv, [argv0] { return fenlo::PrepareDaemon(argv0); });
    // The help was printed when it succeeded with --help among the arguments: help ends the scan.
    if (rc == 0 && std::find(argv + 1, argv + argc, std::string("--help")) != argv + argc) {
        std::cout << "\n" << fenlo::HostHelp() << std::flush;
    }
    return rc;
}
