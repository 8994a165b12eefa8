/*
 * Tests the command client on two levels. The engine template runs on its own thread over fake
 * sessions: the test hands it connection information, a shared script decides how each session
 * behaves, and a journal records what the engine did in which order. The component is then tested
 * on a temporary configuration with its events and information requests recorded. As the engine
 * works concurrently, tests poll for an expected result and use fixed pauses to show that
 * something does not happen.
 */
#include "commandclient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "configfile.h"
#include "detail/commandclient.h"
#include "testutil.h"

using namespace Fenlo;
using namespace std::chrono_literals;
using LibFenlo::Detail::FLAG_PUBLISH_CONFIG;
using LibFenlo::Detail::FLAG_STOP;

namespace {

// The name given here turns up in the session's journal entries, which is how a test tells one
// connection from another.
struct FakeInfo {
    std::string name;
    std::string ToString() const { return name; }
};

// What the fake sessions did, and how the next ones behave.
struct Script {
    // Guards the fields below, which the test thread and the engine thread both use. It is not
    // recursive, so code that already holds it appends to the journal directly instead of calling
    // note().
    std::mutex mutex;
    std::vector<std::string> journal;
    int connectRc = 0;
    bool refuse = false;      // the broker never accepts the session
    bool throwOnce = false;   // the next session's connect throws
    bool loseNext = false;    // the next loop step of a connected session fails
    int statusAcksAfter = 1;  // loop steps until a status publish is acknowledged

    void note(const std::string& entry) {
        std::lock_guard<std::mutex> lock(mutex);
        journal.push_back(entry);
    }
    std::vector<std::string> entries() {
        std::lock_guard<std::mutex> lock(mutex);
        return journal;
    }
    // Counts entries that begin with the prefix: "connect" matches every connection attempt,
    // "connect A" only those whose name starts with A. "config-dump" does not count
    // "logging-config-dump", because the match has to start at the first character.
    size_t count(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::count_if(journal.begin(), journal.end(),
                             [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
    }
};

class FakeSession {
public:
    // The engine's default factory needs it; the tests always hand in their own.
    FakeSession(const FakeInfo&, uint16_t) : script_(nullptr) {
        throw std::logic_error("fake sessions come from the test's factory");
    }
    FakeSession(Script& script, const FakeInfo& info, uint16_t keepAlive)
        : script_(&script), name_(info.name), keepAlive_(keepAlive) {}

    int connect() {
        {
            // The lock ends with this block because note() below takes the same mutex. The flag is
            // cleared before the throw, so only one attempt fails, and that attempt leaves no
            // journal entry.
            std::lock_guard<std::mutex> lock(script_->mutex);
            if (script_->throwOnce) {
                script_->throwOnce = false;
                throw std::runtime_error("no memory");
            }
        }
        // Written before the result is known, so an attempt that returns an error is journalled
        // too.
        script_->note("connect " + name_ + " " + std::to_string(keepAlive_));
        std::lock_guard<std::mutex> lock(script_->mutex);
        return script_->connectRc;
    }
    int loop(int timeoutMs, int) {
        // Sleeps before taking the lock, so the test can read or change the script in the
        // meantime.
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        std::lock_guard<std::mutex> lock(script_->mutex);
        // Once the goodbye is sent, every further step reports a non-zero result, as a closed
        // connection would.
        if (disconnectSent_) {
            return 4;
        }
        // Only a session that has already completed a good step uses up loseNext, so the loss
        // always hits an established connection.
        if (connected_ && script_->loseNext) {
            script_->loseNext = false;
            return 7;
        }
        // connect() alone does not make a session connected; the first good loop step does, unless
        // the script refuses it.
        connected_ = !script_->refuse;
        // Counts down the steps to the acknowledgement. With statusAcksAfter at 5 the fifth step
        // reaches 0 and writes the "ack" entry; at 0 nothing is pending, so no second one follows.
        if (statusSteps_ > 0 && --statusSteps_ == 0) {
            script_->journal.push_back("ack " + status_);
        }
        return 0;
    }
    int flush() { return 0; }
    void sendDisconnectMessage() {
        disconnectSent_ = true;
        script_->note("disconnect-message " + name_);
    }
    void publishConfigDump() { script_->note("config-dump"); }
    void publishLoggingConfigDump() { script_->note("logging-config-dump"); }
    void publishStatus(const std::string& status) {
        // Held for the whole method, as it covers both the journal and the read of
        // statusAcksAfter.
        std::lock_guard<std::mutex> lock(script_->mutex);
        script_->journal.push_back("status " + status);
        status_ = status;
        statusSteps_ = script_->statusAcksAfter;
    }
    bool isBusyWithStatus() const { return statusSteps_ > 0; }
    bool isConnected() const { return connected_; }

private:
    Script* script_;
    std::string name_;
    uint16_t keepAlive_;
    bool connected_ = false;
    bool disconnectSent_ = false;
    std::string status_;
    // Loop steps left until the current status is acknowledged; above 0 the session counts as
    // busy.
    int statusSteps_ = 0;
};

using Engine = LibFenlo::Detail::CommandClient<FakeSession, FakeInfo>;

// Tests the condition before the deadline, so one that already holds succeeds at once. No lock is
// held while it runs, which lets conditions call the locking methods of Script.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 3000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// An engine on its own thread over fake sessions, with short delays.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        LibFenlo::Detail::CommandClientTiming timing;
        timing.pollTimeout = 2ms;
        // Long enough to tell a delayed retry from an immediate request, which one test expects
        // within 100 ms.
        timing.failedConnectRetry = 300ms;
        timing.connectLimit = 200ms;
        // Both callbacks use members of this fixture, so the engine's thread has to be joined
        // before the fixture is destroyed.
        engine_.reset(new Engine(
            60, [this] { ++requests_; }, timing,
            [this](const FakeInfo& info, uint16_t keepAlive) {
                return std::make_shared<FakeSession>(script_, info, keepAlive);
            }));
        thread_ = std::thread([this] { engine_->run(); });
    }
    void TearDown() override {
        // A test that has joined the thread itself leaves nothing to stop here.
        if (thread_.joinable()) {
            engine_->stop();
            thread_.join();
        }
    }
    void connect(const std::string& name) {
        // Taken before the information is handed over, so an earlier connection under the same
        // name is not mistaken for the new one.
        const size_t before = script_.count("connect " + name);
        engine_->receiveConnectionInfo(FakeInfo{name});
        // A failed ASSERT in a helper returns only from the helper; the calling test is marked as
        // failed but goes on.
        ASSERT_TRUE(WaitFor([&] { return script_.count("connect " + name) > before; }));
    }

    Script script_;
    std::atomic<int> requests_{0};
    std::unique_ptr<Engine> engine_;
    std::thread thread_;
};

}  // namespace

TEST_F(EngineTest, ConnectsOnlyWhenInformationArrivesAndPublishesBothDumps) {
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(script_.entries().empty());
    EXPECT_EQ(requests_, 0) << "the thread does not ask for information by itself";
    connect("A");
    ASSERT_TRUE(WaitFor([&] { return script_.count("logging-config-dump") == 1; }));
    const auto journal = script_.entries();
    EXPECT_EQ(std::vector<std::string>(journal.begin(), journal.begin() + 3),
              (std::vector<std::string>{"connect A 60", "config-dump", "logging-config-dump"}));
}

TEST_F(EngineTest, AKeepAliveChangeWhileIdleIsStoredAndWhileConnectedReconnectsGracefully) {
    // Differs from the 60 the engine was built with, so the "connect A 120" entry shows that the
    // stored value was used.
    engine_->setKeepAliveTime(120);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(requests_, 0);
    connect("A");
    EXPECT_EQ(script_.entries().front(), "connect A 120");

    // The running session keeps its old interval, so the change takes a goodbye, a request for new
    // information and a new connection.
    engine_->setKeepAliveTime(30);
    ASSERT_TRUE(WaitFor([&] { return requests_ == 1; }));
    EXPECT_EQ(script_.count("disconnect-message A"), 1u);
    connect("B");
    EXPECT_EQ(script_.count("connect B 30"), 1u);
}

TEST_F(EngineTest, StopWhilePollingSaysGoodbyeAsksForNothingAndEndsTheThread) {
    connect("A");
    engine_->stop();
    // Returns only if stop() really ends the loop; a hang here is the failure this test looks for.
    thread_.join();
    EXPECT_EQ(script_.count("disconnect-message A"), 1u);
    EXPECT_EQ(requests_, 0);
}

TEST_F(EngineTest, InformationReceivedWhileConnectedIsUsedAfterTheNextDisconnect) {
    connect("A");
    engine_->receiveConnectionInfo(FakeInfo{"B"});
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(script_.count("connect"), 1u);
    {
        std::lock_guard<std::mutex> lock(script_.mutex);
        script_.loseNext = true;
    }
    // A lost session that had reached the broker asks again at once, and the engine waits for it.
    ASSERT_TRUE(WaitFor([&] { return requests_ == 1; }, 100ms));
    // The 100 ms limit above is below the 300 ms retry delay, so the request cannot have come from
    // the retry timer. The pause then shows that no second session starts before connect() hands
    // over B again.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(script_.count("connect"), 1u);
    connect("B");
}

TEST_F(EngineTest, StoppingCancelsAnArmedRetryTimer) {
    // This first round shows that the timer does fire when left alone, which gives the silence in
    // the second round its meaning.
    engine_->receiveConnectionInfoFailed(60ms);
    ASSERT_TRUE(WaitFor([&] { return requests_ == 1; }));

    engine_->receiveConnectionInfoFailed(60ms);
    engine_->setFlag(FLAG_STOP);
    // Well past the 60 ms of the timer, so a retry that was not cancelled would have raised the
    // count to 2.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(requests_, 1);
}

TEST_F(EngineTest, ASessionThatNeverReachedTheBrokerIsRetriedOnlyAfterTheRetryDelay) {
    // The first case fails in connect() itself. The second gets a good result from connect() and
    // from its loop steps, but isConnected() stays false.
    const struct {
        const char* name;
        int connectRc;
        bool refuse;
    } cases[] = {{"refused-at-connect", 14, false}, {"never-accepted", 0, true}};
    for (const auto& c : cases) {
        {
            std::lock_guard<std::mutex> lock(script_.mutex);
            script_.connectRc = c.connectRc;
            script_.refuse = c.refuse;
        }
        // The counter runs on across both cases, so each one compares with its own starting value.
        const int before = requests_;
        // Started before the information is handed over, so the measured time contains the whole
        // 300 ms delay and the lower bound holds on a slow machine too.
        const auto start = std::chrono::steady_clock::now();
        connect(c.name);
        ASSERT_TRUE(WaitFor([&] { return requests_ == before + 1; }, 2000ms)) << c.name;
        EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << c.name;
    }
}

TEST_F(EngineTest, PublishesQueuedStatusesOneAtATimeEachAfterTheFormerWasAcknowledged) {
    {
        std::lock_guard<std::mutex> lock(script_.mutex);
        // Five steps per acknowledgement leave a gap in which a status sent too early would show
        // up before the former's "ack".
        script_.statusAcksAfter = 5;
    }
    engine_->queueAgentStatus("MSG|one");
    engine_->queueAgentStatus("MSG|two");
    connect("A");
    ASSERT_TRUE(WaitFor([&] { return script_.count("ack MSG|two") == 1; }));
    std::vector<std::string> statuses;
    for (const auto& e : script_.entries()) {
        // Drops the connect and dump entries, whose place among the statuses is not under test.
        if (e.compare(0, 7, "status ") == 0 || e.compare(0, 4, "ack ") == 0) {
            statuses.push_back(e);
        }
    }
    EXPECT_EQ(statuses,
              (std::vector<std::string>{"status MSG|one", "ack MSG|one", "status MSG|two", "ack MSG|two"}));
    EXPECT_EQ(engine_->queuedStatusCount(), 0u);
}

TEST_F(EngineTest, SendConfigPublishesTheDumpsAgainAndAFailingConnectDoesNotEndTheEngine) {
    connect("A");
    ASSERT_TRUE(WaitFor([&] { return script_.count("config-dump") == 1; }));
    engine_->setFlag(FLAG_PUBLISH_CONFIG);
    ASSERT_TRUE(WaitFor([&] { return script_.count("config-dump") == 2; }));

    {
        std::lock_guard<std::mutex> lock(script_.mutex);
        // Both flags are set under one lock: loseNext ends session A, and throwOnce waits for the
        // connection attempt that follows.
        script_.throwOnce = true;
        script_.loseNext = true;
    }
    ASSERT_TRUE(WaitFor([&] { return requests_ == 1; }));
    // Called directly, because the throwing attempt writes no "connect B" entry and the connect()
    // helper would wait for one in vain.
    engine_->receiveConnectionInfo(FakeInfo{"B"});
    // The throwing attempt is given up and retried after the delay, on a working engine.
    ASSERT_TRUE(WaitFor([&] { return requests_ == 2; }, 2000ms));
    connect("C");
}

TEST(CommandClientEngine, RefusesToRunWithoutAnInformationRequest) {
    // The null pointer becomes an empty std::function, which the constructor itself has to reject;
    // no thread is started.
    EXPECT_THROW(Engine(60, nullptr), std::invalid_argument);
}

TEST(ParseCommandKeepAlive, AcceptsSixteenBitNumbersFrom10To600) {
    const struct {
        const char* text;
        bool ok;
        uint16_t seconds;
    } cases[] = {{"10", true, 10},  {"600", true, 600}, {"120", true, 120},
                 {"9", false, 0},   {"601", false, 0},  {"5", false, 0},
                 {"", false, 0},    {"12a", false, 0},  {"65546", false, 0},
                 {"-60", false, 0}, {" 60", false, 0},  {"99999999999999999999", false, 0}};
    // 65546 is in the table because cut to sixteen bits it becomes 65546 - 65536 = 10, which would
    // pass the range check. The rejected rows also show that the output keeps the 0 it started
    // with.
    for (const auto& c : cases) {
        uint16_t seconds = 0;
        EXPECT_EQ(ParseCommandKeepAlive(c.text, seconds), c.ok) << c.text;
        EXPECT_EQ(seconds, c.seconds) << c.text;
    }
}

namespace {

// The component on a configuration of its own, its events and information requests recorded.
struct ComponentFixture {
    explicit ComponentFixture(const std::string& keepalive = "",
                              CommandClient::Timing timing = CommandClient::Timing()) {
        // Without a value no file is written, so the component starts on a configuration whose
        // file does not exist.
        if (!keepalive.empty()) {
            FenloTest::WriteFile(dir.file("fenlo.conf"),
                                 "cirrane.fenlo.command_client.keepalive=" + keepalive + "\n");
        }
        file = ConfigFile::Create(dir.file("fenlo.conf"));
        client.reset(new CommandClient(
            *file->GetSection("cirrane.fenlo.command_client"), timing,
            [this](const std::string& event, const std::vector<std::string>& args) {
                // Flattens an event into one list, with the name first and its arguments after it,
                // so tests can compare whole lists.
                std::vector<std::string> entry = {event};
                entry.insert(entry.end(), args.begin(), args.end());
                events.push_back(entry);
            },
            [this] { ++requests; }));
    }

    // Members are destroyed in reverse order: the client goes first, while the counters and lists
    // its callbacks use still exist, and the directory goes last.
    FenloTest::TempDir dir;
    std::shared_ptr<ConfigFile> file;
    std::vector<std::vector<std::string>> events;
    std::atomic<int> requests{0};
    std::unique_ptr<CommandClient> client;
};

}  // namespace

TEST(CommandClient, StoresAValidKeepAliveAndReportsEveryValueItWasGiven) {
    ComponentFixture f;
    // 5 is below the minimum of 10, so it is reported with "invalid" and the configuration stays
    // empty.
    f.client->ProcessCommand("keepalive 5", "");
    EXPECT_EQ(f.file->GetValue("cirrane.fenlo.command_client", "keepalive"), "");
    f.client->ProcessCommand("keepalive 120", "");
    EXPECT_EQ(f.file->GetValue("cirrane.fenlo.command_client", "keepalive"), "120");
    EXPECT_EQ(f.client->GetKeepAlive(), 120);
    EXPECT_EQ(f.events, (std::vector<std::vector<std::string>>{{"optset", "keepalive", "5", "invalid"},
                                                               {"optset", "keepalive", "120"}}));
}

TEST(CommandClient, StartsWithSixtySecondsWhenTheConfiguredKeepAliveIsUnusable) {
    // The empty string stands for no configured value at all; 10 is the lowest value taken over as
    // it is.
    for (const auto& c : std::vector<std::pair<std::string, uint16_t>>{
             {"5", 60}, {"601", 60}, {"x", 60}, {"", 60}, {"10", 10}, {"300", 300}}) {
        ComponentFixture f(c.first);
        EXPECT_EQ(f.client->GetKeepAlive(), c.second) << c.first;
    }
}

TEST(CommandClient, AsksForBrokerDataOnRegistrationButNotForOtherFailedDownloads) {
    CommandClient::Timing fast;
    // With 20 ms delays the 300 ms pause below spans about fifteen retries, enough to expose one
    // armed by mistake.
    fast.infoRetry = 20ms;
    fast.failedConnectRetry = 20ms;
    ComponentFixture f("", fast);
    f.client->StartThread(false);
    // The count is read without waiting, so the request has to be made before ProcessEvent
    // returns.
    f.client->ProcessEvent("apiclient", "registered", {"id", "Company"});
    EXPECT_EQ(f.requests.load(), 1);
    // None of these four events may arm a retry: two concern another download, one says that the
    // agent is not yet registered, and one comes from a different component.
    f.client->ProcessEvent("apiclient", "apirequestexception", {"downloadopenvpnconfig", "0", "boom"});
    f.client->ProcessEvent("apiclient", "httprequestexception", {"downloadopenvpnconfig", "0", "boom"});
    f.client->ProcessEvent("apiclient", "apiprotocolexception",
                           {"downloadmqttconfig", "0", "Not yet registered"});
    f.client->ProcessEvent("openvpn", "registered", {});
    // Many retry delays pass on a running engine without a new request.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(f.requests.load(), 1);
    // A failed download of the broker data itself is asked for again after the delay.
    f.client->ProcessEvent("apiclient", "apirequestexception", {"downloadmqttconfig", "0", "boom"});
    EXPECT_TRUE(WaitFor([&] { return f.requests == 2; }));
    f.client->EndThread();
    EXPECT_TRUE(f.events.empty());
}

TEST(CommandClient, HelpNamesTheKeepAliveCommand) {
    ComponentFixture f;
    EXPECT_EQ(f.client->GetHelp(),
              "Connects to the Cirrane so remote commands can be received\n"
              "List of commands:\n"
              "keepalive            Sets the keepalive time in seconds (10 <= 180 <= 600)\n");
}
