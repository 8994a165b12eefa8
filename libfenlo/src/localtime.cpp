#include "localtime.h"

#include <cstdio>
#include <cstdlib>

namespace Fenlo {
namespace {

bool LocalAndUtc(std::time_t when, std::tm& local, std::tm& utc) {
    return ::localtime_r(&when, &local) != nullptr && ::gmtime_r(&when, &utc) != nullptr;
}

// Seconds the broken-down local time is ahead of the UTC one; they are never a day or more apart,
// so across a year's end the later year is the later day.
long OffsetSeconds(const std::tm& local, const std::tm& utc) {
    long days = local.tm_yday - utc.tm_yday;
    if (local.tm_year != utc.tm_year) {
        days = local.tm_year > utc.tm_year ? 1 : -1;
    }
    return ((days * 24 + local.tm_hour - utc.tm_hour) * 60 + local.tm_min - utc.tm_min) * 60 + local.tm_sec -
           utc.tm_sec;
}

std::string OffsetText(long seconds) {
    // Offsets lie within a day; the bound lets the compiler see the text fits.
    const long minutes = std::labs(seconds) / 60 % (24 * 60);
    char text[16];
    std::snprintf(text, sizeof(text), "%c%02ld%02ld", seconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return text;
}

}  // namespace

std::string UtcOffsetText(std::time_t when) {
    std::tm local{};
    std::tm utc{};
    return LocalAndUtc(when, local, utc) ? OffsetText(OffsetSeconds(local, utc)) : std::string();
}

std::string LocalTimeText(std::time_t when, int millis) {
    std::tm local{};
    std::tm utc{};
    char date[32];
    if (!LocalAndUtc(when, local, utc) ||
        std::strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &local) == 0) {
        return std::string();
    }
    std::string text = date;
    if (millis >= 0) {
        char fraction[8];
        std::snprintf(fraction, sizeof(fraction), ".%03d", millis % 1000);
        text += fraction;
    }
    return text + OffsetText(OffsetSeconds(local, utc));
}

}  // namespace Fenlo
