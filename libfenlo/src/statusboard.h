#pragma once

#include <chrono>
#include <map>
#include <string>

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

}  // namespace Fenlo
