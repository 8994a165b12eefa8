#pragma once

#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

#include "commandlistener.h"

namespace Fenlo {

// Errors make an execution count as failed; messages are for information.
struct ConfigCheckResult {
    std::vector<std::string> messages;
    std::vector<std::string> errors;
};

// Base of the component "config" that validates, applies and exports a device's configuration.
// A concrete component for the device supplies the three operations; the base handles the commands
// "validate", "execute" and "dump", their events and the locking.
class DeviceConfig : public CommandListener {
public:
    // Receives (event, args); by default the component's own events through the application.
    using EventSink = std::function<void(const std::string& event, const std::vector<std::string>& args)>;

    explicit DeviceConfig(EventSink sink = EventSink());

    void ProcessCommand(const std::string& command, const std::string& data) override;

    // The current configuration as text, as published on the command channel.
    std::string DumpToText();

protected:
    // All three run with the component's mutex held.
    virtual ConfigCheckResult Validate(std::istream& in) = 0;
    virtual ConfigCheckResult Execute(std::istream& in) = 0;
    virtual void Dump(std::ostream& out) = 0;

private:
    void emit_(const std::string& event, const std::vector<std::string>& args);

    std::mutex mutex_;
    EventSink sink_;
};

// The path of a configuration file inside the data directory (the working directory), or empty when
// `path` would lead out of it.
std::string ConfigFilePathInDataDirectory(const std::string& path);

}  // namespace Fenlo
