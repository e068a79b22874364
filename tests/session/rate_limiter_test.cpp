/*
 * Checks the rate limiter by moving a FakeClock by hand, so an hour's window is tested without
 * waiting. Each fixture test builds its own RateLimiter on the fixture's clock, fills it with
 * check calls and then reads the refusal text, the key count or the log. The window texts and the
 * process-wide limiters are checked without a clock.
 */
#include "rate_limiter.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"

namespace qh::rate_limiter {
namespace {

using namespace std::chrono_literals;

class Limiter : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

TEST_F(Limiter, CopyLimitAndItsTextPerUser) {
  RateLimiter copies("copy operations", 10, 10, clock);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(copies.check("alice")) << i;
  EXPECT_EQ(copies.check("alice").error(),
            "Rate limit exceeded: Maximum 10 copy operations per 10 second(s). Please try again later.");
  EXPECT_TRUE(copies.check("bob"));
}

TEST_F(Limiter, OldestAttemptLeavesWindowAtExactlyTheWindowLength) {
  RateLimiter copies("copy operations", 10, 10, clock);
  ASSERT_TRUE(copies.check("alice"));
  clock->advance(1s);
  // With the attempt at 0 s these nine at 1 s fill the limit of ten. If the refusals at 6 s and
  // 9.9 s counted, the check at 10 s would fail too.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(copies.check("alice"));
  clock->advance(5s);
  EXPECT_FALSE(copies.check("alice"));  // refused attempts are not recorded
  clock->advance(3900ms);               // the first attempt is 9.9 s old
  EXPECT_FALSE(copies.check("alice"));
  clock->advance(100ms);  // 10.0 s old: outside
  EXPECT_TRUE(copies.check("alice"));
  // The nine from 1 s and the one just admitted make ten again.
  EXPECT_FALSE(copies.check("alice"));
}

TEST_F(Limiter, FourthDownloadWithinAnHour) {
  RateLimiter downloads("model downloads", 3, 3600, clock);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(downloads.check("alice"));
  // 59 minutes is 3540 s, still inside the 3600 s window.
  clock->advance(59min);
  EXPECT_EQ(downloads.check("alice").error(),
            "Rate limit exceeded: Maximum 3 model downloads per 1 hour(s). Please try again later.");
}

TEST(WindowText, ByWindowLength) {
  // Divisions round down: 3599 s gives 59 minutes and 7199 s gives 1 hour.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {59, "59 second(s)"}, {60, "1 minute(s)"},  {3599, "59 minute(s)"}, {3600, "1 hour(s)"},
      {7199, "1 hour(s)"},  {10, "10 second(s)"}, {0, "0 second(s)"}};
  for (const auto& [secs, text] : cases) EXPECT_EQ(window_text(secs), text) << secs;
}

TEST_F(Limiter, CleanupRunsOnlyAboveOneHundredKeys) {
  RateLimiter limiter("copy operations", 10, 10, clock);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(limiter.check("user" + std::to_string(i)));
  clock->advance(19s);
  ASSERT_TRUE(limiter.check("young"));  // 100 keys before the call: no clean-up
  // The hundred older keys are past the 10 s window at 19 s and still counted, so expiry alone
  // does not remove a key.
  EXPECT_EQ(limiter.key_count(), 101u);
  clock->advance(1s);  // the first hundred are now twice the window old, "young" is 1 s old
  ASSERT_TRUE(limiter.check("another"));
  EXPECT_EQ(limiter.key_count(), 2u);
}

TEST_F(Limiter, RefusalIsLoggedAsSecurityWarning) {
  log::ScopedCapture capture;
  RateLimiter inserts("insertion operations", 50, 10, clock);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(inserts.check("alice"));
  ASSERT_FALSE(inserts.check("alice"));
  auto records = capture.sink().records();
  // One record for 51 calls: admitted attempts are not logged.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::warn);
  EXPECT_EQ(records[0].target, "quillharbor_app_lib::rate_limiter");
  EXPECT_EQ(records[0].message,
            "SECURITY: Rate limit exceeded - operation=insertion operations, key=alice, attempts=50, "
            "limit=50/10 second(s)");
}

TEST(NamedLimiters, ThreeProcessWideInstances) {
  EXPECT_EQ(COPY_LIMITER().operation(), "copy operations");
  EXPECT_EQ(INSERTION_LIMITER().operation(), "insertion operations");
  EXPECT_EQ(MODEL_DOWNLOAD_LIMITER().operation(), "model downloads");
  EXPECT_EQ(&COPY_LIMITER(), &COPY_LIMITER());
}

}  // namespace
}  // namespace qh::rate_limiter
