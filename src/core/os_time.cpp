/*
 * Uses the reentrant gmtime_r and localtime_r, which fill the caller's own structure.
 */
#include "core/os_time.hpp"

namespace qh {

std::tm utc_calendar_time(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

std::tm local_calendar_time(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace qh
