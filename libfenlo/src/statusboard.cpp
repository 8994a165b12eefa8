/*
 * Keeps a process-wide table of short status texts, each with the time it last changed, and
 * composes the operator's summary lines from a flat list of items. Writers and readers of the
 * table meet under one mutex, and a reader gets a copy, so it can format the entries without
 * holding the lock. The summary does not read the table: it works on the items handed to it, where
 * a time arrives as a separate item whose key ends in "_since".
 */
#include "statusboard.h"

#include <mutex>

namespace Fenlo {
namespace {

std::mutex& BoardMutex() {
    static std::mutex mutex;
    return mutex;
}

// Callers hold BoardMutex for as long as they use the returned reference.
std::map<std::string, OperatorStatus>& Board() {
    static std::map<std::string, OperatorStatus> board;
    return board;
}

using Items = std::map<std::string, std::string>;

// A missing key and an empty value look the same here; where the difference counts, the code asks
// info.count.
std::string Value(const Items& info, const std::string& key) {
    const auto it = info.find(key);
    return it == info.end() ? std::string() : it->second;
}

std::string WithSince(const Items& info, const std::string& key) {
    const std::string since = Value(info, key + "_since");
    return Value(info, key) + (since.empty() ? "" : " (since " + since + ")");
}

}  // namespace

void SetOperatorStatus(const std::string& key, const std::string& text) {
    std::lock_guard<std::mutex> lock(BoardMutex());
    OperatorStatus& status = Board()[key];
    // The epoch time marks an entry that operator[] has just created, so even an empty first text
    // gets its time.
    if (status.text != text || status.since == std::chrono::system_clock::time_point{}) {
        status.text = text;
        status.since = std::chrono::system_clock::now();
    }
}

std::map<std::string, OperatorStatus> GetOperatorStatus() {
    std::lock_guard<std::mutex> lock(BoardMutex());
    return Board();
}

std::vector<std::pair<std::string, std::string>> OperatorStatusLines(
    const std::vector<std::pair<std::string, std::string>>& items) {
    const Items info(items.begin(), items.end());
    std::string registration = Value(info, "registration");
    if (!Value(info, "public_id").empty()) {
        registration += ", public ID " + Value(info, "public_id");
    }
    if (!Value(info, "company").empty()) {
        registration += ", company " + Value(info, "company");
    }
    std::string logging = WithSince(info, "logging_broker");
    // The key's presence decides, not its value: an empty configuration is still shown, as "none".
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
    return {{"Registration", registration},
            {"Platform", WithSince(info, "platform")},
            {"Command channel", WithSince(info, "command_channel")},
            {"Logging broker", logging},
            {"VPN", Value(info, "vpn")},
            {"Data directory", Value(info, "data_directory")}};
}

}  // namespace Fenlo
