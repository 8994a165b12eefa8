#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commandlistener.h"
#include "configfile.h"

namespace Fenlo {

class CommandClientPriv;

// The keep-alive in seconds when `text` is a 16-bit number within 10..600; else nothing.
bool ParseCommandKeepAlive(const std::string& text, uint16_t& seconds);

struct CommandClientDelays {
    // Pause before asking the API client again after it could not deliver the broker data.
    std::chrono::milliseconds infoRetry{30000};
    // Pause before asking again after a session that never reached the broker.
    std::chrono::milliseconds failedConnectRetry{30000};
};

// The component "__commandclient__": keeps the MQTT command channel to the platform alive so that
// remote commands reach the agent. Its broker credentials come from the API client.
class CommandClient : public CommandListener {
public:
    using Timing = CommandClientDelays;
    // Receives (event, args); by default the component's own events through the application.
    using EventSink = std::function<void(const std::string& event, const std::vector<std::string>& args)>;
    // Asks for fresh broker data; by default "downloadmqttconfig" to "apiclient".
    using InfoRequest = std::function<void()>;

    static constexpr uint16_t kDefaultKeepAlive = 60;

    explicit CommandClient(ConfigFileSection section, Timing timing = Timing(), EventSink sink = EventSink(),
                           InfoRequest request = InfoRequest());
    ~CommandClient() override;

    void ProcessCommand(const std::string& command, const std::string& data) override;
    void ProcessEvent(const std::string& component, const std::string& event,
                      const std::vector<std::string>& args) override;
    std::string GetHelp() override;

    // Published as type + "|" + text on the agent's status topic.
    void QueueAgentStatus(const std::string& type, const std::string& text);

    // connectNow: the agent is registered, so broker data is asked for at once.
    void StartThread(bool connectNow);
    void JoinThread();
    void EndThread();

    uint16_t GetKeepAlive() const;

private:
    std::unique_ptr<CommandClientPriv> d_;
};

}  // namespace Fenlo
