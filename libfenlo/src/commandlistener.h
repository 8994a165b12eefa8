#pragma once

#include <functional>
#include <string>
#include <vector>

namespace Fenlo {

struct Command {
    std::string component;
    std::string command;
    std::string data;
};

struct Event {
    std::string component;
    std::string event;
    std::vector<std::string> args;
};

// Base of every component. Components never call each other's command code: they raise events
// through EmitEvent and receive commands and events on the command handler's workers.
class CommandListener {
public:
    virtual ~CommandListener();
    virtual void OnAdded();
    virtual void ProcessCommand(const std::string& command, const std::string& data);
    virtual void ProcessEvent(const std::string& component, const std::string& event,
                              const std::vector<std::string>& args);
    virtual std::string GetStatus();
    virtual std::string GetHelp();

    const std::string& GetName() const { return name_; }
    void EmitEvent(const std::string& event, const std::vector<std::string>& args = {});

private:
    friend class CommandHandler;
    std::string name_;
    // Set when the component is added to a command handler; events raised before go nowhere.
    std::function<void(const std::string&, const std::string&, const std::vector<std::string>&)> events_;
};

}  // namespace Fenlo
