// Calendar time in the Windows build (core/os_time.hpp): the C runtime's thread-safe conversions.

#include "core/os_time.hpp"

namespace qh {

std::tm utc_calendar_time(std::time_t t) {
  std::tm tm{};
  gmtime_s(&tm, &t);
  return tm;
}

std::tm local_calendar_time(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

}  // namespace qh
