/*
 * Turns the command line into one conversation with the agent and an exit code. Run parses and
 * checks the options, then starts the first command it finds. Registering and unregistering send
 * one line, and with --wait the replies then pass through an OutcomeWatcher until it reports an
 * outcome, the agent closes or the deadline passes. Status sends its queries in one go and
 * collects the replies up to the closing "Bye" before it prints. Exceptions from parsing or from
 * the link end in Run, as a message on `err` and exit code 1.
 */
#include "commandline.h"

#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <boost/program_options/variables_map.hpp>
#include <chrono>
#include <exception>
#include <map>
#include <ostream>
#include <sstream>
#include <vector>

#include "outcome.h"

namespace po = boost::program_options;

namespace FenloCtl {
namespace {

// Descriptions keep at least 40 of the 80 columns however long the option names are. Boost needs
// the second number to be smaller than the first.
constexpr unsigned kLineLength = 80;
constexpr unsigned kMinDescriptionLength = 40;

// Goes through the input once, so the backslashes it adds are not escaped again: a"b becomes
// "a\"b" and an empty text becomes "". Characters without a case of their own pass unchanged.
std::string QuoteArgument(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                quoted += "\\\"";
                break;
            case '\\':
                quoted += "\\\\";
                break;
            // A raw line feed would end the command early, because the line feed is what ends a
            // line sent to the agent.
            case '\n':
                quoted += "\\n";
                break;
            case '\r':
                quoted += "\\r";
                break;
            default:
                quoted += c;
        }
    }
    return quoted + "\"";
}

}  // namespace

// Both Run's parser and UsageText use this set, so the help lists what is accepted. Options
// without a value are switches, and Run tests them with count().
po::options_description BuildOptions() {
    po::options_description commands("Commands", kLineLength, kMinDescriptionLength);
    commands.add_options()  //
        ("register,r", po::value<std::string>(),
         "register the agent to the platform with the given company id")         //
        ("unregister,u", "unregister the agent from the platform")               //
        ("interactive,i", "open an interactive telnet connection to the agent")  //
        ("status,s",
         "print what an operator checks first: registration, platform, command channel, logging "
         "broker, VPN and data directory")                                             //
        ("brief,b", "with status: print only the component=state lines, for scripts")  //
        ("wait,w",
         "with register or unregister: wait for the outcome, print it and fail unless it "
         "succeeded");

    po::options_description connection("Connection", kLineLength, kMinDescriptionLength);
    // The defaults put these three in the parsed values even when the user leaves them out, so Run
    // reads them without a count() check.
    connection.add_options()  //
        ("address,a", po::value<std::string>()->default_value(kDefaultAddress),
         "the agent's address")                                                                //
        ("port,p", po::value<std::string>()->default_value(kDefaultPort), "the agent's port")  //
        ("timeout,t", po::value<int>()->default_value(kDefaultTimeoutSeconds),
         "seconds to wait for the outcome or the status");

    po::options_description about("About", kLineLength, kMinDescriptionLength);
    about.add_options()                   //
        ("help,h", "print help message")  //
        ("version", "print the version of fenloctl");

    // Adding a group copies it, so the local groups may go out of scope; the copy serves the
    // parser and keeps its caption for the help.
    po::options_description all(kLineLength, kMinDescriptionLength);
    all.add(commands).add(connection).add(about);
    return all;
}

// Returns text instead of printing, because Run sends it to `out` for --help and to `err` when no
// command was given.
std::string UsageText(const std::string& programName) {
    std::ostringstream out;
    out << "Usage: " << programName << " "
        << "[COMMAND]"
        << " "
        << "<ARG>"
        << " "
        << "<OPTIONS>"
        << "\n";
    out << BuildOptions() << "\n";
    out << "Examples: "
        << "\n";
    out << "  " << programName << " "
        << "--register"
        << " "
        << "0000-0000-0000-0000-0000"
        << "\n";
    out << "  " << programName << " "
        << "--register"
        << " "
        << "0000-0000-0000-0000-0000"
        << " "
        << "--address 127.0.0.1"
        << " "
        << "--port 9240"
        << "\n";
    out << "  " << programName << " "
        << "--interactive"
        << "\n";
    return out.str();
}

// The verb and the ID are quoted together as one argument: the ID 12 34 gives CMD apiclient
// "register 12 34".
std::string RegisterLine(const std::string& companyId) {
    return "CMD apiclient " + QuoteArgument("register " + companyId);
}

std::string UnregisterLine() {
    return "CMD apiclient " + QuoteArgument("unregister");
}

namespace {

using Clock = std::chrono::steady_clock;

// Connects, sends the line and closes: success means delivered, not accepted.
int SendOneShot(AgentLink& link, const std::string& address, const std::string& port,
                const std::string& line) {
    auto session = link.Open(address, port);
    session->WriteLine(line);
    // Close gives the agent time to read the line and close its end; its replies are not printed.
    session->Close();
    return 0;
}

// Returns 0 only for a successful outcome. The same watcher must see every reply, since it is also
// asked for the last problem when time runs out.
int WaitForOutcome(AgentLink& link, const std::string& address, const std::string& port,
                   const std::string& line, OutcomeWatcher watcher, int timeoutSeconds, std::ostream& out,
                   std::ostream& err) {
    auto session = link.Open(address, port);
    session->WriteLine(line);
    // Set once, after sending, so a steady flow of replies cannot extend the wait: with 120 s, a
    // reply after 119 s leaves 1 s for the next. Connecting is not counted.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    std::optional<Outcome> outcome;
    ReadResult result = ReadResult::kLine;
    std::string reply;
    // The outcome is tested first, so nothing more is read once it is known. Leaving the loop
    // without an outcome means `result` is kClosed or kTimedOut.
    while (!outcome && (result = session->ReadLine(reply, deadline)) == ReadResult::kLine) {
        outcome = watcher.Feed(reply);
    }
    session->Close();
    if (outcome) {
        (outcome->success ? out : err) << outcome->sentence << std::endl;
        return outcome->success ? 0 : 1;
    }
    if (result == ReadResult::kClosed) {
        err << "The agent closed the connection before the outcome was known." << std::endl;
    } else {
        err << TimeOutSentence(timeoutSeconds, watcher.LastProblem()) << std::endl;
    }
    return 1;
}

// A missing key and an empty value both give an empty string; callers that must tell them apart
// use count().
std::string Value(const std::map<std::string, std::string>& info, const std::string& key) {
    const auto it = info.find(key);
    return it == info.end() ? std::string() : it->second;
}

// With platform=up and platform_since=10:00 this gives "up (since 10:00)"; without the second item
// it gives just "up".
std::string WithSince(const std::map<std::string, std::string>& info, const std::string& key) {
    const std::string since = Value(info, key + "_since");
    return Value(info, key) + (since.empty() ? "" : " (since " + since + ")");
}

// One line per question, from the agent's INFO items.
void PrintInfo(const std::map<std::string, std::string>& info, std::ostream& out) {
    std::string registration = Value(info, "registration");
    if (!Value(info, "public_id").empty()) {
        registration += ", public ID " + Value(info, "public_id");
    }
    if (!Value(info, "company").empty()) {
        registration += ", company " + Value(info, "company");
    }
    std::string logging = WithSince(info, "logging_broker");
    // Tests for the key and not for its text, because an empty configuration is an answer too and
    // is shown as "none". Without the key the whole clause is left out.
    if (info.count("logging_config")) {
        const std::string config = Value(info, "logging_config");
        logging += "; configuration " + (config.empty() ? std::string("none") : config) + ", " +
                   Value(info, "logging_devices") + " devices, pull applications running " +
                   Value(info, "pullapps_running");
    }
    if (info.count("logging_accepted_last_minute")) {
        logging += "; last minute " + Value(info, "logging_accepted_last_minute") + " values accepted, " +
                   Value(info, "logging_delivered_last_minute") + " delivered";
    }
    if (info.count("logging_backlog_points")) {
        logging += "; backlog " + Value(info, "logging_backlog_points") + " points";
    }
    // The labels are padded to 17 characters to line up the values. A label is printed even when
    // its item is missing, so the layout stays the same.
    out << "Registration:    " << registration << "\n"
        << "Platform:        " << WithSince(info, "platform") << "\n"
        << "Command channel: " << WithSince(info, "command_channel") << "\n"
        << "Logging broker:  " << logging << "\n"
        << "VPN:             " << Value(info, "vpn") << "\n"
        << "Data directory:  " << Value(info, "data_directory") << "\n";
}

// INFO and STAT answer with their lines and nothing else, so EXIT marks their end: the agent
// answers it with "Bye" after them. An agent without INFO answers it with 411.
int PrintStatus(AgentLink& link, const std::string& address, const std::string& port, int timeoutSeconds,
                bool brief, std::ostream& out, std::ostream& err) {
    auto session = link.Open(address, port);
    // In brief mode INFO is not sent, so `info` stays empty and the STAT lines are what gets
    // printed below.
    if (!brief) {
        session->WriteLine("INFO");
    }
    // Sent in full mode as well, so that an agent without INFO still leaves something to print.
    session->WriteLine("STAT");
    session->WriteLine("EXIT");
    std::map<std::string, std::string> info;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    std::vector<std::string> statuses;
    ReadResult result = ReadResult::kLine;
    std::string reply;
    bool complete = false;
    while (!complete && (result = session->ReadLine(reply, deadline)) == ReadResult::kLine) {
        // A reply shorter than four characters simply compares unequal here, so it needs no length
        // check before substr.
        if (reply.compare(0, 4, "106 ") == 0) {
            statuses.push_back(reply.substr(4));
        } else if (reply.compare(0, 4, "107 ") == 0) {
            // For "107 vpn=up" the sign is at 7, so the key is the 3 characters from 4, "vpn", and
            // the value starts at 8, "up". Later equals signs stay in the value, a repeated key
            // keeps its last value, and a line without the sign is skipped.
            const size_t equals = reply.find('=', 4);
            if (equals != std::string::npos) {
                info[reply.substr(4, equals - 4)] = reply.substr(equals + 1);
            }
        }
        // Only this exact line completes the status; replies with other codes, such as 411, are
        // passed over.
        complete = reply == "102 Bye";
    }
    session->Close();
    // Without the "Bye" the collected lines may be only part of the answer, so none of them are
    // printed and the exit code is 1.
    if (!complete) {
        err << (result == ReadResult::kClosed
                    ? "The agent closed the connection before it had sent the status."
                    : "No status within " + std::to_string(timeoutSeconds) + " s.")
            << std::endl;
        return 1;
    }
    // INFO items take precedence over the STAT lines.
    if (!info.empty()) {
        PrintInfo(info, out);
    } else {
        for (const std::string& status : statuses) {
            out << status << "\n";
        }
    }
    out << std::flush;
    return 0;
}

}  // namespace

int Run(int argc, const char* const argv[], AgentLink& link, std::ostream& out, std::ostream& err) {
    // A caller may pass no arguments or a null first one, so the usage text needs a fallback name.
    const std::string programName = argc > 0 && argv[0] != nullptr ? argv[0] : "fenloctl";
    try {
        const po::options_description options = BuildOptions();
        po::variables_map values;
        // Unknown options, missing values and a timeout that is not a number throw here and are
        // reported by the catch below.
        po::store(po::parse_command_line(argc, argv, options), values);
        po::notify(values);

        const std::string address = values["address"].as<std::string>();
        const std::string port = values["port"].as<std::string>();
        const int timeout = values["timeout"].as<int>();
        // Help and version are answered before the checks below, so they work even beside
        // --timeout 0 or a stray --wait.
        if (values.count("help")) {
            out << UsageText(programName) << std::flush;
            return 0;
        }
        if (values.count("version")) {
            out << "fenloctl " << FENLOCTL_VERSION << std::endl;
            return 0;
        }
        // The parser accepts any int, so zero and negative values have to be refused here.
        if (timeout < 1) {
            err << "the argument ('" << timeout
                << "') for option '--timeout' is invalid: it counts seconds from 1" << std::endl;
            return 1;
        }
        const bool wait = values.count("wait") != 0;
        if (wait && !values.count("register") && !values.count("unregister")) {
            err << "option '--wait' goes with '--register' or '--unregister'" << std::endl;
            return 1;
        }
        if (values.count("brief") && !values.count("status")) {
            err << "option '--brief' goes with '--status'" << std::endl;
            return 1;
        }
        // The order of these tests decides when several commands are given: register, unregister,
        // status, interactive. Only the first one present runs.
        if (values.count("register")) {
            const std::string companyId = values["register"].as<std::string>();
            if (wait) {
                return WaitForOutcome(link, address, port, RegisterLine(companyId),
                                      OutcomeWatcher(ApiRequest::kRegister, companyId), timeout, out, err);
            }
            return SendOneShot(link, address, port, RegisterLine(companyId));
        }
        if (values.count("unregister")) {
            if (wait) {
                return WaitForOutcome(link, address, port, UnregisterLine(),
                                      OutcomeWatcher(ApiRequest::kUnregister, ""), timeout, out, err);
            }
            return SendOneShot(link, address, port, UnregisterLine());
        }
        if (values.count("status")) {
            return PrintStatus(link, address, port, timeout, values.count("brief") != 0, out, err);
        }
        if (values.count("interactive")) {
            // Returning normally means that the input ended or the agent closed, and both count as
            // success; failures arrive as exceptions.
            link.RunInteractive(address, port, out);
            return 0;
        }
        // Reached when no command was given, for example with --address alone.
        err << UsageText(programName) << std::flush;
        return 1;
    } catch (const std::exception& e) {
        // Option errors, connection failures, NotTheAgent and AccessDenied all derive from
        // std::exception, so their text reaches the user here.
        err << e.what() << std::endl;
        return 1;
    }
}

}  // namespace FenloCtl
