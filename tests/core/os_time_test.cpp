#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>

#include "core/os_process.hpp"
#include "core/os_time.hpp"

namespace qh {
namespace {

TEST(OsTime, UtcCalendarTime) {
  struct Case {
    std::time_t t;
    int year, month, day, hour, minute, second, weekday;
  };
  const Case cases[] = {
      {0, 1970, 1, 1, 0, 0, 0, 4},
      {951782400, 2000, 2, 29, 0, 0, 0, 2},  // a leap day
      {1767225599, 2025, 12, 31, 23, 59, 59, 3},
      {4102444800, 2100, 1, 1, 0, 0, 0, 5},  // past 2038
  };
  for (const auto& c : cases) {
    const std::tm tm = utc_calendar_time(c.t);
    EXPECT_EQ(tm.tm_year + 1900, c.year) << c.t;
    EXPECT_EQ(tm.tm_mon + 1, c.month) << c.t;
    EXPECT_EQ(tm.tm_mday, c.day) << c.t;
    EXPECT_EQ(tm.tm_hour, c.hour) << c.t;
    EXPECT_EQ(tm.tm_min, c.minute) << c.t;
    EXPECT_EQ(tm.tm_sec, c.second) << c.t;
    EXPECT_EQ(tm.tm_wday, c.weekday) << c.t;
  }
}

TEST(OsTime, LocalCalendarTimeIsTheCLibrarysLocalTime) {
  // mktime reads a calendar time as local time: the round trip gives the instant back.
  for (const std::time_t t : {std::time_t{86400 * 200}, std::time_t{1700000000}, std::time_t{1720000000}}) {
    std::tm tm = local_calendar_time(t);
    EXPECT_EQ(std::mktime(&tm), t);
  }
}

TEST(KernelRandomBytes, FillsEveryByte) {
  // 4096 bytes that a generator left at zero, or the same twice, would show in any one of them.
  std::uint8_t a[4096] = {};
  std::uint8_t b[4096] = {};
  ASSERT_EQ(platform::kernel_random_bytes(a, sizeof a), 0);
  ASSERT_EQ(platform::kernel_random_bytes(b, sizeof b), 0);
  int zero_tail = 0;
  for (std::size_t i = sizeof a - 64; i < sizeof a; ++i) zero_tail += a[i] == 0;
  EXPECT_LT(zero_tail, 16);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

}  // namespace
}  // namespace qh
