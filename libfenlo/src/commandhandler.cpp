/*
 * Routes commands to one named component and offers events to all registered ones. QueueCommand
 * and QueueEvent store records under separate mutexes, and two worker threads take them out
 * through DrainQueue and hand them to ProcessCommand and ProcessEvent. Events raised by a
 * component come back in through the callback that AddComponent installs. The component map has no
 * lock of its own, so components are to be added before StartThread. EndThread sets the one stop
 * flag that both workers share and waits for them.
 */
#include "commandhandler.h"

#include <chrono>

#include "logger.h"
#include "servicemanager.h"

namespace Fenlo {

bool IsMaskedEventArgument(const std::string& event, size_t index) {
    // The index counts from 0, so this is the fifth argument. DescribeEvent masks nothing else, so
    // a new event that carries a password has to be added here.
    return index == 4 && (event == "mqttconfigdownloaded" || event == "mqttlodrinconfigdownloaded");
}

std::string DescribeEvent(const std::string& component, const std::string& event,
                          const std::vector<std::string>& args) {
    // Six slots are printed however many arguments there are: event "x" of "c" with {"a", "b"}
    // gives "component=c, event=x, len(event)=2; 0=a; 1=b; 2=; 3=; 4=; 5=". Arguments past the
    // sixth show up only in the count.
    std::string text =
        "component=" + component + ", event=" + event + ", len(event)=" + std::to_string(args.size());
    for (size_t i = 0; i < 6; ++i) {
        text += "; " + std::to_string(i) + "=";
        if (IsMaskedEventArgument(event, i)) {
            text += "****";
        } else if (i < args.size()) {
            text += args[i];
        }
    }
    return text;
}

bool IsHiddenComponentName(const std::string& name) {
    // The size test comes first because size() - 2 would wrap around for shorter names. The two
    // ends may overlap, so "__" itself counts as hidden.
    return name.size() >= 2 && name.compare(0, 2, "__") == 0 && name.compare(name.size() - 2, 2, "__") == 0;
}

CommandHandler::CommandHandler() = default;

// A limit of 0 drops every record, since even an empty queue has reached it.
CommandHandler::CommandHandler(size_t maxQueuedCommands, size_t maxQueuedEvents)
    : maxQueuedCommands_(maxQueuedCommands), maxQueuedEvents_(maxQueuedEvents) {}

CommandHandler::~CommandHandler() {
    // A handler destroyed while running (tests, abnormal exit) must not leave joinable threads.
    if (commandThread_.joinable()) {
        EndThread();
    }
}

void CommandHandler::AddComponent(const std::string& name,
                                  const std::shared_ptr<CommandListener>& component) {
    // A name holds one component, so adding it again replaces the earlier one. A null component
    // still takes the name, which is why lookups and both Process methods have to allow for null.
    components_.erase(name);
    components_[name] = component;
    if (component) {
        component->name_ = name;
        // A component's events go to the handler that holds it, which outlives its components.
        component->events_ = [this](const std::string& source, const std::string& event,
                                    const std::vector<std::string>& args) {
            QueueEvent(source, event, args);
        };
        // Called last, so that OnAdded can already raise events under the component's name.
        component->OnAdded();
    }
}

std::vector<std::string> CommandHandler::GetComponentNames() const {
    std::vector<std::string> names;
    for (const auto& entry : components_) {
        if (!IsHiddenComponentName(entry.first)) {
            names.push_back(entry.first);
        }
    }
    return names;
}

std::shared_ptr<CommandListener> CommandHandler::GetComponent(const std::string& name) const {
    const auto it = components_.find(name);
    return it == components_.end() ? nullptr : it->second;
}

std::string CommandHandler::GetComponentHelp(const std::string& name) const {
    const auto component = GetComponent(name);
    return component ? component->GetHelp() : "The given component could not be found.";
}

namespace {

// The first drop of a flood is logged, then every thousandth, so that the log cannot flood too.
void ReportDrop(size_t& dropped, const std::string& what) {
    // The caller holds the queue's mutex, which also guards the counter. Drop 1 is logged (0 %
    // 1000), drops 2 to 1000 are silent, and drop 1001 is logged as "1001 dropped so far".
    if (dropped++ % 1000 == 0) {
        LogNotice("Queue full, dropping " + what + " (" + std::to_string(dropped) + " dropped so far)");
    }
}

}  // namespace

bool CommandHandler::QueueCommand(const std::string& component, const std::string& command,
                                  const std::string& data) {
    {
        std::lock_guard<std::mutex> lock(commandMutex_);
        if (commands_.size() >= maxQueuedCommands_) {
            ReportDrop(droppedCommands_, "the command " + command + " for " + component);
            return false;
        }
        commands_.push_back(Command{component, command, data});
    }
    // Notified after the lock is released, so the woken worker does not at once block on the
    // mutex.
    commandCondition_.notify_one();
    return true;
}

bool CommandHandler::QueueEvent(const std::string& component, const std::string& event,
                                const std::vector<std::string>& args) {
    FENLO_LOG_DEBUG(DescribeEvent(component, event, args));
    {
        std::lock_guard<std::mutex> lock(eventMutex_);
        if (events_.size() >= maxQueuedEvents_) {
            ReportDrop(droppedEvents_, "the event " + component + "." + event);
            return false;
        }
        events_.push_back(Event{component, event, args});
    }
    eventCondition_.notify_one();
    return true;
}

void CommandHandler::ProcessCommand(const std::string& component, const std::string& command,
                                    const std::string& data) {
    FENLO_LOG_DEBUG("component=" + component + ", command=" + command +
                    ", len(data)=" + std::to_string(data.size()));
    const auto it = components_.find(component);
    if (it == components_.end()) {
        LogNotice("Command for unknown component \"" + component + "\": " + command);
        return;
    }
    if (!it->second) {
        LogNotice("Command for missing component \"" + component + "\": " + command);
        return;
    }
    it->second->ProcessCommand(command, data);
}

void CommandHandler::ProcessEvent(const std::string& component, const std::string& event,
                                  const std::vector<std::string>& args) {
    FENLO_LOG_DEBUG(DescribeEvent(component, event, args));
    // Runs on the calling thread and visits components in name order, the order of the map. One
    // slow component delays those after it.
    for (const auto& entry : components_) {
        // The level is checked first to avoid building the text for each component. A "=>" line
        // without its "--" line points to the component that did not return normally.
        if (IsLogLevelEnabled(9)) {
            LogChattr(component + "." + event + " => " + entry.first);
        }
        if (entry.second) {
            entry.second->ProcessEvent(component, event, args);
        }
        if (IsLogLevelEnabled(9)) {
            LogChattr(component + "." + event + " -- " + entry.first);
        }
    }
}

void CommandHandler::StartThread() {
    // The command thread stands for both: the two are started together and joined together.
    if (commandThread_.joinable()) {
        FENLO_LOG_DEBUG("Cannot start thread, already running");
        return;
    }
    commandThread_ = std::thread([this] { mainThreadWorker_(); });
    eventThread_ = std::thread([this] { eventThreadWorker_(); });
}

void CommandHandler::JoinThread() {
    if (!commandThread_.joinable()) {
        FENLO_LOG_DEBUG("Cannot join thread, not yet running");
        return;
    }
    commandThread_.join();
    eventThread_.join();
}

void CommandHandler::EndThread() {
    if (!commandThread_.joinable()) {
        FENLO_LOG_DEBUG("Cannot end thread, not yet running");
        return;
    }
    {
        // Each worker reads stop_ under its own queue's mutex, so both are held for the write.
        // Without them a worker could test the flag, miss the notification and then sleep on.
        std::lock_guard<std::mutex> commandLock(commandMutex_);
        std::lock_guard<std::mutex> eventLock(eventMutex_);
        stop_ = true;
    }
    commandCondition_.notify_all();
    eventCondition_.notify_all();
    commandThread_.join();
    eventThread_.join();
}

// Takes one record at a time until stopped; records still queued at the stop are dropped. With a
// period, `alive` runs at least that often while the loop turns, so a watcher notices when a
// record never finishes.
template <typename Record, typename Handle, typename Alive>
void DrainQueue(std::deque<Record>& queue, std::mutex& mutex, std::condition_variable& condition,
                const bool& stop, Handle handle, std::chrono::milliseconds period, Alive alive) {
    // Already due at the start, so with a period `alive` runs before the first record is awaited.
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        Record record;
        {
            std::unique_lock<std::mutex> lock(mutex);
            const auto ready = [&] { return stop || !queue.empty(); };
            if (period.count() <= 0) {
                condition.wait(lock, ready);
            } else {
                for (;;) {
                    // With a period of 10 s, `alive` runs at 0 s and is next due at 10 s. A record
                    // taken at 3 s and finished at 5 s changes nothing, but one that takes until
                    // 25 s holds the next call back until then. `alive` runs with the mutex held,
                    // so it must not queue to this same queue.
                    if (std::chrono::steady_clock::now() >= due) {
                        alive();
                        due = std::chrono::steady_clock::now() + period;
                    }
                    // False means the time ran out with nothing to do, so the loop goes round to
                    // call `alive` again.
                    if (condition.wait_until(lock, due, ready)) {
                        break;
                    }
                }
            }
            // Tested before the queue is touched: at a stop the queue may be empty, and front()
            // needs an element.
            if (stop) {
                return;
            }
            record = std::move(queue.front());
            queue.pop_front();
        }
        // Called without the lock, so others can go on queueing and the handler can queue records
        // itself.
        handle(record);
    }
}

void CommandHandler::mainThreadWorker_() {
    FENLO_LOG_DEBUG("Starting thread");
    // The service manager's watchdog is fed from this loop: a command that hangs stops the feeding.
    const std::shared_ptr<ServiceManager> manager = GetServiceManager();
    DrainQueue(
        commands_, commandMutex_, commandCondition_, stop_,
        [this](const Command& command) {
            // An exception that left the thread function would end the whole process through
            // std::terminate, so a failed command is logged and the loop goes on.
            try {
                ProcessCommand(command.component, command.command, command.data);
            } catch (const std::exception& e) {
                LogErr("Command " + command.component + " " + command.command + " failed: " + e.what());
            }
        },
        manager->AliveInterval(), [&manager] { manager->Alive(); });
    FENLO_LOG_DEBUG("Finished thread");
}

void CommandHandler::eventThreadWorker_() {
    FENLO_LOG_DEBUG("Starting thread");
    // A period of 0 selects the plain wait, so the empty `alive` is not called and slow events do
    // not affect the watchdog feeding.
    DrainQueue(
        events_, eventMutex_, eventCondition_, stop_,
        [this](const Event& event) {
            try {
                ProcessEvent(event.component, event.event, event.args);
            } catch (const std::exception& e) {
                LogErr("Event " + event.component + "." + event.event + " failed: " + e.what());
            }
        },
        std::chrono::milliseconds(0), [] {});
    FENLO_LOG_DEBUG("Finished thread");
}

}  // namespace Fenlo
