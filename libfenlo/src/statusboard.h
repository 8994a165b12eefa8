#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Fenlo {

// What an operator asks first about a connection (connected, or the last failure) and since when.
// Components note it where they log the change; the console's INFO shows it.
struct OperatorStatus {
    std::string text;
    std::chrono::system_clock::time_point since{};
};

// Keeps the time of the first note while the text stays the same.
void SetOperatorStatus(const std::string& key, const std::string& text);
std::map<std::string, OperatorStatus> GetOperatorStatus();

// The six lines an operator reads first, as (label, text): the application's operator items
// composed the way the console client's status prints them.
std::vector<std::pair<std::string, std::string>> OperatorStatusLines(
    const std::vector<std::pair<std::string, std::string>>& info);

}  // namespace Fenlo
