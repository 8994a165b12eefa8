/*
 * Tests how the command handler registers components, delivers events and runs queued commands on
 * its worker thread. Recording components note what reaches them, and one special command blocks
 * the worker so a test can look at the handler in the middle of a command. Direct calls are
 * checked at once, while queued work is polled for. Further tests cover the signs of life sent to
 * a service manager, the log output and the text that describes an event.
 */
#include "commandhandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

#include "logger.h"
#include "servicemanager.h"

using namespace Fenlo;

namespace {

// Records what reaches it; a command can be made to block until released.
class Recorder : public CommandListener {
public:
    // Several recorders can share one journal to show the order between them. Each locks only its
    // own mutex, so a shared journal needs its events delivered from one thread.
    explicit Recorder(std::vector<std::string>* journal = nullptr) : journal_(journal) {}

    void ProcessCommand(const std::string& command, const std::string& data) override {
        {
            // Released before the blocking part, so a test can read the commands while the worker
            // is held.
            std::lock_guard<std::mutex> lock(mutex);
            commands.push_back(command + "|" + data);
        }
        // Works once per recorder: a promise can be set only once and gives out its future only
        // once, so a second "block" would throw.
        if (command == "block") {
            started.set_value();
            release.get_future().wait();
        }
    }
    void ProcessEvent(const std::string& component, const std::string& event,
                      const std::vector<std::string>&) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (journal_) {
            journal_->push_back(GetName() + ":" + component + "." + event);
        }
        events.push_back(component + "." + event);
    }
    std::string GetHelp() override { return "help of " + GetName(); }

    // Guards commands and events, which the worker fills while the test reads them.
    std::mutex mutex;
    std::vector<std::string> commands;
    std::vector<std::string> events;
    std::promise<void> started;
    std::promise<void> release;

private:
    std::vector<std::string>* journal_;
};

template <typename Predicate>
bool WaitFor(Predicate predicate) {
    // Up to 500 tries with 10 ms between them, about five seconds before giving up.
    for (int i = 0; i < 500; ++i) {
        if (predicate()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

TEST(CommandHandler, HidesOnlyNamesEnclosedInDoubleUnderscores) {
    CommandHandler handler;
    // "__" and "___" are hidden too, although their leading and trailing underscores overlap.
    // "_x_" has only single ones and "__lead" and "trail__" only one pair, so they stay visible.
    for (const char* name : {"__tcpinterface__", "__commandclient__", "__", "__lead", "trail__", "openvpn",
                             "apiclient", "_x_", "___"}) {
        handler.AddComponent(name, std::make_shared<Recorder>());
    }
    EXPECT_EQ(handler.GetComponentNames(),
              (std::vector<std::string>{"__lead", "_x_", "apiclient", "openvpn", "trail__"}));
}

TEST(CommandHandler, ReplacesAComponentAndNamesIt) {
    CommandHandler handler;
    auto first = std::make_shared<Recorder>();
    auto second = std::make_shared<Recorder>();
    handler.AddComponent("x", first);
    // The same name again replaces the first component instead of adding a second one.
    handler.AddComponent("x", second);
    EXPECT_EQ(handler.GetComponent("x"), second);
    EXPECT_EQ(second->GetName(), "x");
    EXPECT_EQ(handler.GetComponentHelp("x"), "help of x");
    EXPECT_EQ(handler.GetComponentHelp("y"), "The given component could not be found.");
    EXPECT_EQ(handler.GetComponent("y"), nullptr);
}

TEST(CommandHandler, DeliversEventsToEveryComponentInNameOrder) {
    std::vector<std::string> journal;
    CommandHandler handler;
    for (const char* name :
         {"openvpn", "apiclient", "__tcpinterface__", "logging_steward", "__commandclient__"}) {
        handler.AddComponent(name, std::make_shared<Recorder>(&journal));
    }
    // The worker is not started here, so the events are delivered on this thread and the journal
    // is complete when the call returns.
    handler.ProcessEvent("apiclient", "registered", {});
    EXPECT_EQ(journal, (std::vector<std::string>{
                           "__commandclient__:apiclient.registered", "__tcpinterface__:apiclient.registered",
                           "apiclient:apiclient.registered", "logging_steward:apiclient.registered",
                           "openvpn:apiclient.registered"}));
}

TEST(CommandHandler, ExecutesQueuedCommandsInOrderOnItsWorker) {
    CommandHandler handler;
    auto target = std::make_shared<Recorder>();
    handler.AddComponent("t", target);
    handler.StartThread();
    for (int i = 0; i < 50; ++i) {
        handler.QueueCommand("t", std::to_string(i), "d");
    }
    // Waits for all fifty before EndThread, which drops whatever is still queued.
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(target->mutex);
        return target->commands.size() == 50;
    }));
    handler.EndThread();
    // The worker has ended, so the list can be read without the lock.
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(target->commands[i], std::to_string(i) + "|d");
    }
}

TEST(CommandHandler, CarriesAnEventAComponentRaisesToEveryComponentItHolds) {
    CommandHandler handler;
    auto source = std::make_shared<Recorder>();
    auto listener = std::make_shared<Recorder>();
    handler.AddComponent("source", source);
    handler.AddComponent("listener", listener);
    handler.StartThread();
    // The event carries no component name; "source" in the expected text is the name given by
    // AddComponent.
    source->EmitEvent("changed", {"1"});
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(listener->mutex);
        return listener->events == std::vector<std::string>{"source.changed"};
    }));
    handler.EndThread();
}

TEST(CommandHandler, DropsQueuedRecordsWhenEnded) {
    CommandHandler handler;
    auto target = std::make_shared<Recorder>();
    handler.AddComponent("t", target);
    handler.StartThread();
    handler.QueueCommand("t", "block", "");
    // Once this returns the worker is inside "block", so the next command is certain to stay in
    // the queue.
    target->started.get_future().wait();
    handler.QueueCommand("t", "never", "");
    // Frees the worker from a second thread, as this one is busy in EndThread. The 50 ms let
    // EndThread get under way first; released earlier, the worker could still pick up "never".
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        target->release.set_value();
    });
    handler.EndThread();
    releaser.join();
    EXPECT_EQ(target->commands, std::vector<std::string>{"block|"});
}

// A watching service manager that counts the signs of life it gets.
class WatchingManager : public ServiceManager {
public:
    std::chrono::milliseconds AliveInterval() const override { return std::chrono::milliseconds(10); }
    void Alive() override { ++alive; }
    // Raised on the handler's worker and read by the test, hence atomic.
    std::atomic<int> alive{0};
};

// Installs the manager for one test and puts the silent default back afterwards.
struct ManagerInstalled {
    explicit ManagerInstalled(std::shared_ptr<ServiceManager> manager) {
        SetServiceManager(std::move(manager));
    }
    // In a destructor so that it also runs when a failed ASSERT leaves the test early.
    ~ManagerInstalled() { SetServiceManager(nullptr); }
};

TEST(CommandHandler, ShowsTheServiceManagerItIsAliveUntilACommandHangs) {
    auto manager = std::make_shared<WatchingManager>();
    // Declared before the handler and so destroyed after it: the manager stays installed for the
    // handler's whole life.
    ManagerInstalled installed(manager);
    CommandHandler handler;
    auto target = std::make_shared<Recorder>();
    handler.AddComponent("t", target);
    handler.StartThread();
    // Idle, and busy with commands that finish, the worker keeps saying it is alive.
    ASSERT_TRUE(WaitFor([&] { return manager->alive >= 3; }));
    for (int i = 0; i < 20; ++i) {
        handler.QueueCommand("t", "quick", "");
    }
    // Read after the commands are queued, so the three further signs have to come while they run
    // or later.
    const int before = manager->alive;
    ASSERT_TRUE(WaitFor([&] { return manager->alive >= before + 3; }));
    // A command that never returns stops the signs, so the watcher restarts the agent.
    handler.QueueCommand("t", "block", "");
    target->started.get_future().wait();
    // The worker is known to be inside the command by now, so the count should stand still from
    // here on.
    const int hung = manager->alive;
    // Ten times the 10 ms interval, enough for a sign that should not come to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(manager->alive, hung);
    target->release.set_value();
    ASSERT_TRUE(WaitFor([&] { return manager->alive > hung; }));
    handler.EndThread();
}

TEST(CommandHandler, SaysNothingToAServiceManagerThatDoesNotWatch) {
    auto manager = std::make_shared<WatchingManager>();
    // Leaves AliveInterval at the base class default and passes every Alive call on to the
    // counter, so even one unwanted sign would be seen.
    struct Unwatched : ServiceManager {
        explicit Unwatched(std::shared_ptr<WatchingManager> counter) : counter_(std::move(counter)) {}
        void Alive() override { counter_->Alive(); }
        std::shared_ptr<WatchingManager> counter_;
    };
    ManagerInstalled installed(std::make_shared<Unwatched>(manager));
    CommandHandler handler;
    auto target = std::make_shared<Recorder>();
    handler.AddComponent("t", target);
    handler.StartThread();
    handler.QueueCommand("t", "quick", "");
    // Shows that the worker has run before its silence is judged; without this, a worker that
    // never started would pass as well.
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(target->mutex);
        return target->commands.size() == 1;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    handler.EndThread();
    EXPECT_EQ(manager->alive, 0);
}

TEST(CommandHandler, LogsMisorderedThreadControlAndUnknownTargets) {
    // The log has to go to standard output, as that is what the capture below reads.
    SetLogOutputMode(LogToConsole);
    CommandHandler handler;
    testing::internal::CaptureStdout();
    // Join and end come before any start, and start comes twice, so each call in the wrong order
    // leaves its own message.
    handler.JoinThread();
    handler.EndThread();
    handler.StartThread();
    handler.StartThread();
    handler.ProcessCommand("nobody", "go", "");
    // A name registered with a null component is logged as "missing", unlike a name that was never
    // added, which is "unknown".
    handler.AddComponent("empty", nullptr);
    handler.ProcessCommand("empty", "go", "");
    handler.EndThread();
    const std::string log = testing::internal::GetCapturedStdout();
    // Only parts of the lines are searched for, so whatever the logger puts in front of them does
    // not matter.
    for (const char* expected : {":JoinThread: Cannot join thread, not yet running\n",
                                 ":EndThread: Cannot end thread, not yet running\n",
                                 ":StartThread: Cannot start thread, already running\n",
                                 ":ProcessCommand: component=nobody, command=go, len(data)=0\n",
                                 " Command for unknown component \"nobody\": go\n",
                                 " Command for missing component \"empty\": go\n"}) {
        EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
    }
}

TEST(DescribeEvent, ShowsSixArgumentsAndMasksTheBrokerPassword) {
    // The length counts all eight arguments, but only the first six are shown, so g and h do not
    // appear.
    const std::vector<std::string> eight = {"a", "b", "c", "d", "e", "f", "g", "h"};
    EXPECT_EQ(DescribeEvent("c", "e", eight),
              "component=c, event=e, len(event)=8; 0=a; 1=b; 2=c; 3=d; 4=e; 5=f");
    // Places without an argument are still listed, with nothing after the equals sign.
    EXPECT_EQ(DescribeEvent("c", "e", {"a"}), "component=c, event=e, len(event)=1; 0=a; 1=; 2=; 3=; 4=; 5=");
    for (const char* event : {"mqttconfigdownloaded", "mqttlodrinconfigdownloaded"}) {
        // The argument at index 4 is the password; it is replaced by four asterisks whatever its
        // length.
        EXPECT_EQ(DescribeEvent("apiclient", event, {"id", "host", "8883", "user", "secret", "ca"}),
                  std::string("component=apiclient, event=") + event +
                      ", len(event)=6; 0=id; 1=host; 2=8883; 3=user; 4=****; 5=ca");
    }
    // The mask depends on the event's name alone, so it also applies when another component raises
    // the event.
    EXPECT_EQ(DescribeEvent("other", "mqttconfigdownloaded", {"0", "1", "2", "3", "4"}),
              "component=other, event=mqttconfigdownloaded, len(event)=5; 0=0; 1=1; 2=2; 3=3; 4=****; 5=");
}
