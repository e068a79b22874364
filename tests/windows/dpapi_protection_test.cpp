/*
 * Seals byte vectors with DpapiProtection and opens them again, then checks that altered input is
 * refused. The sealed bytes from protect() are what unprotect() takes, so both tests start with a
 * successful seal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/windows/dpapi_protection.hpp"

namespace qh::platform::windows {
namespace {

TEST(DpapiProtection, SealedDataOpensAgainAndHidesThePlainBytes) {
  DpapiProtection dp;
  for (const std::vector<std::uint8_t>& plain : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>(32, 0xab),
                                                 std::vector<std::uint8_t>{'k', 'e', 'y', 0, 1, 2}}) {
    auto sealed = dp.protect(plain);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_GT(sealed->size(), plain.size());
    // Six bytes could turn up in the sealed data by chance, and an empty pattern is found at once,
    // so the search runs for the 32-byte input.
    if (plain.size() >= 8) {
      EXPECT_EQ(std::search(sealed->begin(), sealed->end(), plain.begin(), plain.end()), sealed->end());
    }
    auto opened = dp.unprotect(*sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, plain);
  }
}

TEST(DpapiProtection, DamagedOrForeignDataIsRefused) {
  DpapiProtection dp;
  auto sealed = dp.protect(std::vector<std::uint8_t>(32, 7));
  ASSERT_TRUE(sealed) << sealed.error();
  std::vector<std::uint8_t> damaged = *sealed;
  // One flipped bit near the end must be enough for a refusal.
  damaged[damaged.size() - 5] ^= 0x40;
  std::vector<std::uint8_t> truncated(sealed->begin(), sealed->begin() + static_cast<long>(sealed->size() / 2));
  for (const auto& bad : {damaged, truncated, std::vector<std::uint8_t>{'n', 'o', 't'}, std::vector<std::uint8_t>{}}) {
    auto opened = dp.unprotect(bad);
    EXPECT_FALSE(opened) << "opened " << opened->size() << " bytes";
  }
}

}  // namespace
}  // namespace qh::platform::windows
