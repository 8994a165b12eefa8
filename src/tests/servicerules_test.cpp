/*
 * Checks two rules of the service without touching a real folder or service. The folder judgement
 * is driven by a table of owner and link combinations, and the stop progress by two callbacks that
 * stand in for the wait and the report. The callbacks log their calls into one list, so the order
 * of the calls is checked as well as their number.
 */
#include "servicerules.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using fenlo::FolderOwner;

TEST(DataFolder, AcceptsOnlyAFolderOfTheSystemTheAdministratorsOrTheAgentThatIsNoLink) {
    struct Case {
        FolderOwner owner;
        bool link;
        const char* refusal;  // a word the refusal must hold; null when accepted
    };
    // The last row breaks both rules at once, and its refusal must still mention the link. A link
    // is refused even when its owner alone would be accepted.
    const Case cases[] = {
        {FolderOwner::System, false, nullptr},
        {FolderOwner::Administrators, false, nullptr},
        {FolderOwner::Agent, false, nullptr},
        {FolderOwner::Other, false, "owned by an account other than SYSTEM"},
        {FolderOwner::Unknown, false, "cannot be read"},
        {FolderOwner::System, true, "is a link"},
        {FolderOwner::Administrators, true, "is a link"},
        {FolderOwner::Other, true, "is a link"},
    };
    for (const Case& c : cases) {
        const Fenlo::Result<> judged =
            fenlo::JudgeDataFolder("C:\\ProgramData\\Vorn\\Fenlo", c.owner, c.link);
        const std::string& verdict = judged.error();
        EXPECT_EQ(judged.ok(), c.refusal == nullptr) << verdict;
        if (c.refusal != nullptr) {
            EXPECT_NE(verdict.find(c.refusal), std::string::npos) << verdict;
            EXPECT_NE(verdict.find("C:\\ProgramData\\Vorn\\Fenlo"), std::string::npos) << verdict;
        }
    }
}

TEST(StopProgress, ReportsBeforeEveryWaitUntilTheStopHasFinishedEachPromisingMoreThanAWait) {
    fenlo::StopProgress progress;
    progress.interval = std::chrono::milliseconds(7);
    std::vector<std::string> events;
    int waitsLeft = 3;  // a stop that takes three waits, such as one longer than the manager's 30 s
    const uint32_t reports = fenlo::ReportStopProgress(
        progress,
        [&](std::chrono::milliseconds interval) {
            EXPECT_EQ(interval, progress.interval);
            events.push_back("wait");
            // Returning true ends the loop: waitsLeft goes 3, 2, 1, 0, so the third wait finishes
            // the stop and no fourth report follows.
            return --waitsLeft == 0;
        },
        [&](std::chrono::milliseconds hint) {
            // Strictly greater, because a hint no longer than the wait could run out before the
            // next report is made.
            EXPECT_GT(hint, progress.interval);
            events.push_back("report");
        });
    EXPECT_EQ(reports, 3u);
    EXPECT_EQ(events, (std::vector<std::string>{"report", "wait", "report", "wait", "report", "wait"}));
    EXPECT_EQ(fenlo::StopProgress().interval, std::chrono::milliseconds(2000));
}

}  // namespace
