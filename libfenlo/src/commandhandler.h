#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commandlistener.h"

namespace Fenlo {

// Registry of components and the two queues that carry commands to one component and events to
// all of them, each drained by its own worker thread.
class CommandHandler {
public:
    // Bounds of the two queues: a flood of commands or events (from a console client, say) is
    // dropped and logged rather than held without end.
    static constexpr size_t kMaxQueuedCommands = 1000;
    static constexpr size_t kMaxQueuedEvents = 10000;

    CommandHandler();
    CommandHandler(size_t maxQueuedCommands, size_t maxQueuedEvents);
    ~CommandHandler();

    void AddComponent(const std::string& name, const std::shared_ptr<CommandListener>& component);
    std::vector<std::string> GetComponentNames() const;
    std::shared_ptr<CommandListener> GetComponent(const std::string& name) const;
    std::string GetComponentHelp(const std::string& name) const;

    // False when the queue is full and the record was dropped.
    bool QueueCommand(const std::string& component, const std::string& command, const std::string& data);
    bool QueueEvent(const std::string& component, const std::string& event,
                    const std::vector<std::string>& args);

    void ProcessCommand(const std::string& component, const std::string& command, const std::string& data);
    void ProcessEvent(const std::string& component, const std::string& event,
                      const std::vector<std::string>& args);

    void StartThread();
    void JoinThread();
    void EndThread();

private:
    void mainThreadWorker_();
    void eventThreadWorker_();

    bool stop_ = false;
    const size_t maxQueuedCommands_ = kMaxQueuedCommands;
    const size_t maxQueuedEvents_ = kMaxQueuedEvents;
    size_t droppedCommands_ = 0;
    size_t droppedEvents_ = 0;
    std::map<std::string, std::shared_ptr<CommandListener>> components_;
    std::thread commandThread_;
    std::thread eventThread_;
    std::deque<Command> commands_;
    std::mutex commandMutex_;
    std::condition_variable commandCondition_;
    std::deque<Event> events_;
    std::mutex eventMutex_;
    std::condition_variable eventCondition_;
};

// The level-7 text for an event, with the broker password argument masked.
std::string DescribeEvent(const std::string& component, const std::string& event,
                          const std::vector<std::string>& args);

// True for the event argument that carries a broker password and is never shown or logged, whichever
// component raised the event.
bool IsMaskedEventArgument(const std::string& event, size_t index);

// True for names hidden from listings: at least two characters, "__" at both ends.
bool IsHiddenComponentName(const std::string& name);

}  // namespace Fenlo
