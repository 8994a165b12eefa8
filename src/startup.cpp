// The agent's start-up sequence, one for every platform: a step added here runs everywhere. What
// differs between the platforms comes from the steps of host.h.
#include <boost/filesystem.hpp>
#include <fstream>
#include <iostream>
#include <sstream>

#include "application.h"
#include "configedit.h"
#include "configfile.h"
#include "devicewebsrvhandler.h"
#include "fileutil.h"
#include "host.h"
#include "logger.h"
#include "startedprocesses.h"
#include "stringhelpers.h"

namespace fs = boost::filesystem;

namespace fenlo {

namespace {

const char* const kConfigFileName = "fenlo.conf";

std::string& LastFailure() {
    static std::string text;
    return text;
}

int Fail(const std::string& message) {
    LastFailure() = message;
    std::cerr << message << std::endl;
    return 1;
}

bool ReadWhole(const fs::path& path, std::string& content) {
    std::ifstream in(path.string(), std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    content = text.str();
    return !in.bad();
}

// The data directory made ready and the working directory, then locked: the steps both the daemon
// and the configuration edit need.
Fenlo::Result<fs::path> EnterDataDirectory() {
    Fenlo::Result<fs::path> dataDirectory = DataDirectory();
    if (!dataDirectory) {
        return dataDirectory;
    }
    const fs::path& path = dataDirectory.value();
    const Fenlo::Result<> prepared = PrepareDataDirectory(path);
    if (!prepared) {
        return Fenlo::Fail(prepared.error());
    }
    boost::system::error_code ec;
    fs::current_path(path, ec);
    if (ec) {
        return Fenlo::Fail("Unable to set the working directory to the data directory " + path.string() +
                           ": " + ec.message());
    }
    const Fenlo::Result<> locked = LockDataDirectory(path);
    if (!locked) {
        return Fenlo::Fail(locked.error());
    }
    return dataDirectory;
}

}  // namespace

std::string LastStartupFailure() {
    return LastFailure();
}

int PrepareDaemon(const char* argv0) {
    const fs::path executableDirectory = ExecutableDirectory(argv0);
    if (executableDirectory.empty()) {
        return Fail("Unable to obtain the executable directory.");
    }
    const Fenlo::Result<fs::path> entered = EnterDataDirectory();
    if (!entered) {
        return Fail(entered.error());
    }
    const fs::path& dataDirectory = entered.value();

    // A save interrupted by a crash may have left only "fenlo.conf.tmp"; the configuration loader
    // recovers from it, so the installed default must not take its place. The copy is owner-only
    // from its first byte: the operator may have put credentials in the default.
    boost::system::error_code ec;
    if (!fs::exists(kConfigFileName, ec) && !fs::exists(std::string(kConfigFileName) + ".tmp", ec)) {
        const fs::path defaults = DefaultConfigFile(executableDirectory);
        std::string content;
        std::string error = defaults.empty() ? "no installed default fenlo.conf was found" : "";
        if (error.empty() && !ReadWhole(defaults, content)) {
            error = "cannot read " + defaults.string();
        }
        if (error.empty()) {
            error = Fenlo::ReplaceFileOwnerOnly(kConfigFileName, content).error();
        }
        if (!error.empty()) {
            return Fail("Unable to copy the configuration file to the data directory " +
                        dataDirectory.string() + ": " + error);
        }
    }

    if (!SetEnvironment("PATH", SearchPath(executableDirectory, GetEnvironment("PATH")))) {
        return Fail("Unable to update PATH environmental variable.");
    }

    // Before the identity, so that a wait for the network adapters is in the log.
    if (Fenlo::GetLogOutputMode() == Fenlo::LogToFile) {
        const fs::path logs = fs::current_path() / "Logs";
        fs::create_directories(logs, ec);
        if (ec) {
            return Fail("Unable to create the log directory " + logs.string() + ": " + ec.message());
        }
        Fenlo::SetLogDirectory(logs.string());
    }
    const std::string identity = PrepareDeviceIdentity();
    if (!identity.empty()) {
        Fenlo::LogErr(identity);
        return Fail(identity);
    }

    // Deployment credentials of the agent application, from the service's environment; when
    // absent the API client uses its configuration keys instead.
    Fenlo::Application::SetApplicationPublicId(TakeEnvironment("FENLO_APP_PUBLIC_ID"));
    Fenlo::Application::SetApplicationSharedSecret(TakeEnvironment("FENLO_APP_SHARED_SECRET"));

    // Only now that this agent holds the data directory: what a killed agent left running there.
    Fenlo::StartedProcesses::Open(fs::current_path().string());

    // The device page is off unless the operator gives it a port; it answers on 127.0.0.1 only.
    // Built here, after the working directory is the data directory, so the right file loads.
    Fenlo::Application& app = Fenlo::Application::Instance();
    const std::string port = app.GetConfigFile()->GetValue("cirrane.fenlo.webserver", "port");
    if (!port.empty()) {
        uint16_t number = 0;
        if (!Fenlo::ParseDecimal(port, number)) {
            return Fail("Invalid cirrane.fenlo.webserver.port in fenlo.conf: " + port);
        }
        if (number != 0) {
            app.SetWebServerPort(number, 0);
        }
    }
    // Where the page's plotting libraries are, when not where Debian installs them.
    const std::string scripts = app.GetConfigFile()->GetValue("cirrane.fenlo.webserver", "javascript");
    if (!scripts.empty()) {
        app.SetWebServerHandler(std::make_shared<Fenlo::DeviceWebServerHandler>(scripts));
    }
    return 0;
}

int SetConfigValues(const char* argv0, const std::vector<std::string>& assignments) {
    std::vector<ConfigAssignment> parsed;
    for (const std::string& text : assignments) {
        const Fenlo::Result<ConfigAssignment> assignment = ParseAssignment(text);
        if (!assignment) {
            std::cerr << "--set: " << assignment.error() << std::endl;
            return 2;
        }
        parsed.push_back(assignment.value());
    }
    if (parsed.empty()) {
        std::cerr << "--set: expected KEY=VALUE" << std::endl;
        return 2;
    }
    const fs::path executableDirectory = ExecutableDirectory(argv0);
    const Fenlo::Result<fs::path> entered = EnterDataDirectory();
    if (!entered) {
        // A running agent holds the lock, and rewrites the file from what it loaded at start.
        std::cerr << entered.error() << " (stop the agent before setting keys)" << std::endl;
        return 1;
    }
    const fs::path& dataDirectory = entered.value();

    std::string defaults;
    const fs::path defaultFile =
        executableDirectory.empty() ? fs::path() : DefaultConfigFile(executableDirectory);
    if (!defaultFile.empty()) {
        ReadWhole(defaultFile, defaults);
    }
    std::string text;
    boost::system::error_code ec;
    if (fs::exists(kConfigFileName, ec)) {
        if (!ReadWhole(kConfigFileName, text)) {
            std::cerr << "Unable to read " << (dataDirectory / kConfigFileName).string() << std::endl;
            return 1;
        }
    } else {
        // The first start copies the default; begin from it, so that its comments stay.
        text = defaults;
    }
    for (const ConfigAssignment& assignment : parsed) {
        if (!defaults.empty() && !IsKnownKey(defaults, assignment.key)) {
            std::cerr << "Warning: " << assignment.key << " is not a key the agent knows; set anyway"
                      << std::endl;
        }
    }
    const fs::path file = dataDirectory / kConfigFileName;
    const Fenlo::Result<> written =
        Fenlo::ReplaceFileOwnerOnly(kConfigFileName, ApplyAssignments(text, parsed));
    if (!written) {
        std::cerr << "Unable to write " << file.string() << ": " << written.error() << std::endl;
        return 1;
    }
    // The keys only: values may be secrets.
    for (const ConfigAssignment& assignment : parsed) {
        std::cout << "Set " << assignment.key << " in " << file.string() << std::endl;
    }
    return 0;
}

}  // namespace fenlo
