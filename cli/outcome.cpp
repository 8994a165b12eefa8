/*
 * Reduces the console lines that follow a register or unregister command to one verdict and a
 * sentence to print. Feed gathers an event line and its numbered argument lines in pending_; as
 * soon as Complete accepts the set, judge_ turns it into success, failure or no verdict. A failed
 * key update or discovery gives no verdict but is kept in lastProblem_, in the form that
 * TimeOutSentence appends. Lines must be fed in the order they arrive, because an argument belongs
 * to the event line before it.
 */
#include "outcome.h"

#include <algorithm>
#include <cctype>
#include <regex>

namespace FenloCtl {
namespace {

// The pattern itself contains a closing parenthesis followed by a quote, which would end a plain
// raw string, hence the re delimiter.
const std::regex kEventLine(R"re(^110 "([^"]*)" "([^"]*)"$)re");
// The greedy group still matches when the character is itself a quote, as in Invalid char ''' at
// position 3.
const std::regex kInvalidChar(R"(^Invalid char '(.*)' at position (\d+)$)");

// A fragment as a sentence of its own: capital first letter, one full stop.
std::string Sentence(std::string fragment) {
    if (!fragment.empty()) {
        // toupper is undefined for negative values other than EOF, so a byte above 127 has to go
        // through unsigned char first.
        fragment[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(fragment[0])));
    }
    // Agent messages may bring their own full stop, which is not doubled; an empty fragment
    // becomes a lone full stop.
    if (fragment.empty() || fragment.back() != '.') {
        fragment += '.';
    }
    return fragment;
}

Outcome Failure(const std::string& fragment) {
    return {false, Sentence(fragment)};
}

// At most five digits pass, so std::stoul in Complete can neither throw nor overflow.
bool IsNumber(const std::string& text) {
    return !text.empty() && text.size() < 6 && text.find_first_not_of("0123456789") == std::string::npos;
}

// Whether every argument of an event this watcher reads has arrived; events it does not read
// never complete.
bool Complete(const std::string& name, const std::vector<std::string>& args) {
    if (name == "unregistered") {
        return true;
    }
    if (name == "registered" || name == "commandinvalid") {
        return args.size() == 2;
    }
    if (name == "keyupdateexception") {
        return args.size() == 1;
    }
    // "The command and its arguments" (kind, count, the arguments), then the message.
    const bool withMessage =
        name == "apiprotocolexception" || name == "apirequestexception" || name == "httprequestexception";
    if (withMessage || name == "apiserverdeletedme") {
        // A failed "register 1 ID" has the arguments register, 1, ID and message, so it is
        // complete at 2 + 1 + 1 = 4; apiserverdeletedme carries no message and is complete at 3. A
        // count that is not a number keeps the event incomplete.
        return args.size() >= 2 && IsNumber(args[1]) &&
               args.size() == 2 + std::stoul(args[1]) + (withMessage ? 1 : 0);
    }
    return false;
}

std::string DescribeRefusedCompanyId(const std::string& reason) {
    std::smatch match;
    if (reason == "Too short") {
        return "the company ID is too short";
    }
    if (reason == "Too long") {
        return "the company ID is too long";
    }
    if (reason == "Check digit invalid") {
        return "the check digit of the company ID is wrong";
    }
    if (std::regex_match(reason, match, kInvalidChar)) {
        return "the company ID has the invalid character '" + match.str(1) + "' at position " + match.str(2) +
               " (counted from 0)";
    }
    return "the agent refused the company ID: " + reason;
}

std::string DescribeInvalidCommand(const std::string& message) {
    const std::string prefix = "Invalid parameter company ID: ";
    if (message == "Missing parameter company ID") {
        return "the company ID is missing";
    }
    // "Invalid parameter company ID: Too short" loses its prefix here, and only "Too short" goes
    // on to be described.
    if (message.compare(0, prefix.size(), prefix) == 0) {
        return DescribeRefusedCompanyId(message.substr(prefix.size()));
    }
    return "the agent refused the command: " + message;
}

}  // namespace

OutcomeWatcher::OutcomeWatcher(ApiRequest request, std::string companyId)
    : request_(request), companyId_(std::move(companyId)) {
    // The API client takes the first word after the command as the company ID.
    const size_t begin = companyId_.find_first_not_of(' ');
    if (begin != std::string::npos) {
        // For " 12 34" begin is 1 and the next space is at 3, so the parameter is "12". Without a
        // later space the length is huge and substr cuts it at the end; an ID of spaces only
        // leaves parameter_ empty.
        parameter_ = companyId_.substr(begin, companyId_.find(' ', begin) - begin);
    }
}

std::optional<Outcome> OutcomeWatcher::Feed(const std::string& line) {
    std::smatch match;
    if (std::regex_match(line, match, kEventLine)) {
        // A new event line replaces an event whose arguments never became complete.
        pending_ = Event{match.str(1), match.str(2), {}};
    } else if (line.compare(0, 4, "111 ") == 0 && pending_) {
        // Arguments follow their event in order; a reply line may come in between.
        const size_t equals = line.find('=', 4);
        // The index must equal the number of arguments held: after one argument only "111 1=..."
        // is taken, and another index is dropped while the event stays pending. The first equals
        // sign separates, so a value may contain more of them.
        if (equals == std::string::npos ||
            line.substr(4, equals - 4) != std::to_string(pending_->args.size())) {
            return std::nullopt;
        }
        pending_->args.push_back(line.substr(equals + 1));
    } else {
        // Refusals (4xx) on this connection answer this client's own line.
        if (line.size() >= 4 && line[0] == '4' && std::isdigit(static_cast<unsigned char>(line[1])) &&
            std::isdigit(static_cast<unsigned char>(line[2])) && line[3] == ' ') {
            return Failure("the agent refused the command: " + line.substr(4));
        }
        return std::nullopt;
    }
    if (!Complete(pending_->name, pending_->args)) {
        return std::nullopt;
    }
    // The event is copied before the reset because judge_ works on a reference, and the reset
    // keeps later argument lines from joining an event already judged.
    const Event event = *pending_;
    pending_.reset();
    return judge_(event);
}

bool OutcomeWatcher::isOurs_(const Event& event) const {
    const std::vector<std::string> command = request_ == ApiRequest::kRegister
                                                 ? std::vector<std::string>{"register", "1", parameter_}
                                                 : std::vector<std::string>{"unregister", "0"};
    // The size test must come first, since std::equal reads command.size() elements of args. Only
    // the leading arguments are compared, so a trailing message does not matter.
    return event.args.size() >= command.size() &&
           std::equal(command.begin(), command.end(), event.args.begin());
}

std::optional<Outcome> OutcomeWatcher::judge_(const Event& event) {
    if (event.component != "apiclient") {
        return std::nullopt;
    }
    const std::string& name = event.name;
    const std::vector<std::string>& args = event.args;
    const bool registering = request_ == ApiRequest::kRegister;
    if (name == "registered" && registering) {
        return Outcome{true, Sentence("registered as " + args[0] + " with company " + args[1])};
    }
    if (name == "unregistered" && !registering) {
        return Outcome{true, Sentence("unregistered")};
    }
    // Here the first argument is the command text as a whole, so it is compared with the full
    // companyId_ and not with the single word in parameter_.
    if (name == "commandinvalid" && args[0] == (registering ? "register " + companyId_ : "unregister")) {
        return Failure(DescribeInvalidCommand(args[1]));
    }
    if (name == "keyupdateexception") {
        lastProblem_ = "the platform's key update was refused: " + args[0];
        return std::nullopt;
    }

    std::string fragment;
    if (name == "apirequestexception") {
        // Complete has made sure that the message is the last argument, whatever the number of
        // command arguments before it.
        fragment = "the platform answered: " + args.back();
    } else if (name == "httprequestexception") {
        fragment = "the platform could not be reached: " + args.back();
    } else if (name == "apiprotocolexception") {
        if (args.back() == "Already registered") {
            fragment = "the agent is already registered; unregister it first to register it again";
        } else if (args.back() == "Not yet registered") {
            fragment = "the agent is not registered";
        } else {
            fragment = "the agent refused the command: " + args.back();
        }
    } else if (name == "apiserverdeletedme") {
        fragment = "the platform no longer knows this agent";
    } else {
        return std::nullopt;
    }
    if (isOurs_(event)) {
        return Failure(fragment);
    }
    // These requests precede the awaited one and are retried, so their failure is remembered, not
    // returned. The fragment stays without a capital because it ends up in the middle of a
    // sentence.
    if (args[0] == "keyupdate" || args[0] == "discovery") {
        lastProblem_ = fragment;
    }
    return std::nullopt;
}

std::string TimeOutSentence(int seconds, const std::string& lastProblem) {
    std::string sentence = "No outcome within " + std::to_string(seconds) + " s; ";
    if (lastProblem.empty()) {
        return sentence + "the agent may still complete the command.";
    }
    return sentence + "the agent is still trying, and its last attempt failed: " +
           (lastProblem.back() == '.' ? lastProblem : lastProblem + ".");
}

}  // namespace FenloCtl
