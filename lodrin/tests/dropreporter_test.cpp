#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "enginetestutil.h"
#include "liblodrin/processorbase.h"

using namespace Lodrin;
using namespace EngineTest;

namespace {

class ReportInterval {
public:
    explicit ReportInterval(uint64_t milliseconds) { DropReporter::setReportInterval(milliseconds); }
    ~ReportInterval() { DropReporter::setReportInterval(0); }
};

// Sums the counts of the lines "... dropped the oldest N entr... (M in all)" in the text.
uint64_t reported(const std::string& text, const std::string& what) {
    uint64_t sum = 0;
    const std::string marker = what + " full, dropped the oldest ";
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        sum += std::stoull(text.substr(at + marker.size()));
    }
    return sum;
}

}  // namespace

// Every drop reaches a line: the first at once, later ones summed up once the interval has passed,
// also when no drop follows (the owner polls), and what is left when the reporter ends.
TEST(DropReporter, ReportsEveryDropWithinTheIntervalAndAtTheEnd) {
    ReportInterval interval(50);
    LogCapture log;
    {
        DropReporter drops("Queue q");
        drops.dropped();
        drops.dropped(3);
        drops.poll();
        EXPECT_EQ(drops.pending(), 3u);
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        drops.poll();
        EXPECT_EQ(drops.pending(), 0u);
        drops.dropped(2);
        EXPECT_EQ(drops.pending(), 2u);
        EXPECT_EQ(drops.total(), 6u);
    }
    const std::string text = log.text();
    EXPECT_NE(text.find("Queue q full, dropped the oldest 1 entry (1 in all)"), std::string::npos) << text;
    EXPECT_NE(text.find("Queue q full, dropped the oldest 3 entries (4 in all)"), std::string::npos) << text;
    EXPECT_NE(text.find("Queue q full, dropped the oldest 2 entries (6 in all)"), std::string::npos) << text;
    EXPECT_EQ(reported(text, "Queue q"), 6u);
}

TEST(DropReporter, KeepsItsDefaultIntervalAndFormatsOtherDrops) {
    EXPECT_EQ(DropReporter::reportInterval(), DropReporter::kReportInterval);
    EXPECT_EQ(DropReporter::kReportInterval, 60000u);
    LogCapture log;
    {
        DropReporter limited([](uint64_t pending, uint64_t total) {
            return "limited " + std::to_string(pending) + "/" + std::to_string(total);
        });
        limited.dropped(5);
        limited.dropped(2);
        limited.poll();
        EXPECT_EQ(limited.pending(), 2u);
    }
    EXPECT_NE(log.text().find("limited 5/5"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("limited 2/7"), std::string::npos) << log.text();
}
