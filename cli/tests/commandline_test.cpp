/*
 * Tests the command line from arguments to exit code without a network. RunWith calls Run with a
 * ScriptedLink, which feeds prepared agent lines to the code and records targets, sent lines and
 * closings. Each test then compares the code, both output streams and these records. Sessions keep
 * no state of their own, so the records can still be read after Run has destroyed them.
 */
#include "commandline.h"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>
#include <deque>
#include <regex>
#include <sstream>
#include <vector>

namespace FenloCtl {
namespace {

// An agent that answers with the lines of its script, then closes or stays silent.
class ScriptedLink : public AgentLink {
public:
    class Session : public AgentSession {
    public:
        // The session refers to the link, so the link must outlive it.
        explicit Session(ScriptedLink& link) : link_(link) {}
        void WriteLine(const std::string& line) override { link_.written.push_back(line); }
        // The deadline is ignored: an exhausted script reports the timeout or the closing at once,
        // so a test with a timeout of 7 s does not wait 7 s.
        ReadResult ReadLine(std::string& line, std::chrono::steady_clock::time_point) override {
            if (link_.replies.empty()) {
                return link_.closesAtTheEnd ? ReadResult::kClosed : ReadResult::kTimedOut;
            }
            line = link_.replies.front();
            link_.replies.pop_front();
            return ReadResult::kLine;
        }
        void Close() override { ++link_.closed; }

    private:
        ScriptedLink& link_;
    };

    std::unique_ptr<AgentSession> Open(const std::string& address, const std::string& port) override {
        // A default-constructed error code counts as no failure. When one is set, the throw comes
        // before the target is recorded, so targets lists successful openings only.
        if (failure) {
            throw boost::system::system_error(failure, "connect");
        }
        targets.push_back(address + " " + port);
        return std::make_unique<Session>(*this);
    }
    // Records the call and returns; no session takes place.
    void RunInteractive(const std::string& address, const std::string& port, std::ostream&) override {
        interactive.push_back(address + " " + port);
    }

    boost::system::error_code failure;
    std::deque<std::string> replies;
    bool closesAtTheEnd = false;
    std::vector<std::string> targets;
    std::vector<std::string> written;
    std::vector<std::string> interactive;
    int closed = 0;
};

struct Result {
    int code;
    std::string out;
    std::string err;
};

Result RunWith(ScriptedLink& link, std::vector<const char*> args) {
    // Run expects the program name first, as main receives it. The vector is a copy, so the
    // caller's list stays as it was.
    args.insert(args.begin(), "fenloctl");
    std::ostringstream out;
    std::ostringstream err;
    const int code = Run(static_cast<int>(args.size()), args.data(), link, out, err);
    return {code, out.str(), err.str()};
}

// Compared character by character, including the blanks at the ends of wrapped lines. A changed
// option text, default or column width needs the same change here.
const char* const kExpectedUsage =
    "Usage: fenloctl [COMMAND] <ARG> <OPTIONS>\n"
    "\n"
    "Commands:\n"
    "  -r [ --register ] arg              register the agent to the platform with \n"
    "                                     the given company id\n"
    "  -u [ --unregister ]                unregister the agent from the platform\n"
    "  -i [ --interactive ]               open an interactive telnet connection to \n"
    "                                     the agent\n"
    "  -s [ --status ]                    print what an operator checks first: \n"
    "                                     registration, platform, command channel, \n"
    "                                     logging broker, VPN and data directory\n"
    "  -b [ --brief ]                     with status: print only the \n"
    "                                     component=state lines, for scripts\n"
    "  -w [ --wait ]                      with register or unregister: wait for the \n"
    "                                     outcome, print it and fail unless it \n"
    "                                     succeeded\n"
    "\n"
    "Connection:\n"
    "  -a [ --address ] arg (=127.0.0.1)  the agent's address\n"
    "  -p [ --port ] arg (=9240)          the agent's port\n"
    "  -t [ --timeout ] arg (=120)        seconds to wait for the outcome or the \n"
    "                                     status\n"
    "\n"
    "About:\n"
    "  -h [ --help ]                      print help message\n"
    "  --version                          print the version of fenloctl\n"
    "\n"
    "Examples: \n"
    "  fenloctl --register 0000-0000-0000-0000-0000\n"
    "  fenloctl --register 0000-0000-0000-0000-0000 --address 127.0.0.1 --port 9240\n"
    "  fenloctl --interactive\n";

const char* const kCompany = "0000-0000-0000-0000-0000";

TEST(FenloCtlUsage, ListsTheThreeOptionGroupsInOrderFollowedByTheExamples) {
    EXPECT_EQ(UsageText("fenloctl"), kExpectedUsage);
}

TEST(FenloCtlRun, WithoutArgumentsPrintsTheUsageToStandardErrorAndFails) {
    // No argument at all, a bare word and an option that only modifies a command all count as no
    // command.
    for (std::vector<const char*> args : {std::vector<const char*>{}, {"register"}, {"--timeout", "5"}}) {
        ScriptedLink link;
        const Result result = RunWith(link, args);
        EXPECT_EQ(result.code, 1);
        EXPECT_EQ(result.err, kExpectedUsage);
        EXPECT_EQ(result.out, "");
        // No target recorded means that the arguments were judged before a connection was opened.
        EXPECT_TRUE(link.targets.empty());
    }
}

TEST(FenloCtlRun, HelpAndVersionPrintToStandardOutputAndSucceedEvenBesideACommand) {
    for (const char* option : {"-h", "--help", "--version"}) {
        ScriptedLink link;
        // The register command and --wait are valid together, so this shows that help and version
        // take precedence over a real command.
        const Result result = RunWith(link, {"--register", "x", "--wait", option});
        EXPECT_EQ(result.code, 0) << option;
        if (option == std::string("--version")) {
            // Checks only the form, three numbers joined by dots and a line feed, so that a new
            // version does not break the test.
            EXPECT_TRUE(std::regex_match(result.out, std::regex("fenloctl [0-9]+\\.[0-9]+\\.[0-9]+\n")))
                << result.out;
        } else {
            EXPECT_EQ(result.out, kExpectedUsage) << option;
        }
        EXPECT_EQ(result.err, "") << option;
        EXPECT_TRUE(link.targets.empty()) << option;
    }
}

TEST(FenloCtlRun, WithoutWaitRegisterAndUnregisterSendOneLineAndReadNothing) {
    struct Case {
        std::vector<const char*> args;
        std::string target;
        std::string line;
    };
    // The second case uses the short options and a service name as the port, which must reach the
    // link as given and not as a number.
    const std::vector<Case> cases = {
        {{"--register", kCompany}, "127.0.0.1 9240", "CMD apiclient \"register 0000-0000-0000-0000-0000\""},
        {{"-u", "-a", "10.1.2.3", "-p", "http"}, "10.1.2.3 http", "CMD apiclient \"unregister\""},
    };
    for (const Case& c : cases) {
        ScriptedLink link;
        // A refusal is waiting, yet the exit code is 0: without --wait nobody looks at the answer,
        // and the reply must still be in the queue afterwards.
        link.replies = {"412 Unrecognized component: apiclient"};
        const Result result = RunWith(link, c.args);
        EXPECT_EQ(result.code, 0) << c.line;
        EXPECT_EQ(result.out + result.err, "");
        EXPECT_EQ(link.targets, std::vector<std::string>{c.target});
        EXPECT_EQ(link.written, std::vector<std::string>{c.line});
        EXPECT_EQ(link.replies.size(), 1u) << "a one-shot use reads no reply";
        EXPECT_EQ(link.closed, 1);
    }
}

TEST(FenloCtlRun, OnlyTheFirstUseInPriorityOrderRuns) {
    struct Case {
        std::vector<const char*> args;
        std::vector<std::string> written;
    };
    // Each case drops the strongest option of the one before, which gives the order register,
    // unregister, status, interactive. The options appear in the opposite order, so their position
    // cannot be what decides.
    const std::vector<Case> cases = {
        {{"-i", "-s", "-u", "-r", "id"}, {"CMD apiclient \"register id\""}},
        {{"-i", "-s", "-u"}, {"CMD apiclient \"unregister\""}},
        {{"-i", "-s"}, {"INFO", "STAT", "EXIT"}},
    };
    for (const Case& c : cases) {
        ScriptedLink link;
        // Ends the status query of the last case; register and unregister do not read it.
        link.replies = {"102 Bye"};
        RunWith(link, c.args);
        EXPECT_EQ(link.written, c.written);
        EXPECT_TRUE(link.interactive.empty());
    }
}

TEST(FenloCtlRun, InteractiveOpensASessionWithTheChosenTarget) {
    ScriptedLink link;
    const Result result = RunWith(link, {"--interactive", "--port", "9999"});
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(link.interactive, std::vector<std::string>{"127.0.0.1 9999"});
    // Interactive use goes through RunInteractive alone, so Open must not have been called.
    EXPECT_TRUE(link.targets.empty());
}

TEST(FenloCtlRun, WaitPrintsTheOutcomeAndSucceedsOnlyWhenTheRequestDid) {
    struct Case {
        std::vector<const char*> args;
        std::deque<std::string> replies;
        bool closes;
        Result expected;
    };
    // The second case is complete at four arguments: register, the count 1, the ID and the
    // message. In the fourth, keyupdate with count 0 and a message is complete at three but is not
    // the awaited unregister, so it only supplies the last problem for the timeout text. The fifth
    // ends with a closed connection instead of a timeout, which has its own message.
    const std::vector<Case> cases = {
        {{"-r", kCompany, "-w"},
         {"201 Command dispatched", "110 \"apiclient\" \"registered\"", "111 0=AG-1",
          "111 1=Vorn Test Company", "110 \"apiclient\" \"apirequestpre\""},
         false,
         {0, "Registered as AG-1 with company Vorn Test Company.\n", ""}},
        {{"-r", kCompany, "--wait"},
         {"110 \"apiclient\" \"apiprotocolexception\"", "111 0=register", "111 1=1",
          std::string("111 2=") + kCompany, "111 3=Already registered"},
         false,
         {1, "", "The agent is already registered; unregister it first to register it again.\n"}},
        {{"-u", "-w"},
         {"201 Command dispatched", "110 \"apiclient\" \"unregistered\""},
         false,
         {0, "Unregistered.\n", ""}},
        {{"-u", "-w", "-t", "7"},
         {"201 Command dispatched", "110 \"apiclient\" \"apirequestexception\"", "111 0=keyupdate", "111 1=0",
          "111 2=Simulated failure"},
         false,
         {1, "",
          "No outcome within 7 s; the agent is still trying, and its last attempt failed: the platform "
          "answered: "
          "Simulated failure.\n"}},
        {{"-u", "-w"},
         {"201 Command dispatched"},
         true,
         {1, "", "The agent closed the connection before the outcome was known.\n"}},
    };
    for (const Case& c : cases) {
        ScriptedLink link;
        link.replies = c.replies;
        link.closesAtTheEnd = c.closes;
        const Result result = RunWith(link, c.args);
        EXPECT_EQ(result.code, c.expected.code) << c.expected.out << c.expected.err;
        EXPECT_EQ(result.out, c.expected.out);
        EXPECT_EQ(result.err, c.expected.err);
        // Exactly one line may be sent: waiting must neither repeat the command nor ask for
        // anything else. ASSERT stops the test here, as the cases after it would say little.
        ASSERT_EQ(link.written.size(), 1u);
        EXPECT_EQ(link.closed, 1);
    }
}

TEST(FenloCtlRun, StatusPrintsTheStatusLinesOfTheComponents) {
    ScriptedLink link;
    // The event lines between the states stand for other traffic on the console and must not show
    // up in the output.
    link.replies = {"106 apiclient=unregistered", "110 \"apiclient\" \"apirequestpre\"", "111 0=keyupdate",
                    "106 openvpn=stopped", "102 Bye"};
    const Result result = RunWith(link, {"--status", "--brief"});
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.out, "apiclient=unregistered\nopenvpn=stopped\n");
    EXPECT_EQ(result.err, "");
    // The brief form needs only the component states, so it does not send INFO.
    EXPECT_EQ(link.written, (std::vector<std::string>{"STAT", "EXIT"}));
    EXPECT_EQ(link.closed, 1);
}

TEST(FenloCtlRun, StatusFallsBackToTheComponentLinesOfAnAgentWithoutInfo) {
    ScriptedLink link;
    // The refusal of INFO must not fail the command; the 106 lines that answer STAT are printed in
    // its place, without their number.
    link.replies = {"411 Command INFO not recognized", "106 apiclient=registered", "102 Bye"};
    const Result result = RunWith(link, {"--status"});
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.out, "apiclient=registered\n");
    EXPECT_EQ(link.written, (std::vector<std::string>{"INFO", "STAT", "EXIT"}));
}

TEST(FenloCtlRun, StatusShowsOneLinePerQuestion) {
    ScriptedLink link;
    // The 107 lines carry the details as key=value, and several of them share one output line. The
    // 106 lines are there as well but must not be printed once the details are known.
    link.replies = {"107 registration=registered",
                    "107 public_id=AGENT1",
                    "107 company=0000 Vorn",
                    "107 platform=Cannot reach the platform at https://p/api/: refused",
                    "107 platform_since=2026-12-15T19:40:01+0000",
                    "107 command_channel=connecting",
                    "107 logging_broker=connected to 127.0.0.1:8884",
                    "107 logging_broker_since=2026-12-15T19:41:00+0000",
                    "107 logging_config=example-1",
                    "107 logging_devices=2",
                    "107 pullapps_running=1/1",
                    "107 logging_accepted_last_minute=1200",
                    "107 logging_delivered_last_minute=1150",
                    "107 logging_backlog_points=50",
                    "107 vpn=inactive",
                    "107 data_directory=/var/lib/vorn/fenlo",
                    "106 apiclient=registered",
                    "106 openvpn=inactive",
                    "102 Bye"};
    const Result result = RunWith(link, {"--status"});
    EXPECT_EQ(result.code, 0);
    // Eight of the replies form the logging broker line, from its state to the backlog. A "since"
    // value goes in parentheses behind the state it belongs to, and the labels are padded so that
    // the values start in column 18.
    EXPECT_EQ(result.out,
              "Registration:    registered, public ID AGENT1, company 0000 Vorn\n"
              "Platform:        Cannot reach the platform at https://p/api/: refused (since "
              "2026-12-15T19:40:01+0000)\n"
              "Command channel: connecting\n"
              "Logging broker:  connected to 127.0.0.1:8884 (since 2026-12-15T19:41:00+0000); configuration "
              "example-1, 2 devices, pull applications running 1/1; last minute 1200 values accepted, 1150 "
              "delivered; backlog 50 points\n"
              "VPN:             inactive\n"
              "Data directory:  /var/lib/vorn/fenlo\n");
    EXPECT_EQ(result.err, "");
}

TEST(FenloCtlRun, BriefGoesWithStatus) {
    ScriptedLink link;
    const Result result = RunWith(link, {"--brief"});
    // --brief only modifies --status, so alone it is an error with its own message and not a case
    // for the usage text.
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err, "option '--brief' goes with '--status'\n");
    EXPECT_TRUE(link.written.empty());
}

TEST(FenloCtlRun, StatusFailsWithoutTheAgentsLastLine) {
    for (bool closes : {false, true}) {
        ScriptedLink link;
        // One state arrives but not the closing 102 line. The status is then incomplete, so even
        // the part received must not be printed.
        link.replies = {"106 apiclient=unregistered"};
        link.closesAtTheEnd = closes;
        const Result result = RunWith(link, {"-s", "-t", "3"});
        EXPECT_EQ(result.code, 1);
        EXPECT_EQ(result.out, "");
        // Both ends fail with code 1, but the message tells a closed connection from a timeout;
        // the 3 comes from the -t option.
        EXPECT_EQ(result.err, closes ? "The agent closed the connection before it had sent the status.\n"
                                     : "No status within 3 s.\n");
    }
}

TEST(FenloCtlRun, ReportsOptionErrorsAndConnectionFailuresOnStandardErrorAndFails) {
    struct Case {
        std::vector<const char*> args;
        std::string error;
    };
    // The first two are errors of option parsing, the next two concern the timeout value, and the
    // last two concern --wait beside a command that has no outcome to wait for. A timeout of 0 is
    // a valid number but is refused, as it counts from 1.
    const std::vector<Case> cases = {
        {{"--bogus"}, "unrecognised option '--bogus'\n"},
        {{"--register"}, "the required argument for option '--register' is missing\n"},
        {{"-r", "x", "-t", "soon"}, "the argument ('soon') for option '--timeout' is invalid\n"},
        {{"-r", "x", "-w", "-t", "0"},
         "the argument ('0') for option '--timeout' is invalid: it counts seconds from 1\n"},
        {{"-i", "-w"}, "option '--wait' goes with '--register' or '--unregister'\n"},
        {{"-s", "--wait"}, "option '--wait' goes with '--register' or '--unregister'\n"},
    };
    for (const Case& c : cases) {
        ScriptedLink link;
        const Result result = RunWith(link, c.args);
        EXPECT_EQ(result.code, 1) << c.error;
        EXPECT_EQ(result.err, c.error);
        // Every one of these errors must be found before the agent is contacted.
        EXPECT_TRUE(link.targets.empty() && link.interactive.empty());
    }

    // One use each of a plain command, a waiting command and the status, since all of them must
    // report a failed opening in the same way.
    for (std::vector<const char*> args : {std::vector<const char*>{"-r", "id"}, {"-u", "-w"}, {"-s"}}) {
        ScriptedLink refusing;
        refusing.failure = make_error_code(boost::system::errc::connection_refused);
        const Result result = RunWith(refusing, args);
        EXPECT_EQ(result.code, 1);
        EXPECT_EQ(result.out, "");
        // The text of the exception is printed as it is, with a line feed added: "connect" comes
        // from the link, the rest from the error code.
        EXPECT_EQ(result.err, "connect: Connection refused\n");
    }
}

TEST(FenloCtlRegisterLine, EscapesTheCompanyIdSoThatItArrivesWholeOnOneLine) {
    struct Case {
        std::string id;
        std::string line;
    };
    // Quotes and backslashes get a backslash in front, and a line feed or carriage return becomes
    // a backslash and a letter, while blanks and tabs pass unchanged. A raw line feed in "1\nCMD
    // openvpn stop" would end the line early and make the rest a command of its own. An empty ID
    // still leaves the blank after register.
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
