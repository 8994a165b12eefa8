#include "localtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

using namespace Fenlo;

namespace {

// POSIX zone rules name the offset west of UTC: "EST5" is five hours behind.
struct ZoneCase {
    const char* name;
    const char* tz;
    std::time_t when;
    const char* offset;
    const char* local;
};

// Sets TZ for one case and puts the previous value back.
class ZoneTest : public ::testing::TestWithParam<ZoneCase> {
protected:
    void SetUp() override {
        const char* old = std::getenv("TZ");
        hadTz_ = old != nullptr;
        oldTz_ = hadTz_ ? old : "";
        ::setenv("TZ", GetParam().tz, 1);
        ::tzset();
    }
    void TearDown() override {
        if (hadTz_) {
            ::setenv("TZ", oldTz_.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    bool hadTz_ = false;
    std::string oldTz_;
};

// 2021-06-15T12:00:00Z, a day in the middle of a year.
constexpr std::time_t kJune = 1623758400;

TEST_P(ZoneTest, WritesTheLocalTimeWithItsOffsetFromUtc) {
    EXPECT_EQ(UtcOffsetText(GetParam().when), GetParam().offset);
    EXPECT_EQ(LocalTimeText(GetParam().when), std::string(GetParam().local) + GetParam().offset);
}

INSTANTIATE_TEST_SUITE_P(
    Zones, ZoneTest,
    ::testing::Values(
        ZoneCase{"Utc", "UTC0", kJune, "+0000", "2021-06-15T12:00:00"},
        ZoneCase{"BehindUtc", "EST5", kJune, "-0500", "2021-06-15T07:00:00"},
        ZoneCase{"HalfHourAhead", "IST-5:30", kJune, "+0530", "2021-06-15T17:30:00"},
        ZoneCase{"QuarterHourAhead", "NPT-5:45", kJune, "+0545", "2021-06-15T17:45:00"},
        ZoneCase{"HalfHourBehind", "NST3:30", kJune, "-0330", "2021-06-15T08:30:00"},
        ZoneCase{"SummerTime", "CET-1CEST,M3.5.0,M10.5.0/3", kJune, "+0200", "2021-06-15T14:00:00"},
        // Midnight UTC on New Year's Day: the local date lies in the year before or
        // the day after.
        ZoneCase{"BehindIntoTheYearBefore", "HST10", 1609459200, "-1000", "2020-12-31T14:00:00"},
        ZoneCase{"AheadOfUtcByADay", "LINT-14", 1609459200, "+1400", "2021-01-01T14:00:00"},
        ZoneCase{"FarBehindAcrossTheYear", "BIT12", 1609459199, "-1200", "2020-12-31T11:59:59"}),
    [](const ::testing::TestParamInfo<ZoneCase>& info) { return std::string(info.param.name); });

TEST(LocalTimeText, PutsMillisecondsBeforeTheOffset) {
    const std::string text = LocalTimeText(kJune, 7);
    ASSERT_GE(text.size(), 28u) << text;
    EXPECT_EQ(text.substr(19, 4), ".007") << text;
    EXPECT_EQ(text.substr(23), UtcOffsetText(kJune)) << text;
}

}  // namespace
