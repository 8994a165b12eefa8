/*
 * Runs a loop that waits for lines from the push interface and, when a round is due, reads the
 * controller and pushes the values. run() sends DEVC, the answer DEVC OK triggers INFO, and the
 * description that comes back goes through applyDescription_(), which builds the points and read
 * requests; until then nothing is polled. pollOnce_() connects if needed, reads the requests and
 * collects the values in out_ for one write. A stop request, a refused device or a lost push
 * connection ends the loop, whereas controller trouble only delays the next attempt.
 */
#include "pullapp.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "backoff.h"
#include "controller.h"
#include "decode.h"
#include "deviceinfo.h"
#include "log.h"
#include "pollplan.h"
#include "pushclient.h"

namespace PullappModbus {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kChannel = "push";
// Longest wait on the push interface while there is nothing to poll; also how long a stop request
// may wait to be seen where it does not interrupt the wait (Windows).
constexpr milliseconds kIdleWait{1000};

// Lock-free, so that a signal handler may set it.
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");

// Accepts plain decimal digits only, without sign or spaces. At most nine digits means at most
// 999999999, so stoul() cannot throw and the cast to unsigned loses nothing.
std::optional<unsigned> parseNumber(const std::string& text, unsigned maximum) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    unsigned value = static_cast<unsigned>(std::stoul(text));
    return value <= maximum ? std::optional<unsigned>(value) : std::nullopt;
}

// The error text travels with its request: after a split, each new request starts with an empty
// one, so its first failure is logged at err again.
struct RequestState {
    ReadRequest request;
    std::string lastError;  // repeated errors are logged once
};

class PullApp {
public:
    explicit PullApp(const Options& options)
        : options_(options),
          backoff_(milliseconds(options.retryShortestMs), milliseconds(options.retryLongestMs)) {}

    int run();

private:
    std::optional<int> handleLine_(const std::string& line);
    void applyDescription_(const std::string& json);
    void pollOnce_();
    bool connectController_(SteadyClock::time_point now);
    void linkFailed_(const std::string& error, const char* next);
    void readRequests_();
    void decodeMembers_(const ReadRequest& request);
    void noteRefusal_(size_t index, const std::string& why);
    bool send_(const std::string& line);

    Options options_;
    PushClient push_;
    Controller controller_;
    Backoff backoff_;
    // Set by DEVC OK. Before that an EROR line refuses the device and ends the program; afterwards
    // it is only logged.
    bool selected_ = false;
    // Empty until a usable description arrives, and again after an unusable one; run() polls only
    // while it is set.
    std::optional<DeviceDescription> device_;
    // Parallel to refusals_. PlanItem::index and the members of a request are positions in both,
    // so all four containers are rebuilt together.
    std::vector<Point> points_;
    std::vector<PlanItem> items_;
    std::vector<RequestState> requests_;
    std::vector<std::string> refusals_;  // per point: why its last value was refused
    std::string lastLinkError_;          // why the controller cannot be read; repeats are logged at debug
    SteadyClock::time_point nextPoll_;
    // No connection attempt is made before this time, even if a poll round falls due earlier.
    SteadyClock::time_point nextConnect_;
    bool roundRead_ = false;  // some request of the round succeeded
    // Buffers that each read fills again: words_ for register tables, bits_ for bit tables.
    std::vector<uint16_t> words_;
    std::vector<uint8_t> bits_;
    // The values of the current round, one "id=value" line each.
    std::string out_;
};

// Connects to the push interface just once: if that fails or the connection ends later, the
// process exits instead of reconnecting.
int PullApp::run() {
    std::string error;
    if (!push_.connect(options_.stewardHost, options_.stewardPort, error)) {
        logErr(error);
        return kExitFailure;
    }
    logDebug("Connected to the push interface at " + options_.stewardHost + ":" +
             std::to_string(options_.stewardPort));
    // The key is a secret: the trace shows the device only.
    logData(kChannel, true, "DEVC " + options_.deviceId + " ***");
    // Written directly because send_() would log the whole line, key included.
    if (push_.write("DEVC " + options_.deviceId + " " + options_.deviceKey + "\n") !=
        PushClient::Status::Ok) {
        logErr("Could not select the device on the push interface");
        return kExitFailure;
    }

    std::vector<std::string> lines;
    while (true) {
        if (stopRequested.load()) {
            logInfo("Asked to stop; exiting");
            return kExitDone;
        }
        SteadyClock::time_point now = SteadyClock::now();
        milliseconds wait = kIdleWait;
        if (device_ && !requests_.empty()) {
            SteadyClock::time_point due = nextPoll_;
            // Without a link, waking for each round would be pointless. With a pull delay of 1000
            // ms and a retry due in 30000 ms, the loop sleeps until the retry unless a line
            // arrives.
            if (!controller_.connected() && nextConnect_ > due) {
                due = nextConnect_;
            }
            // Negative when the round is overdue. readLines() then does not wait, but lines that
            // have already arrived are still handled before the poll.
            wait = std::chrono::duration_cast<milliseconds>(due - now);
            // The cast cuts off fractions: 0.4 ms left would become 0, and the loop would spin
            // until the round is due.
            if (due > now && wait < milliseconds(1)) {
                wait = milliseconds(1);
            }
        }
        lines.clear();
        PushClient::Status status = push_.readLines(static_cast<int>(wait.count()), lines);
        for (const std::string& line : lines) {
            if (std::optional<int> exitCode = handleLine_(line)) {
                return *exitCode;
            }
        }
        if (status == PushClient::Status::Closed) {
            logInfo("The push interface closed the connection; exiting");
            return kExitDone;
        }
        if (status == PushClient::Status::Failed) {
            return kExitFailure;
        }
        // Takes the time afresh, since readLines() may return early for a line or a signal. The
        // lines just handled may also have replaced the device or emptied requests_.
        if (device_ && !requests_.empty() && SteadyClock::now() >= nextPoll_ && !stopRequested.load()) {
            pollOnce_();
        }
    }
}

// Logs the line before sending it, so it must not be given anything secret.
bool PullApp::send_(const std::string& line) {
    logData(kChannel, true, line);
    return push_.write(line + "\n") == PushClient::Status::Ok;
}

// Returns an exit code if the program must end and nothing if the loop goes on. INFO is tested
// first because its line carries a whole description, which would otherwise be logged in full.
std::optional<int> PullApp::handleLine_(const std::string& line) {
    if (line.compare(0, 5, "INFO ") == 0) {
        // Descriptions can be long; the trace shows their size only below chattr.
        if (isLogLevelEnabled(9)) {
            logData(kChannel, false, line);
        } else {
            logData(kChannel, false, "INFO (" + std::to_string(line.size() - 5) + " bytes)");
        }
        applyDescription_(line.substr(5));
        return std::nullopt;
    }
    logData(kChannel, false, line);
    const std::string word = line.substr(0, 4);
    if (line == "DEVC OK") {
        selected_ = true;
        logInfo("Selected device " + options_.deviceId);
        if (!send_("INFO")) {
            return kExitFailure;
        }
    } else if (word == "EROR" && !selected_) {
        logErr("The push interface refused device " + options_.deviceId + ": " +
               (line.size() > 5 ? line.substr(5) : line));
        return kExitFailure;
    } else if (word == "IFCH") {
        // The present plan stays in use until the new description arrives and applyDescription_()
        // replaces it.
        logInfo("The logging configuration changed; reading the device description again");
        if (selected_ && !send_("INFO")) {
            return kExitFailure;
        }
    } else if (word == "RTCH") {
        // Values are pushed at the device's pull delay whether or not real-time logging is on.
        logDebug(std::string("Real-time logging ") + (line == "RTCH 1" ? "on" : "off"));
    } else if (word == "EROR" || word == "TGNF" || word == "INVL") {
        logNotice("The push interface answered: " + line);
    }
    return std::nullopt;
}

// Replaces the whole polling plan. Variables with an unusable address or type are skipped one by
// one, while an unusable description stops polling and closes the controller link.
void PullApp::applyDescription_(const std::string& json) {
    DescriptionResult result = parseDeviceDescription(json);
    for (const std::string& warning : result.warnings) {
        logNotice("Device description: " + warning);
    }
    // Copied before the reset, to tell further down whether the controller is still the same one.
    const std::optional<DeviceDescription> previous = device_;
    device_.reset();
    points_.clear();
    items_.clear();
    requests_.clear();
    refusals_.clear();
    if (!result.device) {
        logErr("Cannot use the device description, polling nothing: " + result.error);
        controller_.close();
        return;
    }
    const DeviceDescription& device = *result.device;
    for (const VariableDescription& variable : device.variables) {
        const std::string name = "Variable #" + std::to_string(variable.id) + " @" + variable.address;
        std::optional<Address> address = parseAddress(variable.address);
        if (!address) {
            logNotice(name + ": not a Modbus address, skipped");
            continue;
        }
        std::string why;
        std::optional<Point> point =
            resolvePoint(variable.id, *address, variable.type, device.wordOrder, why);
        if (!point) {
            logNotice(name + ": " + why + ", skipped");
            continue;
        }
        // points_.size() is the position the point takes two lines below, so the item must be
        // added before the point.
        items_.push_back(PlanItem{point->address.table, point->address.offset,
                                  static_cast<uint16_t>(point->count()), points_.size()});
        points_.push_back(*point);
    }
    refusals_.resize(points_.size());
    for (ReadRequest& request : planReads(items_, device.maxGap)) {
        requests_.push_back(RequestState{std::move(request), {}});
    }
    // A change of variables or pull delay alone keeps the open link and any running retry delay. A
    // new host, port, unit or timeout drops both and allows a connection at once.
    const bool sameController = previous && previous->host == device.host && previous->port == device.port &&
                                previous->unitId == device.unitId && previous->timeoutMs == device.timeoutMs;
    if (!sameController) {
        controller_.close();
        backoff_.reset();
        lastLinkError_.clear();
        nextConnect_ = SteadyClock::now();
    }
    logInfo("Polling " + std::to_string(points_.size()) + " variables of " + device.host + ":" +
            std::to_string(device.port) + " unit " + std::to_string(device.unitId) + " every " +
            std::to_string(device.pullDelayMs) + " ms in " + std::to_string(requests_.size()) + " requests");
    device_ = device;
    // The first round under the new plan is due immediately, not one pull delay later.
    nextPoll_ = SteadyClock::now();
}

// Returns false both when the retry delay is still running, which is not logged, and when the
// attempt fails.
bool PullApp::connectController_(SteadyClock::time_point now) {
    if (now < nextConnect_) {
        return false;
    }
    std::string error;
    if (!controller_.connect(device_->host, device_->port, device_->unitId, device_->timeoutMs, error)) {
        linkFailed_(error, "next attempt");
        return false;
    }
    logDebug("Connected to " + device_->host + ":" + std::to_string(device_->port) + " unit " +
             std::to_string(device_->unitId));
    return true;
}

// Serves failed connections and broken reads alike; `next` only words the message. The delay
// counts from the failure and not from the start of the round, since an attempt may itself have
// taken a while.
void PullApp::linkFailed_(const std::string& error, const char* next) {
    const milliseconds delay = backoff_.next();
    const std::string text = error + "; " + next + " in " + std::to_string(delay.count()) + " ms";
    // A controller that stays away is logged once at err, then at debug until it answers again.
    (error != lastLinkError_ ? logErr : logDebug)(text);
    lastLinkError_ = error;
    nextConnect_ = SteadyClock::now() + delay;
}

// Needs device_ to be set, which run() checks. The next round is scheduled before anything can
// fail, so a round without a connection still moves the schedule on.
void PullApp::pollOnce_() {
    const SteadyClock::time_point now = SteadyClock::now();
    const milliseconds delay(device_->pullDelayMs);
    // Adding to the due time instead of to now avoids drift: with a delay of 1000 ms, a round due
    // at 5000 that starts at 5020 is followed by one at 6000. Started at 7300, it is followed by
    // one at 8300.
    nextPoll_ += delay;
    if (nextPoll_ <= now) {
        // Behind schedule: skip the missed rounds rather than polling back to back.
        nextPoll_ = now + delay;
    }
    if (!controller_.connected() && !connectController_(now)) {
        return;
    }
    out_.clear();
    roundRead_ = false;
    readRequests_();
    // Reset only once the controller has answered a read: one that accepts connections but never
    // answers keeps the growing delays.
    if (roundRead_) {
        backoff_.reset();
        if (!lastLinkError_.empty()) {
            logInfo("Reading " + device_->host + ":" + std::to_string(device_->port) + " again");
            lastLinkError_.clear();
        }
    }
    if (!out_.empty()) {
        if (isLogLevelEnabled(8)) {
            for (size_t begin = 0, end; (end = out_.find('\n', begin)) != std::string::npos;
                 begin = end + 1) {
                logData(kChannel, true, out_.substr(begin, end - begin));
            }
        }
        // Only Failed is logged here; a closed connection is left for the next readLines() in
        // run() to report.
        if (push_.write(out_) == PushClient::Status::Failed) {
            logErr("Could not push values");
        }
    }
}

// Reads the requests in order. A Modbus exception concerns one request and the round goes on; any
// other failure drops the link and ends the round, though values decoded so far remain in out_ and
// are still pushed.
void PullApp::readRequests_() {
    for (size_t i = 0; i < requests_.size(); ++i) {
        RequestState& state = requests_[i];
        int exceptionCode = 0;
        std::string error;
        Controller::Outcome outcome = controller_.read(state.request, words_, bits_, exceptionCode, error);
        if (outcome == Controller::Outcome::Ok) {
            roundRead_ = true;
            if (!state.lastError.empty()) {
                logInfo(std::string("Reading ") + tableName(state.request.table) + ":" +
                        std::to_string(state.request.start) + " succeeds again");
                state.lastError.clear();
            }
            decodeMembers_(state.request);
            continue;
        }
        if (outcome == Controller::Outcome::Exception) {
            // An exception is an answer too, so the link counts as working.
            roundRead_ = true;
            // Some controllers refuse reads across registers they do not have: read those variables one by
            // one.
            if (exceptionCode == 2 && state.request.members.size() > 1) {
                logNotice(error + "; reading its " + std::to_string(state.request.members.size()) +
                          " variables one by one from now on");
                // Built before the erase below, which destroys the request that `state` refers to;
                // `state` must not be used after it.
                std::vector<ReadRequest> singles = splitRequest(state.request, items_);
                requests_.erase(requests_.begin() + static_cast<std::ptrdiff_t>(i));
                for (size_t k = 0; k < singles.size(); ++k) {
                    requests_.insert(requests_.begin() + static_cast<std::ptrdiff_t>(i + k),
                                     RequestState{std::move(singles[k]), {}});
                }
                // Makes the loop's ++i land on the first of the new requests in this same round.
                // At i = 0 the unsigned value wraps and comes back to 0. Requests with one member
                // are not split again, so this ends.
                --i;
                continue;
            }
            (error != state.lastError ? logErr : logChattr)(error);
            state.lastError = error;
            continue;
        }
        controller_.close();
        linkFailed_(error, "reconnecting");
        return;
    }
}

// Expects words_ or bits_ to hold the answer to this very request, so it must run before the next
// read. A value that cannot be decoded is left out of out_ without affecting the others.
void PullApp::decodeMembers_(const ReadRequest& request) {
    for (size_t index : request.members) {
        const Point& point = points_[index];
        // A variable at offset 105 in a request that starts at 100 is found at index 5. The
        // difference cannot be negative, as a request starts at its lowest member.
        const size_t offset = static_cast<size_t>(point.address.offset - request.start);
        std::string why;
        std::optional<std::string> text = isBitTable(request.table)
                                              ? decodeBit(point, bits_[offset] != 0, why)
                                              : decodeRegisters(point, &words_[offset], why);
        if (!text) {
            noteRefusal_(index, why);
            continue;
        }
        if (!refusals_[index].empty()) {
            logInfo("Variable #" + std::to_string(point.id) + ": values fit again");
            refusals_[index].clear();
        }
        out_ += std::to_string(point.id);
        out_ += '=';
        out_ += *text;
        out_ += '\n';
    }
}

// Logs at err when the reason differs from the last one, and otherwise only at the chattiest
// level, so a value that stays out of range does not fill the log each round.
void PullApp::noteRefusal_(size_t index, const std::string& why) {
    const Point& point = points_[index];
    if (refusals_[index] != why) {
        logErr("Variable #" + std::to_string(point.id) + ": not pushed, " + why);
        refusals_[index] = why;
    } else if (isLogLevelEnabled(9)) {
        logChattr("Variable #" + std::to_string(point.id) + ": not pushed, " + why);
    }
}

}  // namespace

// Takes arguments in the form --name=value and stops at the first bad one, with `error` set. If an
// option is repeated the last one counts, and the two ways of giving the key overwrite each other
// likewise.
std::optional<Options> parseCommandLine(int argc, const char* const* argv, std::string& error) {
    Options options;
    bool haveId = false;
    bool haveKey = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const std::string value = equals == std::string::npos ? std::string() : arg.substr(equals + 1);
        // The agent passes the program's own name first.
        if (i == 1 && arg.compare(0, 2, "--") != 0) {
            continue;
        }
        if (equals == std::string::npos) {
            error = "Unknown argument " + arg;
            return std::nullopt;
        }
        if (name == "--device-id" && !value.empty()) {
            options.deviceId = value;
            haveId = true;
        } else if (name == "--device-key") {
            options.deviceKey = value;
            haveKey = true;
        } else if (name == "--device-key-env" && !value.empty()) {
            // The agent's way: any local user can read a command line, only we and root our
            // environment.
            const char* key = std::getenv(value.c_str());
            if (key == nullptr) {
                error = "No variable " + value + " in the environment";
                return std::nullopt;
            }
            options.deviceKey = key;
            haveKey = true;
        } else if (name == "--steward-host" && !value.empty()) {
            options.stewardHost = value;
        } else if (name == "--steward-port" && parseNumber(value, 65535).value_or(0) > 0) {
            // The condition has already ruled out 0, non-numbers and values above 65535, so
            // neither the dereference nor the cast can go wrong.
            options.stewardPort = static_cast<uint16_t>(*parseNumber(value, 65535));
        } else if (name == "--log-level" && parseNumber(value, 9)) {
            options.logLevel = static_cast<int>(*parseNumber(value, 9));
        } else if (name == "--retry-ms" && value.find(':') != std::string::npos) {
            // Shortest and longest retry delay; tests use short ones.
            std::optional<unsigned> shortest = parseNumber(value.substr(0, value.find(':')), 3600000);
            // "500:8000" gives 500 and 8000. The split is at the first colon, so "1:2:3" leaves
            // "2:3", which parseNumber() rejects.
            std::optional<unsigned> longest = parseNumber(value.substr(value.find(':') + 1), 3600000);
            if (!shortest || !longest || *shortest == 0) {
                error = "Invalid value in " + arg;
                return std::nullopt;
            }
            options.retryShortestMs = *shortest;
            options.retryLongestMs = *longest;
        } else {
            error = "Unknown argument or invalid value: " + name;
            return std::nullopt;
        }
    }
    if (!haveId || !haveKey) {
        error = "--device-id and --device-key (or --device-key-env) are required";
        return std::nullopt;
    }
    return options;
}

// Only sets the flag, which nothing here clears again. run() looks at it before each wait and
// before each poll round.
void requestStop() {
    stopRequested.store(true);
}

// Blocks until the loop ends and returns its exit code.
int runPullApp(const Options& options) {
    PullApp app(options);
    return app.run();
}

}  // namespace PullappModbus
