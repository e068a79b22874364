#pragma once

// Calendar time of the system's clock: broken down in UTC, or in the user's own time zone (which
// only the system knows). core/os_time.cpp on POSIX systems; platform/windows/os_time.cpp in the
// Windows build.

#include <ctime>

namespace qh {

// The calendar time of `t` in UTC.
std::tm utc_calendar_time(std::time_t t);

// The calendar time of `t` in the user's time zone.
std::tm local_calendar_time(std::time_t t);

}  // namespace qh
