#include "commandline.h"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>
#include <sstream>
#include <vector>

namespace FenloCtl {
namespace {

struct SentLine {
    std::string address;
    std::string port;
    std::string line;
};

class RecordingLink : public AgentLink {
public:
    void Send(const std::string& address, const std::string& port, const std::string& line) override {
        if (failure) {
            throw boost::system::system_error(failure, "connect");
        }
        sent.push_back({address, port, line});
    }
    void RunInteractive(const std::string& address, const std::string& port, std::istream&,
                        std::ostream&) override {
        interactive.push_back({address, port, ""});
    }

    boost::system::error_code failure;
    std::vector<SentLine> sent;
    std::vector<SentLine> interactive;
};

struct Outcome {
    int code;
    std::string out;
    std::string err;
};

Outcome RunWith(RecordingLink& link, std::vector<const char*> args) {
    args.insert(args.begin(), "fenloctl");
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    const int code = Run(static_cast<int>(args.size()), args.data(), link, in, out, err);
    return {code, out.str(), err.str()};
}

const char* const kExpectedUsage =
    "Usage: fenloctl [COMMAND] <ARG> <OPTIONS>\n"
    "\n"
    "Commands:\n"
    "  -r [ --register ] arg              register the agent to the platform with \n"
    "                                     the given company id\n"
    "  -u [ --unregister ]                unregister the agent from the platform\n"
    "  -i [ --interactive ]               open an interactive telnet connection to \n"
    "                                     the agent\n"
    "\n"
    "Connection:\n"
    "  -a [ --address ] arg (=127.0.0.1)  the agent's address\n"
    "  -p [ --port ] arg (=9240)          the agent's port\n"
    "\n"
    "About:\n"
    "  -h [ --help ]                      print help message\n"
    "\n"
    "Examples: \n"
    "  fenloctl --register 0000-0000-0000-0000-0000\n"
    "  fenloctl --register 0000-0000-0000-0000-0000 --address 127.0.0.1 --port 9240\n"
    "  fenloctl --interactive\n";

TEST(FenloCtlUsage, ListsTheThreeOptionGroupsInOrderFollowedByTheExamples) {
    EXPECT_EQ(UsageText("fenloctl"), kExpectedUsage);
}

TEST(FenloCtlRun, WithoutArgumentsPrintsTheUsageToStandardErrorAndFails) {
    RecordingLink link;
    const Outcome outcome = RunWith(link, {});
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.err, kExpectedUsage);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(link.sent.empty());
}

TEST(FenloCtlRun, HelpPrintsTheUsageToStandardOutputAndSucceedsEvenBesideACommand) {
    for (const char* help : {"-h", "--help"}) {
        RecordingLink link;
        const Outcome outcome = RunWith(link, {"--register", "x", help});
        EXPECT_EQ(outcome.code, 0) << help;
        EXPECT_EQ(outcome.out, kExpectedUsage) << help;
        EXPECT_EQ(outcome.err, "") << help;
        EXPECT_TRUE(link.sent.empty()) << help;
    }
}

TEST(FenloCtlRun, RegisterSendsOneQuotedLineToTheDefaultAgent) {
    RecordingLink link;
    const Outcome outcome = RunWith(link, {"--register", "0000-0000-0000-0000-0000"});
    EXPECT_EQ(outcome.code, 0);
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(link.sent[0].address, "127.0.0.1");
    EXPECT_EQ(link.sent[0].port, "9240");
    EXPECT_EQ(link.sent[0].line, "CMD apiclient \"register 0000-0000-0000-0000-0000\"");
    EXPECT_EQ(outcome.out + outcome.err, "");
}

TEST(FenloCtlRun, AStrayArgumentIsNoCommand) {
    RecordingLink link;
    const Outcome outcome = RunWith(link, {"register"});
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.err, kExpectedUsage);
    EXPECT_TRUE(link.sent.empty());
}

TEST(FenloCtlRun, AddressAndPortOptionsChangeTheTarget) {
    RecordingLink link;
    RunWith(link, {"-u", "-a", "10.1.2.3", "-p", "http"});
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(link.sent[0].address, "10.1.2.3");
    EXPECT_EQ(link.sent[0].port, "http");
    EXPECT_EQ(link.sent[0].line, "CMD apiclient \"unregister\"");
}

TEST(FenloCtlRun, OnlyTheFirstCommandInPriorityOrderRuns) {
    RecordingLink link;
    RunWith(link, {"-i", "-u", "-r", "id"});
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(link.sent[0].line, "CMD apiclient \"register id\"");
    EXPECT_TRUE(link.interactive.empty());

    RecordingLink second;
    RunWith(second, {"-i", "-u"});
    ASSERT_EQ(second.sent.size(), 1u);
    EXPECT_EQ(second.sent[0].line, "CMD apiclient \"unregister\"");
    EXPECT_TRUE(second.interactive.empty());
}

TEST(FenloCtlRun, InteractiveOpensASessionWithTheChosenTarget) {
    RecordingLink link;
    const Outcome outcome = RunWith(link, {"--interactive", "--port", "9999"});
    EXPECT_EQ(outcome.code, 0);
    ASSERT_EQ(link.interactive.size(), 1u);
    EXPECT_EQ(link.interactive[0].address, "127.0.0.1");
    EXPECT_EQ(link.interactive[0].port, "9999");
    EXPECT_TRUE(link.sent.empty());
}

TEST(FenloCtlRun, ReportsOptionErrorsAndConnectionFailuresOnStandardErrorAndFails) {
    struct Case {
        std::vector<const char*> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"--bogus"}, "unrecognised option '--bogus'\n"},
        {{"--register"}, "the required argument for option '--register' is missing\n"},
    };
    for (const Case& c : cases) {
        RecordingLink link;
        const Outcome outcome = RunWith(link, c.args);
        EXPECT_EQ(outcome.code, 1) << c.error;
        EXPECT_EQ(outcome.err, c.error);
        EXPECT_TRUE(link.sent.empty());
    }

    RecordingLink refusing;
    refusing.failure = make_error_code(boost::system::errc::connection_refused);
    const Outcome outcome = RunWith(refusing, {"-r", "id"});
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.err, "connect: Connection refused\n");
}

TEST(FenloCtlRegisterLine, EscapesTheCompanyIdSoThatItArrivesWholeOnOneLine) {
    struct Case {
        std::string id;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"0000-0000-0000-0000-0000", "CMD apiclient \"register 0000-0000-0000-0000-0000\""},
        {"", "CMD apiclient \"register \""},
        {"a b\tc", "CMD apiclient \"register a b\tc\""},
        {"x\" \"y", "CMD apiclient \"register x\\\" \\\"y\""},
        {"back\\slash", "CMD apiclient \"register back\\\\slash\""},
        {"1\nCMD openvpn stop", "CMD apiclient \"register 1\\nCMD openvpn stop\""},
        {"1\r", "CMD apiclient \"register 1\\r\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RegisterLine(c.id), c.line);
    }
}

}  // namespace
}  // namespace FenloCtl
