/*
 * Checks how parseCommandLine turns an argument list into Options or an error text. The tests go
 * through parse, which supplies the program name, and look at the values passed, the defaults kept
 * and the refusals, which must come with a message.
 */
#include "pullapp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "testenvironment.h"

using namespace PullappModbus;

namespace {

std::optional<Options> parse(std::vector<const char*> args, std::string& error) {
    // Parsing expects the program path in the first place, as in main. The vector is taken by
    // value, so the caller's list stays as it was.
    args.insert(args.begin(), "/usr/bin/pullapp-modbus");
    return parseCommandLine(static_cast<int>(args.size()), args.data(), error);
}

}  // namespace

TEST(CommandLine, TakesTheArgumentsTheAgentPasses) {
    std::string error;
    // The agent repeats the program name as the first real argument, and it must be accepted
    // there. The other tests show that it may also be left out, while a stray word such as "extra"
    // is refused.
    std::optional<Options> options =
        parse({"pullapp-modbus", "--device-id=plc1", "--device-key=abcDEF123456", "--steward-host=127.0.0.1",
               "--steward-port=9230", "--log-level=5"},
              error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->deviceId, "plc1");
    EXPECT_EQ(options->deviceKey, "abcDEF123456");
    EXPECT_EQ(options->stewardHost, "127.0.0.1");
    EXPECT_EQ(options->stewardPort, 9230);
    EXPECT_EQ(options->logLevel, 5);
    EXPECT_EQ(options->retryShortestMs, kRetryShortestMs);
    EXPECT_EQ(options->retryLongestMs, kRetryLongestMs);
}

// The agent passes the key in the environment, since other local users can read a command line.
TEST(CommandLine, TakesTheKeyFromTheEnvironmentVariableNamed) {
    FenloTest::SetEnvironmentVariable("FENLO_DEVICE_KEY", "envKEY789");
    std::string error;
    std::optional<Options> options = parse(
        {"pullapp-modbus", "--device-id=plc1", "--device-key-env=FENLO_DEVICE_KEY", "--log-level=5"}, error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->deviceKey, "envKEY789");

    // An unset variable must fail with its name in the message, not pass as an empty key.
    options = parse({"--device-id=plc1", "--device-key-env=FENLO_NO_SUCH_VARIABLE"}, error);
    EXPECT_FALSE(options);
    EXPECT_NE(error.find("FENLO_NO_SUCH_VARIABLE"), std::string::npos) << error;
}

// The option holds the shortest and the longest delay in milliseconds, separated by a colon.
TEST(CommandLine, TakesShorterRetryDelays) {
    std::string error;
    std::optional<Options> options = parse({"--device-id=a", "--device-key=b", "--retry-ms=20:80"}, error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->retryShortestMs, 20u);
    EXPECT_EQ(options->retryLongestMs, 80u);
}

// The device id and a key are both required, and an empty value counts as missing. Ports 0 and
// 65536 lie just outside the valid range.
TEST(CommandLine, RefusesMissingOrInvalidArguments) {
    const std::vector<std::vector<const char*>> cases = {
        {},
        {"--device-id=a"},
        {"--device-key=b"},
        {"--device-id=", "--device-key=b"},
        {"--device-id=a", "--device-key=b", "--log-level=10"},
        {"--device-id=a", "--device-key=b", "--steward-port=0"},
        {"--device-id=a", "--device-key=b", "--steward-port=65536"},
        {"--device-id=a", "--device-key=b", "--retry-ms=0:10"},
        {"--device-id=a", "--device-key=b", "--colour=red"},
        {"--device-id=a", "--device-key=b", "extra"},
        {"--device-id=a", "--device-key-env="},
    };
    for (const auto& args : cases) {
        std::string error;
        // The last argument labels a failure; the empty list needs its own label because back() on
        // it is undefined.
        EXPECT_FALSE(parse(args, error)) << (args.empty() ? "" : args.back());
        EXPECT_FALSE(error.empty());
    }
}
