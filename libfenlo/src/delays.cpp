/*
 * Keeps a process-wide table of delay overrides, filled from NAME=SECONDS arguments, and answers
 * lookups with the override or the caller's built-in value. The functions that read or change the
 * table take its one mutex, so they may run on different threads. Spread works on its arguments
 * alone and never looks at the table.
 */
#include "delays.h"

#include <cctype>
#include <charconv>
#include <map>
#include <mutex>
#include <random>

namespace Fenlo {
namespace Delays {
namespace {

struct Table {
    std::mutex mutex;
    std::map<std::string, std::chrono::seconds> overrides;
};

// A function-local static is built on first use, so other static initialisers may call in here
// too.
Table& Overrides() {
    static Table table;
    return table;
}

bool ValidName(const std::string& name) {
    if (name.empty()) {
        return false;
    }
    for (char c : name) {
        // The cast matters: islower and isdigit are undefined for negative values, which a plain
        // char can hold.
        if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) ||
              c == '_')) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::chrono::milliseconds Get(const std::string& name, std::chrono::milliseconds builtIn) {
    Table& table = Overrides();
    std::lock_guard<std::mutex> lock(table.mutex);
    const auto it = table.overrides.find(name);
    return it == table.overrides.end() ? builtIn : std::chrono::milliseconds(it->second);
}

std::chrono::milliseconds Spread(std::chrono::milliseconds delay, std::chrono::milliseconds builtIn) {
    if (delay != builtIn || delay.count() <= 0) {
        return delay;
    }
    // One generator per thread needs no lock, and its own random seed keeps processes from drawing
    // the same shares.
    thread_local std::mt19937_64 random(std::random_device{}());
    // Both ends are included: 30000 ms gives a share of 0 to 7500 ms. The division rounds down, so
    // delays below 4 ms gain nothing.
    std::uniform_int_distribution<std::chrono::milliseconds::rep> share(
        0, delay.count() * kRetrySpreadPercent / 100);
    return delay + std::chrono::milliseconds(share(random));
}

Result<> SetFromArgument(const std::string& nameAndSeconds) {
    const auto equals = nameAndSeconds.find('=');
    if (equals == std::string::npos) {
        return Fail("expected NAME=SECONDS");
    }
    const std::string name = nameAndSeconds.substr(0, equals);
    const std::string number = nameAndSeconds.substr(equals + 1);
    if (!ValidName(name)) {
        return Fail("a delay name is lower-case letters, digits and '_'");
    }
    unsigned long seconds = 0;
    const char* first = number.data();
    const char* last = first + number.size();
    const auto result = std::from_chars(first, last, seconds);
    // from_chars stops at the first non-digit, so "5s" is caught by the pointer test, and a number
    // too large for the type by the error code.
    if (number.empty() || result.ec != std::errc() || result.ptr != last) {
        return Fail("the delay is a whole number of seconds");
    }
    if (seconds < static_cast<unsigned long>(kFloor.count()) || seconds > 86400UL) {
        return Fail("the delay must be between 1 and 86400 seconds");
    }
    Table& table = Overrides();
    std::lock_guard<std::mutex> lock(table.mutex);
    // A name given twice keeps the last value.
    table.overrides[name] = std::chrono::seconds(seconds);
    return {};
}

std::string Describe() {
    Table& table = Overrides();
    std::lock_guard<std::mutex> lock(table.mutex);
    std::string text;
    for (const auto& entry : table.overrides) {
        if (!text.empty()) {
            text += ", ";
        }
        text += entry.first + "=" + std::to_string(entry.second.count()) + "s";
    }
    return text;
}

void ClearForTest() {
    Table& table = Overrides();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.overrides.clear();
}

}  // namespace Delays
}  // namespace Fenlo
