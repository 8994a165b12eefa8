/*
 * Judges whether the data folder can hold the agent's keys and paces the stop-pending reports,
 * taking facts and callbacks as arguments so that no system call is made here.
 */
#include "servicerules.h"

namespace fenlo {

constexpr std::chrono::milliseconds StopProgress::kDefaultInterval;

Fenlo::Result<> JudgeDataFolder(const std::string& folder, FolderOwner owner, bool reparsePoint) {
    // Asked before the owner: a link that SYSTEM owns is refused too, since its owner says nothing
    // about where it leads.
    if (reparsePoint) {
        return Fenlo::Fail("Refusing the data directory: " + folder +
                           " is a link (junction or symbolic link), which may lead anywhere; remove it, and "
                           "the agent makes the folder itself");
    }
    switch (owner) {
        case FolderOwner::System:
        case FolderOwner::Administrators:
        case FolderOwner::Agent:
            return {};
        case FolderOwner::Unknown:
            return Fenlo::Fail("Refusing the data directory: the owner of " + folder + " cannot be read");
        // Leaves the switch for the refusal below, which a value outside the enum would reach as
        // well.
        case FolderOwner::Other:
            break;
    }
    return Fenlo::Fail("Refusing the data directory: " + folder +
                       " is owned by an account other than SYSTEM or the administrators, which could read "
                       "the agent's keys; remove it (or, as an administrator, take ownership of it) and "
                       "start the service again");
}

uint32_t ReportStopProgress(const StopProgress& progress,
                            const std::function<bool(std::chrono::milliseconds)>& waitFinished,
                            const std::function<void(std::chrono::milliseconds)>& report) {
    uint32_t reports = 0;
    // The report comes before the wait, so even finished work is reported once. Work of 5 s with a
    // 2 s interval is reported at 0, 2 and 4 s, and 3 is returned.
    do {
        report(progress.waitHint());
        ++reports;
    } while (!waitFinished(progress.interval));
    return reports;
}

}  // namespace fenlo
