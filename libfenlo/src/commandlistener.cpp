/*
 * Supplies what a component inherits unless it overrides it: events are ignored, a command is
 * answered with a "commandinvalid" event, and EmitEvent passes events to the callback that
 * CommandHandler::AddComponent installs.
 */
#include "commandlistener.h"

#include "logger.h"

namespace Fenlo {

CommandListener::~CommandListener() = default;

void CommandListener::OnAdded() {}

void CommandListener::ProcessCommand(const std::string& command, const std::string& /*data*/) {
    EmitEvent("commandinvalid", {command, "Command not recognized"});
    LogErr("Unrecognized command: " + name_ + " " + command);
}

void CommandListener::ProcessEvent(const std::string& /*component*/, const std::string& /*event*/,
                                   const std::vector<std::string>& /*args*/) {}

std::string CommandListener::GetStatus() {
    return std::string();
}

std::string CommandListener::GetHelp() {
    return "No help is available for this component";
}

void CommandListener::EmitEvent(const std::string& event, const std::vector<std::string>& args) {
    // Calling an empty std::function would throw std::bad_function_call.
    if (events_) {
        events_(name_, event, args);
    }
}

}  // namespace Fenlo
