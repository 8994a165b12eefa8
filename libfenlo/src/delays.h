#pragma once

#include <chrono>
#include <string>

#include "result.h"

namespace Fenlo {

// Named long delays of the agent (retries, restarts, time-outs, flushes). Each keeps its built-in
// value unless the daemon was started with "--delay=NAME=SECONDS", the one way tests shorten
// them. Overrides below the floor of one second are refused, so no setting can make a retry loop
// spin.
namespace Delays {

constexpr std::chrono::seconds kFloor{1};

// Returns the override for `name`, else `builtIn`.
std::chrono::milliseconds Get(const std::string& name, std::chrono::milliseconds builtIn);

// Parses "NAME=SECONDS" and records it, or says why not.
Result<> SetFromArgument(const std::string& nameAndSeconds);

// Agents that lost the same peer at the same moment would otherwise retry in lockstep for as long
// as it stays away: each retry adds a random share of up to this many percent of its delay, drawn
// uniformly per retry.
constexpr int kRetrySpreadPercent = 25;

// `delay` plus 0..25 % of it at random. A delay other than `builtIn` was shortened for a test and is
// returned exact, so such runs stay deterministic.
std::chrono::milliseconds Spread(std::chrono::milliseconds delay, std::chrono::milliseconds builtIn);

// Every override in force, "name=Ns" separated by ", "; empty when none.
std::string Describe();

void ClearForTest();

}  // namespace Delays
}  // namespace Fenlo
