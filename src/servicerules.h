#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "result.h"

// Decisions of the Windows service that need no Windows to be made, kept apart so that they are
// tested on every build.
namespace fenlo {

// Who owns a folder on the way to the agent's data.
enum class FolderOwner {
    System,          // the local system account
    Administrators,  // the administrators group
    Agent,           // the account the agent runs as
    Other,           // anyone else: a user who made the folder before the agent did
    Unknown,         // the owner could not be read
};

// Whether the agent may keep its keys in `folder`; the error is the refusal for the event log. A link
// (reparse point) may lead anywhere, and a folder another account owns lets that account change its access
// list at will.
Fenlo::Result<> JudgeDataFolder(const std::string& folder, FolderOwner owner, bool reparsePoint);

// How the service manager learns that an orderly stop goes on: a stop-pending report with a
// rising check point every `interval`, each promising the next within `waitHint`. Without them
// the manager gives up on a stop after 30 s.
struct StopProgress {
    static constexpr std::chrono::milliseconds kDefaultInterval{2000};
    std::chrono::milliseconds interval = kDefaultInterval;
    std::chrono::milliseconds waitHint() const { return interval * 5; }
};

// Calls `report` (with the wait hint; each report raises the check point) before each wait of `waitFinished`
// for at most one interval, until it says the work has finished; returns the number of reports.
uint32_t ReportStopProgress(const StopProgress& progress,
                            const std::function<bool(std::chrono::milliseconds)>& waitFinished,
                            const std::function<void(std::chrono::milliseconds)>& report);

}  // namespace fenlo
