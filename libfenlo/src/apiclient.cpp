/*
 * Runs the agent's exchanges with the platform's API. ProcessCommand checks a text command and
 * queues it; one worker thread takes the queue in order and turns each command into a request, an
 * answer and events. Before a command, runCommand_ renews the key snapshot and the link list when
 * they are due, because other request addresses come from the discovered links. queue_ and
 * stopRequested_ are guarded by mutex_ and the problem record by problemMutex_, while links_ and
 * lastKeyUpdate_ are touched by the worker alone. The thread must be ended before the request
 * handler goes away.
 */
#include "apiclient.h"

#include <curl/curl.h>
#include <json/value.h>

#include <boost/algorithm/string/replace.hpp>
#include <iomanip>
#include <sstream>

#include "apiclientrequesthandler.h"
#include "application.h"
#include "delays.h"
#include "fileupdate.h"
#include "logger.h"
#include "sentrelkeyupdateparser.h"
#include "statusboard.h"
#include "stringhelpers.h"

namespace Fenlo {

namespace {
// Thrown by buildRequest_ and recognised in runRequest_ by comparing the whole text, so both
// places must keep using this constant.
const char* const kMissingEntryPoint = "API entry point missing from config file";

// Written by processKeyUpdate_ and handed to the request handler in the constructor, so both sides
// have to name the same file.
const char* const kCaFile = "fenlo.ca";
const char* const kProfileFile = "client.ovpn";
const char* const kCommandBrokerCaFile = "fenlo.ccl";
const char* const kLoggingBrokerCaFile = "fenlo.ttr";
const unsigned kAgentKeyBits = 2048;
const unsigned kVpnKeyBits = 2048;

// The order-10 totally anti-symmetric quasigroup of the Damm check digit.
const int kDamm[10][10] = {{0, 3, 1, 7, 5, 9, 8, 6, 4, 2}, {7, 0, 9, 2, 1, 5, 4, 8, 6, 3},
                           {4, 2, 0, 6, 8, 7, 1, 3, 5, 9}, {1, 7, 5, 0, 9, 8, 3, 4, 2, 6},
                           {6, 1, 2, 3, 0, 4, 5, 9, 7, 8}, {3, 6, 7, 4, 2, 0, 9, 5, 8, 1},
                           {5, 8, 6, 9, 7, 2, 0, 1, 3, 4}, {8, 9, 4, 5, 3, 6, 2, 0, 1, 7},
                           {9, 4, 3, 8, 6, 1, 7, 2, 0, 5}, {2, 5, 8, 1, 4, 3, 6, 7, 9, 0}};

// Turns scalars into text and everything else into an empty string. Arrays and objects are sorted
// out first because asString() throws on them, and one oddly shaped field would then abort the
// handling of the whole answer.
std::string JsonText(const Json::Value& value) {
    if (value.isNull()) {
        return std::string();
    }
    if (value.isString() || value.isNumeric() || value.isBool()) {
        return value.asString();
    }
    return std::string();
}

// The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 names, compare as large
// values and pass. With a signed char they would be negative and count as below 0x20.
bool HasControlCharacter(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

// A missing member reads as null and so becomes an empty string. The isObject() test comes first
// because indexing a string or number by name is an error in JsonCpp.
std::string Member(const Json::Value& object, const char* name) {
    return object.isObject() ? JsonText(object[name]) : std::string();
}

// A bar separates a command from its description, and GetHelp pads the two into columns. Entries
// without a bar are printed as they stand.
const char* const kHelp[] = {
    "Access the Cirrane",
    "List of commands:",
    "reconnect|Cancels the current requst and try again",
    "companylookup $ID|Looks up the name of the company with the given ID",
    "register $ID|Registers the agent to the company with the given ID",
    "unregister|Unregisters the agent",
    "List of statuses:",
    "unregistered",
    "  Not registered, cannot connect",
    "registered",
    "  Registered, can connect",
    "deletedfromserver",
    "  Agent was deleted on API server, cannot connect",
    "List of events:",
};

// Each row holds the event name, its arguments and when it occurs. Only GetHelp reads the table,
// so a new or changed event has to be entered here by hand.
const char* const kEventHelp[][3] = {
    {"companylookup", "The company's public ID and name", "A companylookup command was completed"},
    {"registered", "The company's public ID and name", "A register command was completed"},
    {"unregistered", "(none)", "An unregister command was completed"},
    {"commandinvalid", "The command and the error message",
     "Someone send a command to the apiclient that it did not recognize"},
    {"apikeygeneratepre", "The command and its arguments",
     "The API client is about to generate a unique key for this device"},
    {"apikeygeneratepost", "The command and its arguments",
     "The API client has completed generating a unique key for this device"},
    {"apirequestpre", "The command and its arguments", "The API client is about to send out an API request"},
    {"apirequestpost", "The command and its arguments", "The API client has completed an API request"},
    {"apirequestexception", "The command, its arguments, and the exception message",
     "An error occured in the communication with the API server"},
    {"httprequestexception", "The command, its arguments, and the exception message",
     "The API server could not be contacted"},
    {"apiserverdeletedme", "The command and its arguments", "The agent was deleted on the platform"},
    {"apiprotocolexception", "The command, its arguments, and the exception message",
     "An API command was send that did not make sense in the current state"},
};

}  // namespace

// Checks length, layout and check digit in that order, so the later steps can index all 24
// characters. For example, "0000-0000-0000-0000-0013" is valid: the zeros keep the interim value
// at 0, the 1 at position 22 turns it into kDamm[0][1] = 3, and the last digit is 3.
std::string CheckCompanyId(const std::string& id) {
    if (id.size() <= 23) {
        return "Too short";
    }
    if (id.size() >= 25) {
        return "Too long";
    }
    int interim = 0;
    for (size_t i = 0; i < 24; ++i) {
        const char c = id[i];
        // Five groups of four digits and four dashes make 24 characters, which puts the dashes at
        // 4, 9, 14 and 19.
        const bool dashPosition = i == 4 || i == 9 || i == 14 || i == 19;
        if (dashPosition ? c != '-' : (c < '0' || c > '9')) {
            return std::string("Invalid char '") + c + "' at position " + std::to_string(i);
        }
        // Position 23 is the check digit itself: it is tested for being a digit but left out of
        // the running value it is compared with below.
        if (!dashPosition && i < 23) {
            interim = kDamm[interim][c - '0'];
        }
    }
    return id[23] - '0' == interim ? std::string() : "Check digit invalid";
}

// Copies the profile line by line, dropping what stands between the key tags and inserting the
// given key after the opening one. The tags count only as whole lines. A profile without a key
// block comes back without the key, and a last line lacking a newline gains one. The PEM text must
// end with its own newline, or the closing tag would be joined to its last line.
std::string ReplaceProfileKeyBlock(const std::string& profile, const std::string& privateKeyPem) {
    std::string out;
    bool inKey = false;
    size_t position = 0;
    while (position < profile.size()) {
        size_t end = profile.find('\n', position);
        const bool last = end == std::string::npos;
        std::string line = profile.substr(position, last ? std::string::npos : end - position);
        position = last ? profile.size() : end + 1;
        if (inKey) {
            if (line == "</key>") {
                out += line + "\n";
                inKey = false;
            }
            continue;
        }
        out += line + "\n";
        if (line == "<key>") {
            out += privateKeyPem;
            inKey = true;
        }
    }
    return out;
}

// The names are indexed by the value of ApiCommandType, so the array and the enum must keep the
// same order and length. A value outside 0 to 9 gives a text instead of reading past the array,
// for example "Unknown state: -1".
std::string ApiClient::CommandTypeName(int type) {
    static const char* const names[] = {"UNKNOWN",
                                        "keyupdate",
                                        "discovery",
                                        "companylookup",
                                        "register",
                                        "unregister",
                                        "downloadopenvpnconfig",
                                        "downloadmqttconfig",
                                        "downloadmqttlodrinconfig",
                                        "LAST_UNUSED"};
    if (type < 0 || type > 9) {
        return "Unknown state: " + std::to_string(type);
    }
    return names[type];
}

ApiClient::ApiClient(ConfigFileSection section) : ApiClient(std::move(section), Timing()) {}

ApiClient::ApiClient(ConfigFileSection section, Timing timing)
    : section_(std::move(section)),
      timing_(timing),
      vpnKey_(std::make_shared<LibFenlo::Detail::VpnPrivKey<RSA::KeyPair>>(kVpnKeyBits)) {
    // Comes before the request handler is created, and the destructor mirrors the order: handler
    // first, then curl_global_cleanup().
    curl_global_init(CURL_GLOBAL_ALL);
    // The callback lets the handler see a reconnect command that arrives on another thread while
    // the worker is inside SendRequest. It captures this, so the handler must not be used after
    // this object is gone.
    handler_ = std::make_shared<ApiClientRequestHandler>(section_, kCaFile,
                                                         [this] { return reconnectRequested_.load(); });
    // Moves a key pair stored under the former name to the current one. When both exist, the value
    // of "authKeys" replaces the other.
    const std::string legacy = section_.GetValue("authKeys");
    if (!legacy.empty()) {
        section_.RemoveKey("authKeys");
        section_.SetValue("agent_key_pair", legacy);
    }
    const std::string stored = section_.GetValue("agent_key_pair");
    if (!stored.empty()) {
        // An unreadable key is logged and does not stop construction. The handler's pair then
        // stays as it was, and REGISTER generates a new one if it is empty.
        try {
            handler_->KeyPair() = RSA::ParsePrivateKey(stored, 0);
        } catch (const std::exception& e) {
            LogErr(std::string("Error while loading authentication keys: ") + e.what());
        }
    }
}

// The worker uses the handler and the other members, so it is joined before any of them is torn
// down.
ApiClient::~ApiClient() {
    if (thread_.joinable()) {
        EndThread();
    }
    handler_.reset();
    curl_global_cleanup();
}

void ApiClient::ProcessCommand(const std::string& line, const std::string& data) {
    size_t position = 0;
    std::string command;
    // Repeated until a token is not empty, so leading or doubled spaces do not count as an empty
    // command. The parameter below is read the same way.
    while (command.empty() && position < line.size()) {
        command = NextToken(line, ' ', position);
    }
    if (command.empty()) {
        return;
    }
    std::string parameter;
    while (parameter.empty() && position < line.size()) {
        parameter = NextToken(line, ' ', position);
    }

    // Handled here and not queued: the worker may be busy with the very request this is about, and
    // a queued entry would be seen only after that request had ended.
    if (command == "reconnect") {
        FENLO_LOG_DEBUG("Received reconnect command");
        std::lock_guard<std::mutex> lock(mutex_);
        reconnectRequested_ = true;
        return;
    }
    FENLO_LOG_DEBUG("Found API command type " + command);
    QueuedApiCommand queued;
    // The company ID is checked before queuing, so a bad one is reported at once and buildRequest_
    // can rely on args.at(0) being present and well formed.
    if (command == "companylookup" || command == "register") {
        if (parameter.empty()) {
            EmitEvent("commandinvalid", {line, "Missing parameter company ID"});
            return;
        }
        const std::string error = CheckCompanyId(parameter);
        if (!error.empty()) {
            EmitEvent("commandinvalid", {line, "Invalid parameter company ID: " + error});
            return;
        }
        queued.type = command == "register" ? REGISTER : COMPANYLOOKUP;
        queued.args.push_back(parameter);
    } else if (command == "discovery") {
        queued.type = DISCOVERY;
    } else if (command == "unregister") {
        queued.type = UNREGISTER;
    } else if (command == "downloadopenvpnconfig") {
        queued.type = DOWNLOADOPENVPNCONFIG;
    } else if (command == "downloadmqttconfig") {
        queued.type = DOWNLOADMQTTCONFIG;
    } else if (command == "downloadmqttlodrinconfig") {
        queued.type = DOWNLOADMQTTLODRINCONFIG;
    } else {
        // Commands not known here go to the base class with the line unchanged.
        CommandListener::ProcessCommand(line, data);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(queued));
    }
    // Notified after the lock is released, so the woken worker does not run straight into a mutex
    // that is still held.
    condition_.notify_one();
}

// The deleted flag is looked at first because the stored public ID stays in the configuration when
// the server has dropped the agent. Going by the ID alone would report "registered".
std::string ApiClient::GetStatus() {
    if (deletedFromServer_) {
        return "deletedfromserver";
    }
    return section_.GetValue("agent_public_id").empty() ? "unregistered" : "registered";
}

std::string ApiClient::GetHelp() {
    std::ostringstream out;
    for (const char* entry : kHelp) {
        const std::string text = entry;
        const size_t bar = text.find('|');
        if (bar == std::string::npos) {
            out << text << "\n";
        } else {
            // Pads the command to 21 columns: "companylookup $ID" has 17 characters and gets 4
            // spaces, so the descriptions line up.
            out << std::left << std::setw(21) << text.substr(0, bar) << text.substr(bar + 1) << "\n";
        }
    }
    for (const auto& event : kEventHelp) {
        out << event[0] << "\n  Arguments: " << event[1] << "\n  " << event[2] << "\n";
    }
    return out.str();
}

// A thread that has finished but was not joined still counts as running here. Commands left in the
// queue by an earlier EndThread are kept and worked off by the new thread.
void ApiClient::StartThread() {
    if (thread_.joinable()) {
        FENLO_LOG_DEBUG("Cannot start thread, already running");
        return;
    }
    FENLO_LOG_DEBUG(std::string("curl version: ") + curl_version());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Cleared before the thread starts, since the flag is still set after an earlier EndThread
        // and the new worker would leave at once.
        stopRequested_ = false;
    }
    thread_ = std::thread([this] { apiClientThreadWorker_(); });
}

// Only waits. It sets no stop request, so it blocks until the worker leaves its loop for another
// reason.
void ApiClient::JoinThread() {
    if (!thread_.joinable()) {
        FENLO_LOG_DEBUG("Cannot join thread, not yet running");
        return;
    }
    thread_.join();
}

// Returns once the worker has left its loop, which can take as long as the request in flight.
// Commands still queued are not run.
void ApiClient::EndThread() {
    if (!thread_.joinable()) {
        FENLO_LOG_DEBUG("Cannot end thread, not yet running");
        return;
    }
    {
        // The flag is set under the mutex so that it cannot slip in between the worker's test of
        // its condition and its going to sleep, where the notification would be lost.
        std::lock_guard<std::mutex> lock(mutex_);
        stopRequested_ = true;
    }
    condition_.notify_all();
    thread_.join();
}

// The IDs and the flag are independent: after a deletion on the server the stored IDs are still
// returned, together with deletedFromServer set to true.
ApiClient::RegistrationInfo ApiClient::GetRegistrationInfo() const {
    RegistrationInfo info;
    info.agentPublicId = section_.GetValue("agent_public_id");
    info.companyPublicId = section_.GetValue("machine_builder_public_id");
    info.companyName = section_.GetValue("machine_builder_name");
    info.deletedFromServer = deletedFromServer_;
    return info;
}

// Waits the retry delay; false when a stop request cut it short.
bool ApiClient::waitRetry_() {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto delay = Delays::Spread(timing_.retryDelay, Timing().retryDelay);
    // wait_for returns the value of the predicate, hence the negation. A newly queued command also
    // signals this condition, but the predicate looks at the stop flag alone, so the delay goes
    // on.
    return !condition_.wait_for(lock, delay, [this] { return stopRequested_; });
}

bool ApiClient::stopping_() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopRequested_;
}

void ApiClient::apiClientThreadWorker_() {
    FENLO_LOG_DEBUG("Starting thread");
    for (;;) {
        QueuedApiCommand command;
        {
            // The lock covers only taking the command. It is released before the request runs, so
            // ProcessCommand can go on queuing meanwhile.
            std::unique_lock<std::mutex> lock(mutex_);
            condition_.wait(lock, [this] { return stopRequested_ || !queue_.empty(); });
            // Tested before the queue, so a stop request wins over waiting commands.
            if (stopRequested_) {
                break;
            }
            command = std::move(queue_.front());
            queue_.pop_front();
        }
        // One failed command must not end the worker: later commands would wait for ever.
        try {
            runCommand_(command);
        } catch (const std::exception& e) {
            LogErr(std::string("API client worker failed: ") + e.what());
        } catch (...) {
            LogErr("API client worker failed: unknown exception");
        }
    }
    FENLO_LOG_DEBUG("Finished thread");
}

// Key update and discovery first when due, then the command. A stop request is honoured between
// any two requests: only the one in flight is waited for.
void ApiClient::runCommand_(const QueuedApiCommand& command) {
    // Called ahead of every command, since DOWNLOADOPENVPNCONFIG later waits for this key before
    // it can build its request.
    vpnKey_->generateOnce();

    // The steady clock keeps the interval independent of changes to the system time.
    const auto now = std::chrono::steady_clock::now();
    // A default time point means that no key update has succeeded yet. Otherwise the age in whole
    // seconds must exceed the interval: with 86400, an update is not due at 86400 seconds but is
    // at 86401.
    const bool due =
        lastKeyUpdate_ == std::chrono::steady_clock::time_point{} ||
        std::chrono::duration_cast<std::chrono::seconds>(now - lastKeyUpdate_) > timing_.keyUpdateInterval;
    if (due) {
        // Resetting the stamp makes it the success signal for the loop below, because
        // processKeyUpdate_ sets it only when it is through. If a stop request ends the loop, the
        // stamp stays empty and the update is due again with the next command.
        lastKeyUpdate_ = {};
        for (bool first = true; lastKeyUpdate_ == std::chrono::steady_clock::time_point{}; first = false) {
            // The first attempt goes out at once, and each further one waits first. The second
            // test catches a stop request that came in while no wait was running.
            if ((!first && !waitRetry_()) || stopping_()) {
                return;
            }
            runRequest_(QueuedApiCommand{KEYUPDATE, {}});
        }
        // Emptied so that relations the server no longer offers disappear, and so that a filled
        // map tells the loop that discovery has worked.
        links_.clear();
        for (bool first = true; links_.empty(); first = false) {
            if ((!first && !waitRetry_()) || stopping_()) {
                return;
            }
            runRequest_(QueuedApiCommand{DISCOVERY, {}});
        }
    }
    // Asked once more, as a stop request may have arrived during the last discovery.
    if (!stopping_()) {
        runRequest_(command);
    }
}

// Looks up the address template for a relation and fills in its placeholders, percent-encoded so
// that a value cannot change the structure of the URL. A template ending in
// "/{publicId}/{configType}" ends in "/me/openvpn" for the VPN profile. An unknown relation gives
// an empty string.
std::string ApiClient::link_(const std::string& rel,
                             const std::map<std::string, std::string>& placeholders) const {
    const auto it = links_.find(rel);
    if (it == links_.end()) {
        return std::string();
    }
    std::string url = it->second;
    for (const auto& placeholder : placeholders) {
        boost::algorithm::replace_all(url, placeholder.first, PercentEncode(placeholder.second));
    }
    return url;
}

// Fills in the request and what its answer must look like. False means that the command does not
// fit the current state and the event about it has already been emitted, so the caller just drops
// it. Other failures are thrown and reported by runRequest_.
bool ApiClient::buildRequest_(int type, const std::vector<std::string>& args,
                              std::vector<std::string>& eventArgs, ApiRequest& request,
                              ApiResponseExpectation& expectation) {
    // A range test on the enum: types 5 to 8 need a registered agent. A new type placed between
    // them would fall under the same rule.
    const bool needsRegistration = type >= UNREGISTER && type <= DOWNLOADMQTTLODRINCONFIG;
    if (needsRegistration && section_.GetValue("agent_public_id").empty()) {
        eventArgs.push_back("Not yet registered");
        EmitEvent("apiprotocolexception", eventArgs);
        return false;
    }
    // The override comes before the configured address. Only key update and discovery use it; the
    // other requests start from discovered links.
    auto entryPoint = [this] {
        std::string url = Application::GetApiEntryPointOverride();
        if (url.empty()) {
            url = section_.GetValue("entry_point");
        }
        if (url.empty()) {
            throw std::runtime_error(kMissingEntryPoint);
        }
        return url;
    };
    switch (type) {
        case KEYUPDATE:
            request.url = entryPoint();
            // Set for this request alone. It is the one that supplies the CA file the others rely
            // on, so its document is accepted or refused by the parser in processKeyUpdate_.
            request.insecure = true;
            request.accept = "vorn/dorsal-key-update";
            // Tells the server which snapshot is already held. The value is empty when none has
            // been stored yet.
            request.headers["Dorsal-KeyUpdateIndex"] = section_.GetValue("keys_snapshot_index");
            expectation.contentType = "vorn/dorsal-key-update";
            break;
        case DISCOVERY:
            request.url = entryPoint();
            expectation.minLinks = 4;
            break;
        case COMPANYLOOKUP:
            request.url = link_("MachineBuilder", {{"{publicId}", args.at(0)}});
            break;
        case REGISTER: {
            // An agent the server has deleted may register again although its old public ID is
            // still stored.
            if (!section_.GetValue("agent_public_id").empty() && !deletedFromServer_) {
                eventArgs.push_back("Already registered");
                EmitEvent("apiprotocolexception", eventArgs);
                return false;
            }
            RSA::KeyPair& pair = handler_->KeyPair();
            // An existing pair is reused, also after unregistering. A new one is saved before its
            // public half is sent, so the server is not given a key whose private half was never
            // written to the configuration.
            if (pair.IsEmpty()) {
                EmitEvent("apikeygeneratepre", eventArgs);
                RSA::Generate(pair, kAgentKeyBits);
                section_.SetValue("agent_key_pair", RSA::ExportPrivateKey(pair, false));
                EmitEvent("apikeygeneratepost", eventArgs);
            }
            request.method = HttpMethod::POST;
            request.url = link_("AgentList", {});
            request.bodyJson["deviceId"] = Application::GetDeviceId();
            request.bodyJson["publicKey"] = RSA::ExportPublicKey(pair, false);
            request.bodyJson["machineBuilder"]["publicId"] = args.at(0);
            expectation.status = 201;
            expectation.dataType = "Agent";
            break;
        }
        case UNREGISTER:
            request.method = HttpMethod::DELETE;
            request.url = link_("Agent", {{"{publicId}", "me"}});
            request.authorization = AuthorizationType::AgentSignature;
            expectation.dataType = "Null";
            break;
        case DOWNLOADOPENVPNCONFIG:
            request.method = HttpMethod::POST;
            request.url = link_("AgentConfiguration", {{"{publicId}", "me"}, {"{configType}", "openvpn"}});
            request.authorization = AuthorizationType::AgentSignature;
            FENLO_LOG_DEBUG("Waiting for VPN RSA key to be generated");
            // Blocks the worker until the key exists. Only the public half is sent; handleAnswer_
            // puts the private half of the same vpnKey_ into the downloaded profile.
            vpnKey_->wait();
            request.bodyJson["rsaPubKey"] = RSA::ExportPublicKey(vpnKey_->keyPair(), true);
            expectation.contentType = "application/x-openvpn-profile";
            break;
        case DOWNLOADMQTTCONFIG:
        case DOWNLOADMQTTLODRINCONFIG:
            request.url = link_("AgentConfiguration",
                                {{"{publicId}", "me"},
                                 {"{configType}", type == DOWNLOADMQTTCONFIG ? "mqtt" : "mqtt-lodrin"}});
            request.authorization = AuthorizationType::AgentSignature;
            break;
        default:
            throw std::runtime_error("Request kind not implemented: " + CommandTypeName(type));
    }
    return true;
}

void ApiClient::runRequest_(const QueuedApiCommand& command) {
    // Events carry the command name, the number of arguments and then the arguments, such as
    // "register", "1" and the company ID. An error text is appended at the end and is not included
    // in that number.
    std::vector<std::string> eventArgs = {CommandTypeName(command.type), std::to_string(command.args.size())};
    eventArgs.insert(eventArgs.end(), command.args.begin(), command.args.end());
    try {
        ApiRequest request;
        ApiResponseExpectation expectation(200);
        if (!buildRequest_(command.type, command.args, eventArgs, request, expectation)) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Taking and clearing the flag in one step turns a pending reconnect into a fresh
            // connection for this request. Left set, it would be reported to the handler's
            // callback again during the new attempt.
            request.freshConnect = reconnectRequested_.exchange(false);
        }
        ApiResponse response;
        try {
            EmitEvent("apirequestpre", eventArgs);
            response = handler_->SendRequest(request, expectation);
            clearProblem_(request.url);
            EmitEvent("apirequestpost", eventArgs);
            deletedFromServer_ = false;
        } catch (const ApiClientRequestHandler::ApiRequestException& e) {
            // The previous state is kept so that the loss of the registration is logged once,
            // while the event goes out on each refused request.
            const bool wasDeleted = deletedFromServer_;
            deletedFromServer_ =
                std::string(e.what()).find("Invalid Authorization parameter: id") != std::string::npos;
            if (!deletedFromServer_) {
                logFailure_(command.type, e.what());
                eventArgs.push_back(e.what());
                EmitEvent("apirequestexception", eventArgs);
                return;
            }
            // Unregistering an agent the server no longer knows counts as done: control falls
            // through to handleAnswer_, which removes the local registration without looking at
            // the empty response.
            if (command.type != UNREGISTER) {
                if (!wasDeleted) {
                    LogInfo("The API server no longer recognized this agent");
                }
                EmitEvent("apiserverdeletedme", eventArgs);
                return;
            }
        } catch (const ApiClientRequestHandler::HttpRequestException& e) {
            const std::string message = e.what();
            // The handler's message tells a failed transfer from an answer that arrived but could
            // not be used, and the operator sees a different text for each.
            reportProblem_((message.find("curl_easy_perform() failed") != std::string::npos
                                ? "Cannot reach the platform at "
                                : "Unusable answer from the platform at ") +
                           request.url + ": " + message);
            logFailure_(command.type, e.what());
            eventArgs.push_back(e.what());
            EmitEvent("httprequestexception", eventArgs);
            return;
        }
        handleAnswer_(command.type, command.args, eventArgs, response);
    } catch (const std::exception& e) {
        // A missing entry point or link, or a local failure: reported, and the worker goes on.
        if (std::string(e.what()) == kMissingEntryPoint) {
            reportProblem_(std::string(kMissingEntryPoint) +
                           ": set cirrane.agentapi.entry_point=https://HOST/api/ in fenlo.conf");
        }
        logFailure_(command.type, e.what());
        eventArgs.push_back(e.what());
        EmitEvent("apirequestexception", eventArgs);
    }
}

// Logged at err once per problem, not on every retry: the operator has to act on it.
void ApiClient::reportProblem_(const std::string& text) {
    std::lock_guard<std::mutex> lock(problemMutex_);
    if (problem_.text == text) {
        FENLO_LOG_DEBUG(text);
        return;
    }
    LogErr(text);
    // The start time is set only when there was no problem before. If the text changes from one
    // problem to another, the new text is logged but the time still marks when the trouble began.
    if (problem_.text.empty()) {
        problem_.since = std::chrono::system_clock::now();
    }
    problem_.text = text;
    SetOperatorStatus("platform_api", "failing");
}

void ApiClient::clearProblem_(const std::string& url) {
    std::lock_guard<std::mutex> lock(problemMutex_);
    if (!problem_.text.empty()) {
        LogNotice("The platform at " + url + " answers again");
        problem_ = Problem();
    }
    // Has to follow the reset above, because assigning a new Problem also sets this flag back to
    // false.
    problem_.answered = true;
    SetOperatorStatus("platform_api", "answering");
}

// Returns a copy made under the lock, so callers on other threads get a text and a time that
// belong together.
ApiClient::Problem ApiClient::GetProblem() const {
    std::lock_guard<std::mutex> lock(problemMutex_);
    return problem_;
}

// Writes an error line for the two commands that change the registration. Failures of other types
// are announced by the events in runRequest_.
void ApiClient::logFailure_(int type, const std::string& message) {
    if (type == REGISTER) {
        LogErr("Registration failed: " + message);
    } else if (type == UNREGISTER) {
        LogErr("Unregistration failed: " + message);
    }
}

// Acts on an answer that met the expectations from buildRequest_. eventArgs is taken by value, so
// texts added here do not show up in the caller's list if an exception leads back there.
void ApiClient::handleAnswer_(int type, const std::vector<std::string>& args,
                              std::vector<std::string> eventArgs, const ApiResponse& response) {
    // Stays null when the answer is not a JSON object, and Member then yields empty strings.
    const Json::Value data = response.json.isObject() ? response.json["data"] : Json::Value();
    // Each connection attempt downloads again: an unchanged file is left as it is, so a full disk
    // does not keep the agent off the brokers, and a failing one is logged once, not per attempt.
    auto writeOrReport = [&](const char* file, const std::string& content) {
        const std::string failure = std::string("Could not write to ") + file;
        if (UpdateFile(file, content, failure) != FileUpdate::Failed) {
            return true;
        }
        eventArgs.push_back(failure);
        EmitEvent("apirequestexception", eventArgs);
        return false;
    };
    switch (type) {
        case KEYUPDATE:
            processKeyUpdate_(response.body);
            break;
        case DISCOVERY: {
            const Json::Value& links = response.json["links"];
            for (const Json::Value& link : links) {
                // A relation named twice keeps its last address. A discovery command sent by hand
                // adds to the existing map, as only runCommand_ clears it.
                links_[Member(link, "rel")] = Member(link, "href");
            }
            FENLO_LOG_DEBUG("API discovery resulted in " + std::to_string(links_.size()) + " links");
            break;
        }
        case COMPANYLOOKUP:
            EmitEvent("companylookup", {Member(data, "publicId"), Member(data, "name")});
            break;
        case REGISTER: {
            // The values are checked before anything is stored, so a refused answer leaves the
            // configuration as it was.
            const std::string publicId = Member(data, "publicId");
            const std::string companyName =
                Member(data.isObject() ? data["machineBuilder"] : Json::Value(), "name");
            // Values from the platform end up in "fenlo.conf" and in console lines: a control
            // character in them is refused rather than stored.
            if (HasControlCharacter(publicId) || HasControlCharacter(companyName) ||
                HasControlCharacter(Member(data, "sharedSecret"))) {
                eventArgs.push_back("The platform sent a registration with control characters");
                LogErr("Registration failed: the platform sent a registration with control characters");
                EmitEvent("apirequestexception", eventArgs);
                break;
            }
            // One save: a crash never leaves a public ID without its secret.
            const bool stored = section_.Apply(ConfigChanges()
                                                   .Set("agent_public_id", publicId)
                                                   .Set("agent_shared_secret", Member(data, "sharedSecret"))
                                                   .Set("machine_builder_name", companyName)
                                                   .Set("machine_builder_public_id", args.at(0))
                                                   .Set("registered_device_id", Application::GetDeviceId()));
            if (!stored) {
                LogErr("The registration as " + publicId + " could not be saved to the configuration file");
            }
            LogInfo("Registered to Cirrane with public ID " + publicId + " for company " + companyName);
            EmitEvent("registered", {publicId, companyName});
            break;
        }
        case UNREGISTER:
            // One save removes the whole registration. The agent key pair is not among the removed
            // entries and serves the next registration.
            section_.Apply(ConfigChanges()
                               .Remove("agent_public_id")
                               .Remove("agent_shared_secret")
                               .Remove("machine_builder_name")
                               .Remove("machine_builder_public_id")
                               .Remove("registered_device_id"));
            LogInfo("Unregistered from Cirrane");
            EmitEvent("unregistered", {});
            break;
        case DOWNLOADOPENVPNCONFIG: {
            const std::string pem = RSA::ExportPrivateKey(vpnKey_->keyPair(), true);
            if (writeOrReport(kProfileFile, ReplaceProfileKeyBlock(response.body, pem))) {
                EmitEvent("openvpnconfigdownloaded", {});
            }
            break;
        }
        case DOWNLOADMQTTCONFIG:
            // The CA file is written before the event, so a listener that reacts by connecting
            // finds it in place. If writing fails, the event is withheld.
            if (writeOrReport(kCommandBrokerCaFile, Member(data, "certauth"))) {
                EmitEvent("mqttconfigdownloaded",
                          {section_.GetValue("agent_public_id"), Member(data, "host"), Member(data, "port"),
                           Member(data, "username"), Member(data, "password")});
            }
            break;
        case DOWNLOADMQTTLODRINCONFIG:
            if (writeOrReport(kLoggingBrokerCaFile, Member(data, "certauth"))) {
                // The event arguments are told apart by position alone, so the order of these
                // names is part of the event's contract.
                std::vector<std::string> values = {section_.GetValue("agent_public_id")};
                for (const char* name : {"host", "port", "username", "password", "metaTopic", "dataTopicRt",
                                         "dataTopicHt", "metaTopicRt", "dataTopicAl"}) {
                    values.push_back(Member(data, name));
                }
                EmitEvent("mqttlodrinconfigdownloaded", values);
            }
            break;
        default:
            break;
    }
}

// Feeds the stored trust data to the parser, lets it judge the document, then saves the
// configuration and after it the CA file. handleAnswer_ ignores the return value: success reaches
// the retry loop in runCommand_ through lastKeyUpdate_.
bool ApiClient::processKeyUpdate_(const std::string& document) {
    SentrelKeyUpdateParser parser(document);
    // Without a usable stored index the snapshot counts as 0.
    uint16_t storedIndex = 0;
    const std::string indexText = section_.GetValue("keys_snapshot_index");
    if (!indexText.empty() && !ParseDecimal(indexText, storedIndex)) {
        LogNotice("Ignoring the stored key snapshot index, which is not a number from 0 to 65535");
        storedIndex = 0;
    }
    parser.SetIndex(storedIndex);
    const std::string rootPrefix = "keys_root_";
    // The parser has to know the stored roots, revocations and blacklist before Parse() runs. The
    // part after the prefix is the key's name, so "keys_root_abc" is added as "abc". A root that
    // cannot be parsed is logged and the others are still used.
    for (const std::string& key : section_.GetKeys(rootPrefix)) {
        try {
            parser.AddRootKey(key.substr(rootPrefix.size()), section_.GetValue(key));
        } catch (const std::exception&) {
            LogErr("Failed to parse " + key);
        }
    }
    for (const std::string& name : section_.GetValues("keys_revoked_intermediate_keys")) {
        parser.AddRevokedIntermediate(name);
    }
    for (const std::string& entry : section_.GetValues("keys_certificate_blacklist")) {
        // Entries have the form "name,id" and are split at the first comma, the same form in which
        // they are written back below.
        const size_t comma = entry.find(',');
        if (comma == std::string::npos) {
            LogNotice("Skipping blacklist entry \"" + entry + "\"");
            continue;
        }
        parser.AddBlacklistEntry(entry.substr(0, comma), entry.substr(comma + 1));
    }
    try {
        parser.Parse();
    } catch (const SentrelKeyUpdateParser::InvalidKeyUpdateException& e) {
        // A refused document changes neither the trust store nor the pinned identity; the key
        // update stays due and is tried again after the retry delay.
        EmitEvent("keyupdateexception", {e.what()});
        LogErr(std::string("Key update refused: ") + e.what());
        return false;
    }

    const std::string& pinned = parser.GetPinnedPublicKey();
    std::string ca;
    // A key without dashes is taken as the bare body and gets its PEM frame here. One that already
    // has it, or an empty one, is used as it is.
    if (!pinned.empty() && pinned.find("---") == std::string::npos) {
        ca = RSA::ToPem(pinned, RSA::kPublicKeyLabel);
    } else {
        ca = pinned + "\n";
    }
    ca += parser.GetCertificate() + "\n";

    if (parser.GetIndex() != storedIndex) {
        // The whole verified update in one save: a crash can never keep the new index without the
        // revocations that came with it.
        ConfigChanges changes;
        changes.Set("keys_snapshot_index", std::to_string(parser.GetIndex()));
        for (const auto& root : parser.GetRootKeys()) {
            changes.Set(rootPrefix + root.first, root.second);
        }
        // The list is removed before the entries are added, so the stored list ends up as exactly
        // what the parser holds, without duplicates of earlier entries. Root keys are only set,
        // and none is removed here.
        changes.Remove("keys_revoked_intermediate_keys");
        for (const std::string& name : parser.GetRevokedIntermediates()) {
            changes.Add("keys_revoked_intermediate_keys", name);
        }
        changes.Remove("keys_certificate_blacklist");
        for (const auto& entry : parser.GetBlacklist()) {
            for (const std::string& id : entry.second) {
                changes.Add("keys_certificate_blacklist", entry.first + "," + id);
            }
        }
        // On failure the function returns before touching the CA file and before setting the
        // stamp, so the update is tried again.
        if (!section_.Apply(changes)) {
            LogErr("Cannot store the key update with index " + std::to_string(parser.GetIndex()));
            return false;
        }
    }
    // Also done when the index has not changed, which restores a CA file that has been lost or
    // altered.
    if (UpdateFile(kCaFile, ca, std::string("Cannot open configuration file ") + kCaFile) ==
        FileUpdate::Failed) {
        return false;
    }
    // Set only after both the configuration and the file are in order. This ends the retry loop
    // and starts the next interval.
    lastKeyUpdate_ = std::chrono::steady_clock::now();

    // storedIndex was read before the save, so it still tells whether this document brought a new
    // snapshot.
    if (parser.GetIndex() == storedIndex) {
        FENLO_LOG_DEBUG("No new update");
        return true;
    }
    LogInfo("Sentrel snapshot updated to index " + std::to_string(parser.GetIndex()));
    EmitEvent("sentrelkeyupdate", {std::to_string(parser.GetIndex())});
    return true;
}

}  // namespace Fenlo
