#include "mosquittoclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "plainlistener.h"
#include "testutil.h"

using namespace Fenlo;

TEST(CommandConnectionInfo, ShowsThePasswordOnlyAsStars) {
    CommandConnectionInfo info{"pub", "broker.example", 8883, "user", "s3cret", "fenlo.ccl"};
    EXPECT_EQ(info.ToString(), "user:****@broker.example:8883?publicId=pub&caFile=fenlo.ccl");
    info.password.clear();
    EXPECT_EQ(info.ToString(), "user:@broker.example:8883?publicId=pub&caFile=fenlo.ccl");
}

TEST(CommandConnectionEventText, TheLastWillDiffersFromTheGoodbyeOnlyByTheLwtLine) {
    const std::string bye = CommandConnectionEventText(false, false, "pub", "R4nd0m", "user", "h", 8883);
    EXPECT_EQ(bye,
              "event=agent-disconnect\nagent.public_id=pub\nmqtt_session.random_id=R4nd0m\n"
              "mqtt_session.username=user\nmqtt_server.host=h\nmqtt_server.port=8883\n");
    const std::string will = CommandConnectionEventText(false, true, "pub", "R4nd0m", "user", "h", 8883);
    std::string withoutLwt = will;
    withoutLwt.erase(withoutLwt.find("mqtt_session.lwt=true\n"), 22);
    EXPECT_EQ(withoutLwt, bye);
    EXPECT_EQ(CommandConnectionEventText(true, false, "pub", "R4nd0m", "user", "h", 1).substr(0, 20),
              "event=agent-connect\n");
}

TEST(DecodeExecuteCommand, ReadsFourFieldsAndNamesTheFirstThatFails) {
    const struct {
        std::string payload;
        const char* error;  // empty: decodes
    } cases[] = {
        {"3:ref;9:component;7:command;4:data;", ""},
        {"3:ref;9:component;7:command;0:;extra bytes", ""},
        {"", "(reference): End of string"},
        {"ref;", "(reference): No field size value"},
        {"99:ref;", "(reference): Field size extends beyond string length"},
        {"3:refX", "(reference): Missing value separator"},
        {"12345678901234567890:x;", "(reference): Field size extends beyond string length"},
        {"3:ref;9:component;", "(command): End of string"},
        {"3:ref;9:component;7:command;", "(data): End of string"},
        {"3:ref;9component;", "(component): Missing field size separator"},
    };
    for (const auto& c : cases) {
        const Result<ExecuteCommand> decoded = DecodeExecuteCommand(c.payload);
        EXPECT_EQ(decoded.ok(), *c.error == '\0') << c.payload;
        EXPECT_EQ(decoded.error(), c.error) << c.payload;
        if (decoded) {
            EXPECT_EQ(decoded.value().reference, "ref");
            EXPECT_EQ(decoded.value().component, "component");
            EXPECT_EQ(decoded.value().command, "command");
        }
    }
}

TEST(SplitLoggingConfig, SplitsAtTheFirstCommaAndTreatsAnEmptyObjectAsNoConfig) {
    const struct {
        std::string payload;
        std::string hash;
        std::string config;
    } cases[] = {
        {"abc,{\"a\":1,\"b\":2}", "abc", "{\"a\":1,\"b\":2}"},
        {",{}", "", ""},
        {"h,{}", "h", "{}"},
        {"onlyhash", "onlyhash", ""},
        {",", "", ""},
    };
    for (const auto& c : cases) {
        const LoggingConfig config = SplitLoggingConfig(c.payload);
        EXPECT_EQ(config.hash, c.hash) << c.payload;
        EXPECT_EQ(config.config, c.config) << c.payload;
    }
}

TEST(MosquittoClient, RefusesToConnectWithoutTlsWhenTheCaFileCannotBeUsed) {
    mosqpp::lib_init();
    FenloTest::TempDir dir;
    FenloTest::PlainListener listener;
    // The session asks the application for the proxy settings: let it find none of the caller's.
    const boost::filesystem::path saved = boost::filesystem::current_path();
    boost::filesystem::current_path(dir.path());
    testing::internal::CaptureStdout();
    {
        CommandConnectionInfo info{"pub",  "127.0.0.1", listener.port,
                                   "user", "s3cret-pw", dir.file("fenlo.ccl")};
        MosquittoClient client(info, 60);
        EXPECT_EQ(client.connect(), MOSQ_ERR_TLS);
        client.loop(100, 1);
    }
    const std::string log = testing::internal::GetCapturedStdout();
    boost::filesystem::current_path(saved);
    EXPECT_FALSE(listener.connected(std::chrono::milliseconds(300)));
    EXPECT_NE(log.find("Command client will not connect to 127.0.0.1:" + std::to_string(listener.port) +
                       " with username user without TLS; CA file " + dir.file("fenlo.ccl") +
                       ": No such file or directory"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("s3cret-pw"), std::string::npos);
    mosqpp::lib_cleanup();
}
