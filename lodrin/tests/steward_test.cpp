/*
 * Drives a Steward through its states with posted events, direct calls such as SetLoggingConfig(),
 * and commands sent to its app. The steward handles events on its own thread, so a test either
 * polls with eventually() or calls settle(), whose event queues behind the earlier ones and
 * answers through a promise. What a test wants stored goes into section() before start(), and the
 * fixture keeps the file in a temporary directory that outlives the steward. The tests themselves
 * play the part of whoever delivers the broker data, by posting the events for its arrival or
 * failure.
 */
#include "liblodrin/steward.h"

#include <atomic>
#include <boost/filesystem.hpp>
#include <boost/filesystem/fstream.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commandlistener.h"
#include "configfile.h"
#include "enginetestutil.h"
#include "liblodrin/processorstorage.h"
#include "logger.h"

namespace {

using namespace Lodrin;
using EngineTest::LogCapture;

// Tests cut this text by position: it must begin with the brace that kConfig + 1 skips, and end
// with the bracket of the device list and one brace. The device key in it is also searched for in
// the log.
const char* const kConfig =
    R"({"config":"cfg-7","devices":[{"id":"c1","protocol":"custom","key":"secret-key","variables":[{"id":1,"address":"x","typeDesc":"int32"}]}]})";

// Polls every 5 ms, as the steward's thread changes what the tests look at. The predicate is asked
// before the deadline is checked, so it runs at least once even with a limit of zero.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Counts matches that do not overlap: "aa" is found once in "aaa", as the search goes on behind
// the match. The part must not be empty, or the position would never advance.
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

class StewardTest : public testing::Test {
protected:
    void SetUp() override {
        savedOutputMode_ = Fenlo::GetLogOutputMode();
        savedLogLevel_ = Fenlo::GetLogLevel();
        Fenlo::SetLogOutputMode(Fenlo::LogToConsole);
        Fenlo::SetLogLevel(7);
        // A random name keeps test runs apart. The file starts out empty, so a test that stores
        // nothing begins without a configuration.
        directory_ =
            boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("steward-%%%%%%");
        boost::filesystem::create_directories(directory_);
        boost::filesystem::ofstream((directory_ / "fenlo.conf")).close();
        file_ = Fenlo::ConfigFile::Create((directory_ / "fenlo.conf").string());
    }

    void TearDown() override {
        steward_.reset();
        // The tests after these ones find the log as it was.
        Fenlo::SetLogLevel(savedLogLevel_);
        Fenlo::SetLogOutputMode(savedOutputMode_);
        boost::system::error_code ec;
        // With the error code passed in, a directory that cannot be removed does not throw out of
        // TearDown().
        boost::filesystem::remove_all(directory_, ec);
    }

    // Looked up anew on each call, so it follows file_ when a test replaces that with a freshly
    // read one.
    Fenlo::ConfigFileSection section() { return *file_->GetSection("cirrane.dunmere.steward"); }

    // Creates the steward without starting it, so a test can still prepare things before its
    // thread runs. On a second call the new steward is constructed before the old one is
    // destroyed, so stop the old one first, as the restart test does.
    Steward& make() {
        Steward::Options options;
        options.pushPort = 0;
        options.connectTimeout = 1;
        // The retry and the real time window are short enough for tests to see both run out well
        // within their waits of five seconds.
        options.brokerConfigRetry = std::chrono::milliseconds(100);
        options.realTimeWindow = std::chrono::milliseconds(300);
        options.requestBrokerConfig = [this] {
            // Counted before the hook runs, so a test can see the request while the hook still
            // holds the steward's thread.
            ++requests_;
            if (onRequest_) {
                onRequest_();
            }
        };
        steward_.reset(new Steward(options));
        steward_->setConfigSection(section());
        return *steward_;
    }

    // Returns without waiting for the event to be handled. Follow it with settle() or eventually()
    // before checking its effect.
    void post(StewardEventType type, std::vector<std::string> args = {}) {
        StewardEvent event;
        event.type = type;
        event.args = std::move(args);
        steward_->postEvent(event);
    }

    // Every event posted before is handled once a configuration set after them is applied.
    void settle() {
        StewardEvent event;
        event.type = LOGGING_CONFIG_SET;
        // The text already stored is sent back, so waiting this way does not change which
        // configuration is stored.
        event.args.push_back(section().GetValue("config"));
        event.promise = std::make_shared<std::promise<void>>();
        std::future<void> done = event.promise->get_future();
        steward_->postEvent(event);
        // A failed ASSERT leaves settle() but not the test that called it: the test is marked as
        // failed and still runs on.
        ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }

    std::string hashOf(const std::string& text) {
        return LoggingConfigHash(BuiltInLoggingConfigSalt(), text);
    }

    boost::filesystem::path directory_;
    int savedOutputMode_ = Fenlo::LogToConsole;
    uint16_t savedLogLevel_ = Fenlo::kDefaultLogLevel;
    std::shared_ptr<Fenlo::ConfigFile> file_;
    std::unique_ptr<Steward> steward_;
    std::atomic<int> requests_{0};
    // Runs on the steward's thread when it asks for the broker data.
    std::function<void()> onRequest_;
};

// The fixed value pins down the salt as well as the order in which the parts are hashed. The other
// tests get their hashes from the same function and would not notice a change in either.
TEST(StewardHash, IsTheBase64Sha256OfPrefixSaltAndTextAsThePlatformComputesIt) {
    // The value the platform tool computes for this text with the built-in salt.
    EXPECT_EQ(LoggingConfigHash(BuiltInLoggingConfigSalt(), R"({"config":"x"})"),
              "4gbET3wpWVu/z2FdKrx+fapz9V/4S8VBOGOw27Cwp+Y=");
    EXPECT_EQ(BuiltInLoggingConfigSalt().size(), 16u);
}

TEST(StewardNames, NameEveryEventAndStateAndCallTheRestUnknown) {
    EXPECT_STREQ(StewardEventName(APP_STARTUP), "APP_STARTUP");
    EXPECT_STREQ(StewardEventName(TRR_CONN_FAILED), "TRR_CONN_FAILED");
    EXPECT_STREQ(StewardEventName(APP_SHUTDOWN), "APP_SHUTDOWN");
    EXPECT_STREQ(StewardEventName(13), "unknown");
    EXPECT_STREQ(StewardEventName(-1), "unknown");
    EXPECT_STREQ(StewardStateName(WAITING_FOR_TRR_CONFIG_TIMER), "WAITING_FOR_TRR_CONFIG_TIMER");
    EXPECT_STREQ(StewardStateName(6), "unknown");
}

TEST_F(StewardTest, StartsDormantWithoutAStoredConfigurationAndAsksForNothing) {
    Steward& steward = make();
    steward.start();
    ASSERT_TRUE(eventually([&] { return steward.state() == DORMANT; }));
    // Reaching DORMANT does not yet show that no request follows. After settle() the start has
    // been handled in full, so a count of zero means something.
    settle();
    EXPECT_EQ(requests_, 0);
    steward.stop();
    EXPECT_EQ(steward.state(), CLOSED_DOWN);
}

TEST_F(StewardTest, StartsWithAStoredConfigurationByAskingForTheBrokerData) {
    section().SetValue("config", kConfig);
    Steward& steward = make();
    steward.start();
    ASSERT_TRUE(eventually([&] { return steward.state() == WAITING_FOR_TRR_CONFIG; }));
    EXPECT_EQ(requests_, 1);
}

TEST_F(StewardTest, AsksForTheBrokerDataThroughTheHostItWasCreatedWith) {
    section().SetValue("config", kConfig);
    std::mutex mutex;
    std::vector<std::string> commands;
    Steward::Options options;
    options.pushPort = 0;
    // With requestBrokerConfig left unset the request goes to the host instead. The lambda runs on
    // another thread and refers to locals of this test, hence the mutex, and the stop() before
    // those locals go away.
    options.host.processCommand = [&](const std::string& component, const std::string& command,
                                      const std::string& data) {
        std::lock_guard<std::mutex> lock(mutex);
        commands.push_back(component + " " + command + " " + data);
        return true;
    };
    steward_.reset(new Steward(options));
    steward_->setConfigSection(section());
    steward_->start();
    ASSERT_TRUE(eventually([&] { return steward_->state() == WAITING_FOR_TRR_CONFIG; }));
    steward_->stop();
    std::lock_guard<std::mutex> lock(mutex);
    // The blank at the end comes from joining the empty data to the command.
    EXPECT_EQ(commands, std::vector<std::string>{"apiclient downloadmqttlodrinconfig "});
}

TEST_F(StewardTest, LoadsTheStoredDevicesBeforeThePushInterfaceListens) {
    // A second device without an ID makes loading the configuration leave a line in the log.
    std::string config = kConfig;
    // Two characters before the end is just inside the device list, so the new entry becomes
    // devices[1].
    config.insert(config.size() - 2, R"(,{"protocol":"custom"})");
    section().SetValue("config", config);
    LogCapture log;
    Steward& steward = make();
    steward.start();
    ASSERT_TRUE(eventually([&] { return steward.state() == WAITING_FOR_TRR_CONFIG; }));
    steward.stop();
    const size_t loaded = log.text().find("devices[1] does not have a valid id");
    ASSERT_NE(loaded, std::string::npos);
    // Positions in the captured text stand for the order in which the lines were logged.
    EXPECT_LT(loaded, log.text().find("Push interface listening on "));
}

TEST_F(StewardTest, PullAppsOfTheProtocolsTheSettingNamesTakeTheKeyFromTheEnvironment) {
    const boost::filesystem::path bin = directory_ / "bin";
    boost::filesystem::create_directories(bin);
    std::string devices;
    for (const std::string protocol : {"snmp", "bacnet", "other"}) {
        const std::string path = (bin / ("pullapp-" + protocol)).string();
        boost::filesystem::ofstream(path)
            << "#!/bin/sh\necho \"${3%%=*}\" > '" << path << ".key'\nexec sleep 600\n";
        boost::filesystem::permissions(path, boost::filesystem::owner_all);
        // The length of the text built so far is added to 161 merely to give each device a
        // different port.
        devices += std::string(devices.empty() ? "" : ",") + R"({"id":")" + protocol + R"(","protocol":")" +
                   protocol + R"(","ipAddress":"10.0.0.1","port":)" + std::to_string(161 + devices.size()) +
                   R"(,"variables":[{"id":1,"address":"x","typeDesc":"int32"}]})";
    }
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);
    // Stray blanks and the trailing comma are deliberate: names must be trimmed. The protocol
    // "other" is left out for comparison.
    section().SetValue("pullapp_key_env", " snmp ,bacnet,");
    section().SetValue("config", R"({"config":"cfg-8","devices":[)" + devices + "]}");
    Steward& steward = make();
    steward.start();
    // Gives an empty line while the file is missing or still empty, which counts as not started
    // yet.
    auto key = [&](const std::string& protocol) {
        std::ifstream in((bin / ("pullapp-" + protocol + ".key")).string());
        std::string line;
        std::getline(in, line);
        return line;
    };
    const bool started =
        eventually([&] { return !key("snmp").empty() && !key("bacnet").empty() && !key("other").empty(); });
    // The steward goes first and PATH is restored next, both ahead of the ASSERT, which could
    // otherwise leave the changed PATH to later tests.
    steward_.reset();
    ::setenv("PATH", oldPath.c_str(), 1);
    ASSERT_TRUE(started);
    EXPECT_EQ(key("snmp"), "--device-key-env");
    EXPECT_EQ(key("bacnet"), "--device-key-env");
    EXPECT_EQ(key("other"), "--device-key");
}

TEST_F(StewardTest, RefusesAConfigurationWhoseHashDoesNotMatch) {
    Steward& steward = make();
    steward.start();
    LogCapture log;
    std::future<void> refused = steward.SetLoggingConfig({hashOf(kConfig) + "x", kConfig});
    // A refused configuration gives a future without shared state, and waiting on that would be
    // undefined, so settle() does the waiting here.
    EXPECT_FALSE(refused.valid());
    settle();
    EXPECT_TRUE(log.contains("Ignoring log config - hash mismatch"));
    EXPECT_EQ(section().GetValue("config"), "");
    EXPECT_EQ(steward.GetLoggingConfig().hash, "");
}

TEST_F(StewardTest, AppliesStoresAndReportsAConfigurationAndClearsItWithTheEmptyText) {
    Steward& steward = make();
    steward.start();
    std::future<void> applied = steward.SetLoggingConfig({hashOf(kConfig), kConfig});
    ASSERT_TRUE(applied.valid());
    ASSERT_EQ(applied.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(section().GetValue("config"), kConfig);
    const Fenlo::LoggingConfig reported = steward.GetLoggingConfig();
    EXPECT_EQ(reported.config, kConfig);
    EXPECT_EQ(reported.hash, hashOf(kConfig));

    // The empty text is accepted with a hash that does not match it.
    std::future<void> cleared = steward.SetLoggingConfig({"any hash", ""});
    ASSERT_TRUE(cleared.valid());
    ASSERT_EQ(cleared.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(section().GetValue("config"), "");
    EXPECT_EQ(steward.GetLoggingConfig().hash, "");
}

TEST_F(StewardTest, StoresAConfigurationWithLineBreaksOnOneLine) {
    Steward& steward = make();
    steward.start();
    const std::string text = std::string("{\n") + (kConfig + 1);
    ASSERT_EQ(steward.SetLoggingConfig({hashOf(text), text}).wait_for(std::chrono::seconds(5)),
              std::future_status::ready);
    // The line feed has become one blank, with the rest of the text unchanged.
    EXPECT_EQ(section().GetValue("config"), std::string("{ ") + (kConfig + 1));
}

TEST_F(StewardTest, ReportsTheHashIssuedForAConfigurationStoredOnOneLineAlsoAfterARestart) {
    Steward& steward = make();
    steward.start();
    // The carriage return and line feed become two blanks and the line feed at the end disappears.
    // The stored text therefore no longer yields the issued hash, which has to be kept beside it.
    const std::string text = std::string("{\r\n") + (kConfig + 1) + "\n";
    ASSERT_EQ(steward.SetLoggingConfig({hashOf(text), text}).wait_for(std::chrono::seconds(5)),
              std::future_status::ready);
    EXPECT_EQ(steward.GetLoggingConfig().hash, hashOf(text));
    steward.stop();

    // As read back from the file by the next start.
    file_ = Fenlo::ConfigFile::Create((directory_ / "fenlo.conf").string());
    Steward& again = make();
    // Asked before start(), so the answer can come only from what the file holds.
    const Fenlo::LoggingConfig reported = again.GetLoggingConfig();
    EXPECT_EQ(reported.config, std::string("{  ") + (kConfig + 1));
    EXPECT_EQ(reported.hash, hashOf(text));

    // A configuration stored as received has its own hash, and the issued one goes.
    again.start();
    ASSERT_EQ(again.SetLoggingConfig({hashOf(kConfig), kConfig}).wait_for(std::chrono::seconds(5)),
              std::future_status::ready);
    EXPECT_EQ(again.GetLoggingConfig().hash, hashOf(kConfig));
    EXPECT_EQ(section().GetValue("config_hash"), "");
}

TEST_F(StewardTest, AnExecutedConfigurationLeadsToTheBrokerDataAndAFailedDownloadIsRetried) {
    Steward& steward = make();
    steward.start();
    ASSERT_TRUE(eventually([&] { return steward.state() == DORMANT; }));
    steward.SetLoggingConfig({hashOf(kConfig), kConfig}).wait();
    post(APP_CONFIG_EXECUTED);
    ASSERT_TRUE(eventually([&] { return requests_ == 1; }));
    EXPECT_EQ(steward.state(), WAITING_FOR_TRR_CONFIG);
    // The callback in make() merely counts requests, so the test has to report the failed download
    // itself.
    post(ERROR_TRR_CONFIG);
    // The retry timer asks again.
    ASSERT_TRUE(eventually([&] { return requests_ == 2; }));
    EXPECT_EQ(steward.state(), WAITING_FOR_TRR_CONFIG);
}

TEST_F(StewardTest, SurvivesABrokerPortThatIsNoPortAndAsksAgain) {
    section().SetValue("config", kConfig);
    Steward& steward = make();
    steward.start();
    ASSERT_TRUE(eventually([&] { return requests_ == 1; }));
    LogCapture log;
    // 70000 is a number but exceeds 65535, the highest port. The second request shows that the
    // steward's thread is still running and treats such data like a failed download.
    post(RECEIVED_TRR_CONFIG, {"agent", "127.0.0.1", "70000", "user", "pw", "meta", "rt", "ht"});
    ASSERT_TRUE(eventually([&] { return requests_ == 2; }));
    settle();
    EXPECT_TRUE(log.contains("Logging broker port is not a port number: 70000"));
}

TEST_F(StewardTest, BrokerDataConnectsTheTransmissionAndNeverLogsThePassword) {
    section().SetValue("config", kConfig);
    Steward& steward = make();
    steward.start();
    ASSERT_TRUE(eventually([&] { return requests_ == 1; }));
    LogCapture log;
    post(RECEIVED_TRR_CONFIG,
         {"agent", "127.0.0.1", "1", "user", "broker-password", "meta", "rt", "ht", "meta/rt", "al"});
    ASSERT_TRUE(eventually([&] { return steward.state() == BUSY; }));
    settle();
    // The fifth argument is the password, and the log shows asterisks in its place. The two checks
    // below search the whole captured text, not just this line.
    EXPECT_TRUE(log.contains("processEvent(RECEIVED_TRR_CONFIG, agent, 127.0.0.1, 1, user, ***, meta"));
    EXPECT_FALSE(log.contains("broker-password"));
    EXPECT_FALSE(log.contains("secret-key"));
}

TEST_F(StewardTest, RealTimeStaysOnUntilTheWindowAfterTheLastRequest) {
    Steward& steward = make();
    steward.start();
    std::string early;
    {
        LogCapture log;
        steward.getApp()->ProcessCommand("enable_realtime", "");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        steward.getApp()->ProcessCommand("enable_realtime", "");
        // 300 ms after the first request, but only 100 ms after the second: still on.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        settle();
        early = log.text();
    }
    // The second request prolongs the window without being announced again.
    EXPECT_EQ(count(early, "Enabling real time logging"), 1u);
    EXPECT_EQ(count(early, "Disabling real time logging"), 0u);
    LogCapture log;
    // The second request came at about 200 ms, so its window of 300 ms ends at about 500 ms. This
    // sleep lasts until about 700 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    settle();
    EXPECT_EQ(count(log.text(), "Enabling real time logging"), 0u);
    EXPECT_EQ(count(log.text(), "Disabling real time logging"), 1u);
}

TEST_F(StewardTest, LogsEventsThatHaveNoMeaningInTheState) {
    Steward& steward = make();
    steward.start();
    ASSERT_TRUE(eventually([&] { return steward.state() == DORMANT; }));
    LogCapture log;
    // Broker data that nobody asked for has a message of its own, while the failed connection gets
    // the general one with event and state. Neither moves the steward out of DORMANT.
    post(RECEIVED_TRR_CONFIG, {"agent", "h", "1", "u", "p", "m", "r", "h"});
    post(TRR_CONN_FAILED);
    settle();
    EXPECT_TRUE(log.contains("Ignoring received config"));
    EXPECT_TRUE(log.contains("Logging steward: Unhandled event TRR_CONN_FAILED in state DORMANT"));
    EXPECT_EQ(steward.state(), DORMANT);
}

TEST_F(StewardTest, IgnoresEverythingAfterShutdown) {
    section().SetValue("config", kConfig);
    // The steward's thread is held in its first request for the broker data, so that everything
    // below is queued behind the shutdown and handled after it, while the I/O context still runs.
    std::promise<void> release;
    // Shared because std::function needs a lambda that can be copied, and a plain future cannot
    // be.
    std::shared_future<void> released = release.get_future().share();
    onRequest_ = [released] { released.wait(); };
    Steward& steward = make();
    steward.start();
    // If this fails, the promise is destroyed on the way out. That makes the future ready and
    // frees the steward's thread, so TearDown() does not hang.
    ASSERT_TRUE(eventually([&] { return requests_ == 1; }));
    LogCapture log;
    post(APP_SHUTDOWN);
    steward.getApp()->ProcessCommand("reconnect", "");
    post(TRR_CONN_FAILED);
    post(RECEIVED_TRR_CONFIG, {"agent", "127.0.0.1", "1", "user", "pw", "meta", "rt", "ht"});
    // settle() would wait here for a thread that is still held, so its event is built by hand and
    // waited for after the release. The empty text would normally clear the configuration. After
    // the shutdown the promise is still fulfilled, but the stored text stays.
    StewardEvent last;
    last.type = LOGGING_CONFIG_SET;
    last.args.push_back("");
    last.promise = std::make_shared<std::promise<void>>();
    std::future<void> handled = last.promise->get_future();
    steward_->postEvent(last);
    release.set_value();
    ASSERT_EQ(handled.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    steward.stop();
    EXPECT_EQ(steward.state(), CLOSED_DOWN);
    EXPECT_EQ(section().GetValue("config"), kConfig);
    // Still the one request from the start: the reconnect command did not lead to another.
    EXPECT_EQ(requests_, 1);
    EXPECT_TRUE(log.contains("processEvent(TRR_CONN_FAILED); state=CLOSED_DOWN")) << log.text();
    EXPECT_FALSE(log.contains("Unhandled event"));
    EXPECT_FALSE(log.contains("Logging broker"));
}

TEST_F(StewardTest, UnregistrationClearsTheConfigurationAndGoesDormant) {
    section().SetValue("config", kConfig);
    Steward& steward = make();
    steward.start();
    ASSERT_TRUE(eventually([&] { return steward.state() == WAITING_FOR_TRR_CONFIG; }));
    steward.getApp()->ProcessEvent("apiclient", "unregistered", {});
    ASSERT_TRUE(eventually([&] { return steward.state() == DORMANT; }));
    // Read as soon as DORMANT shows, so the steward has to clear the text before it changes its
    // state.
    EXPECT_EQ(section().GetValue("config"), "");
}

TEST_F(StewardTest, HelpNamesTheComponentsJob) {
    // The help must be available from a steward that was never started.
    EXPECT_EQ(make().getApp()->GetHelp(), "Manages the Vorn logging\n");
}

}  // namespace
