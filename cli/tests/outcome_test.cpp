/*
 * Builds console output as text lines, feeds them to an OutcomeWatcher one by one, and checks
 * whether they settle a register or unregister request and with which sentence. A 110 line opens
 * an event with its component and name, and the 111 lines after it bring the numbered arguments.
 * The helpers make such blocks and join them into one stream, which FeedAll stops reading at the
 * first outcome. The table covers settled and unsettled streams; the later tests cover matching of
 * the company ID and the failure kept for a time-out.
 */
#include "outcome.h"

#include <gtest/gtest.h>

#include <vector>

namespace FenloCtl {
namespace {

// Both the watcher and the events use this ID, which is how a row marks a failure as its own. The
// ID in the row for another company has to stay different from it.
const char* const kCompany = "0000-0000-0000-0000-0000";

// When decided is false, success and sentence are not compared, so those rows just hold false and
// an empty text.
struct Case {
    const char* name;
    ApiRequest request;
    std::vector<std::string> lines;
    bool decided;
    bool success;
    std::string sentence;
};

// The first outcome the lines give, if any.
std::optional<Outcome> FeedAll(OutcomeWatcher& watcher, const std::vector<std::string>& lines) {
    // Lines after the deciding one are never fed, so nullopt means that the whole stream was read
    // without an outcome.
    for (const std::string& line : lines) {
        if (auto outcome = watcher.Feed(line)) {
            return outcome;
        }
    }
    return std::nullopt;
}

// For example, "registered" with AG-7 and Vorn gives three lines: 110 "apiclient" "registered",
// then 111 0=AG-7, then 111 1=Vorn. Without arguments only the 110 line results.
std::vector<std::string> Event(const std::string& name, const std::vector<std::string>& args,
                               const std::string& component = "apiclient") {
    std::vector<std::string> lines = {"110 \"" + component + "\" \"" + name + "\""};
    for (size_t i = 0; i < args.size(); ++i) {
        lines.push_back("111 " + std::to_string(i) + "=" + args[i]);
    }
    return lines;
}

// Keeps the order of the parts, since an argument line belongs to the event opened before it.
std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// A commandinvalid event carries the whole command line as its first argument, not the request
// name, count and ID that the other failures carry.
const std::string kRegisterLine = std::string("register ") + kCompany;

TEST(OutcomeWatcher, TellsTheOutcomeOfItsOwnRequestFromTheEvents) {
    const auto reg = ApiRequest::kRegister;
    const auto unreg = ApiRequest::kUnregister;
    // Request name, number of its arguments, then the arguments. Failure events add the error text
    // after these, so it is at index 3 for register but at index 2 for unregister, which has no
    // arguments.
    const std::vector<std::string> ours = {"register", "1", kCompany};
    // An event counts only once its last argument is in: registered with just 0=AG-7 settles
    // nothing, while a 201 reply between its two arguments does no harm.
    const std::vector<Case> cases = {
        {"registered after the preparatory requests", reg,
         Join({{"201 Command dispatched"},
               Event("apirequestpre", {"keyupdate", "0"}),
               Event("apirequestpost", {"keyupdate", "0"}),
               Event("apikeygeneratepre", ours),
               Event("registered", {"AG-7", "Vorn Test Company"})}),
         true, true, "Registered as AG-7 with company Vorn Test Company."},
        {"a reply between an event and its arguments",
         reg,
         {"110 \"apiclient\" \"registered\"", "111 0=AG-7", "201 Command dispatched", "111 1=Vorn"},
         true,
         true,
         "Registered as AG-7 with company Vorn."},
        {"check digit", reg,
         Event("commandinvalid", {kRegisterLine, "Invalid parameter company ID: Check digit invalid"}), true,
         false, "The check digit of the company ID is wrong."},
        {"too short", reg,
         Event("commandinvalid", {kRegisterLine, "Invalid parameter company ID: Too short"}), true, false,
         "The company ID is too short."},
        {"too long", reg, Event("commandinvalid", {kRegisterLine, "Invalid parameter company ID: Too long"}),
         true, false, "The company ID is too long."},
        {"invalid character", reg,
         Event("commandinvalid",
               {kRegisterLine, "Invalid parameter company ID: Invalid char 'x' at position 2"}),
         true, false, "The company ID has the invalid character 'x' at position 2 (counted from 0)."},
        {"already registered", reg,
         Event("apiprotocolexception", {"register", "1", kCompany, "Already registered"}), true, false,
         "The agent is already registered; unregister it first to register it again."},
        {"refused by the platform", reg,
         Event("apirequestexception", {"register", "1", kCompany, "No such company"}), true, false,
         "The platform answered: No such company."},
        {"platform out of reach", reg,
         Event("httprequestexception", {"register", "1", kCompany, "HTTP Request Error: timed out"}), true,
         false, "The platform could not be reached: HTTP Request Error: timed out."},
        {"refused by the console",
         reg,
         {"412 Unrecognized component: apiclient"},
         true,
         false,
         "The agent refused the command: Unrecognized component: apiclient."},
        {"unregistered", unreg,
         Join({Event("apirequestpre", {"unregister", "0"}), Event("unregistered", {})}), true, true,
         "Unregistered."},
        {"not registered", unreg, Event("apiprotocolexception", {"unregister", "0", "Not yet registered"}),
         true, false, "The agent is not registered."},
        {"refused unregister", unreg, Event("apirequestexception", {"unregister", "0", "Simulated failure"}),
         true, false, "The platform answered: Simulated failure."},
        // Not decided: the events of other requests, clients and components.
        {"another company's register", reg,
         Join({Event("apiprotocolexception",
                     {"register", "1", "1234-5678-9012-3456-7890", "Already registered"}),
               Event("commandinvalid", {"register 123", "Invalid parameter company ID: Too short"})}),
         false, false, ""},
        {"another request's failure", reg,
         Event("apirequestexception", {"downloadmqttconfig", "0", "Not yet registered"}), false, false, ""},
        {"another component's event of the same name", reg, Event("registered", {"A", "B"}, "openvpn"), false,
         false, ""},
        {"registered while unregistering", unreg, Event("registered", {"A", "B"}), false, false, ""},
        {"unregistered while registering", reg, Event("unregistered", {}), false, false, ""},
        {"an event still missing arguments",
         reg,
         {"110 \"apiclient\" \"registered\"", "111 0=AG-7"},
         false,
         false,
         ""},
    };
    for (const Case& c : cases) {
        // A new watcher for each row, so that a half-read event or an earlier failure cannot
        // affect the next one.
        OutcomeWatcher watcher(c.request, kCompany);
        const std::optional<Outcome> outcome = FeedAll(watcher, c.lines);
        // A mismatch here ends the whole test, while the checks below let the remaining rows run;
        // the name tells which row failed.
        ASSERT_EQ(outcome.has_value(), c.decided) << c.name;
        if (outcome) {
            EXPECT_EQ(outcome->success, c.success) << c.name;
            EXPECT_EQ(outcome->sentence, c.sentence) << c.name;
        }
    }
}

TEST(OutcomeWatcher, MatchesTheCompanyIdAsTheAgentReadsItFromTheCommand) {
    // Leading blanks and an extra word: the events still name the bare ID, so the watcher has to
    // match on that.
    const std::string given = std::string("  ") + kCompany + " extra";
    OutcomeWatcher watcher(ApiRequest::kRegister, given);
    // The first event quotes the command without the blanks and the extra word, so it belongs to
    // another command and must be passed over. If it matched, the sentence would be about a too
    // short ID.
    const std::optional<Outcome> outcome = FeedAll(
        watcher, Join({Event("commandinvalid", {kRegisterLine, "Invalid parameter company ID: Too short"}),
                       Event("apiprotocolexception", {"register", "1", kCompany, "Already registered"})}));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->sentence,
              "The agent is already registered; unregister it first to register it again.");

    OutcomeWatcher refused(ApiRequest::kRegister, given);
    // Here the quoted command repeats the given text exactly, blanks and extra word included, and
    // so it does settle the request.
    const std::optional<Outcome> invalid = FeedAll(
        refused, Event("commandinvalid", {"register " + given, "Invalid parameter company ID: Too long"}));
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->sentence, "The company ID is too long.");
}

TEST(OutcomeWatcher, RemembersTheLastFailureOfTheRequestsThatPrepareItsOwn) {
    OutcomeWatcher watcher(ApiRequest::kRegister, kCompany);
    EXPECT_EQ(watcher.LastProblem(), "");
    // Failures of keyupdate and discovery do not settle the register request; they are only
    // remembered.
    EXPECT_FALSE(FeedAll(
        watcher, Join({Event("apirequestexception", {"keyupdate", "0", "Simulated failure"}),
                       Event("httprequestexception", {"discovery", "0", "HTTP Request Error: refused"})})));
    // The later failure has replaced the first one. It starts in lower case and has no full stop
    // because it is placed inside the time-out sentence.
    EXPECT_EQ(watcher.LastProblem(), "the platform could not be reached: HTTP Request Error: refused");
    EXPECT_EQ(
        TimeOutSentence(120, watcher.LastProblem()),
        "No outcome within 120 s; the agent is still trying, and its last attempt failed: the platform could "
        "not be reached: HTTP Request Error: refused.");
    // With no remembered failure the sentence leaves out the last attempt.
    EXPECT_EQ(TimeOutSentence(3, ""), "No outcome within 3 s; the agent may still complete the command.");
}

}  // namespace
}  // namespace FenloCtl
