#pragma once

#include <ctime>
#include <string>

namespace Fenlo {

// How far the local time at `when` is ahead of UTC, as "+hhmm" or "-hhmm" (ISO 8601). Computed
// here rather than by strftime's "%z", which the Windows C runtime fills with the zone's name.
std::string UtcOffsetText(std::time_t when);

// The local time at `when` as "YYYY-MM-DDThh:mm:ss" + the UTC offset, with ".mmm" before the
// offset when `millis` is not negative; empty when the time cannot be converted.
std::string LocalTimeText(std::time_t when, int millis = -1);

}  // namespace Fenlo
