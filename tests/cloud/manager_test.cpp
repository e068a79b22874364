// The real cloud dictation manager with a clock driven by the test: the last cleaned dictation
// (300 s, per user), the held clip (900 s), the 30-minute clip buffer and the captured context.
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "managers/cloud_dictation.hpp"

namespace qh::cloud_dictation {
namespace {

using namespace std::chrono_literals;

// Drives CloudDictationManager with a FakeClock, so limits of minutes are crossed by advancing the
// clock instead of waiting. The tests store a cleaned dictation, a held clip or audio frames, then
// check what can still be read back later, by another user or a second time. The clock is declared
// before the manager because members are built in declaration order and the manager is constructed
// from it; swapping them would hand over a clock that does not exist yet.
struct Manager {
  FakeClock clock;
  CloudDictationManager manager{clock};
};

TEST(CloudDictationManagerClock, TheLastDictationBelongsToItsUserForThreeHundredSeconds) {
  Manager m;
  m.manager.remember_last_dictation("dr-a", "Cleaned text.", "cleaned text");
  EXPECT_FALSE(m.manager.has_recent_dictation_for_user(std::nullopt));
  EXPECT_FALSE(m.manager.has_recent_dictation_for_user("dr-b"));
  EXPECT_FALSE(m.manager.take_last_dictation_for_raw("dr-b"));  // another user's attempt leaves it
  EXPECT_TRUE(m.manager.has_recent_dictation_for_user("dr-a"));
  m.clock.advance(300s);  // exactly 300 s still counts as fresh
  auto taken = m.manager.take_last_dictation_for_raw("dr-a");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->raw_text, "cleaned text");
  EXPECT_EQ(taken->cleaned_text, "Cleaned text.");
  EXPECT_FALSE(m.manager.take_last_dictation_for_raw("dr-a"));  // taken once

  // Stored again because the take above emptied the slot. Its age counts from this call, so one
  // millisecond past the limit is enough to expire it.
  m.manager.remember_last_dictation("dr-a", "Cleaned text.", "cleaned text");
  m.clock.advance(300s + 1ms);
  EXPECT_FALSE(m.manager.has_recent_dictation_for_user("dr-a"));
  EXPECT_FALSE(m.manager.take_last_dictation_for_raw("dr-a"));

  // This round calls take with no query before it: take must apply the age limit itself and not
  // rely on an earlier check having dropped the entry.
  m.manager.remember_last_dictation("dr-a", "Cleaned text.", "cleaned text");
  m.clock.advance(300s + 1ms);
  EXPECT_FALSE(m.manager.take_last_dictation_for_raw("dr-a"));
}

TEST(CloudDictationManagerClock, NothingIsRememberedWhenCleaningChangedNothing) {
  struct Case {
    const char* cleaned;
    const char* raw;
  };
  // In the first case the texts differ only in outer spaces; in the second the raw text is nothing
  // but whitespace. Neither leaves a raw version worth keeping.
  for (const auto& c : {Case{"Same words", "  Same words "}, Case{"Cleaned", " \t"}}) {
    Manager m;
    m.manager.remember_last_dictation("dr-a", "Earlier.", "earlier");
    m.manager.remember_last_dictation("dr-a", c.cleaned, c.raw);  // forgets the earlier one too
    EXPECT_FALSE(m.manager.has_recent_dictation_for_user("dr-a")) << c.raw;
  }
  // A new route start forgets it.
  Manager m;
  m.manager.remember_last_dictation("dr-a", "Cleaned.", "cleaned");
  m.manager.begin_clip_capture({});
  EXPECT_FALSE(m.manager.has_recent_dictation_for_user("dr-a"));
}

TEST(CloudDictationManagerClock, AHeldClipIsRetryableForNineHundredSeconds) {
  Manager m;
  PendingDictation held;
  held.user_id = "dr-a";
  held.wav = {1, 2, 3};
  // Age is measured from this field, so it must come from the clock the manager reads.
  held.created_at = m.clock.steady_now();
  m.manager.store_pending(held);
  m.clock.advance(900s);
  EXPECT_TRUE(m.manager.has_pending_retry("dr-a"));
  ASSERT_TRUE(m.manager.copy_pending("dr-a"));
  EXPECT_FALSE(m.manager.copy_pending("dr-b"));
  EXPECT_TRUE(m.manager.has_pending_retry("dr-a"));  // a copy leaves it held
  // The age is now 900.5 s. Cutting it to whole seconds would give 900 and still pass, so the
  // comparison must be finer.
  m.clock.advance(500ms);
  EXPECT_FALSE(m.manager.has_pending_retry("dr-a"));
  EXPECT_FALSE(m.manager.copy_pending("dr-a"));
}

TEST(CloudDictationManagerClock, TheClipBufferStopsAtThirtyMinutesAndStillTakesTheFrames) {
  Manager m;
  EXPECT_FALSE(m.manager.push_audio(std::vector<float>(10, 0.1f)));  // nothing captures yet
  DictationContext context;
  context.selected_text = "Hx";
  m.manager.begin_clip_capture(context);
  EXPECT_TRUE(m.manager.has_selected_text_context());
  EXPECT_TRUE(m.manager.push_audio({}));
  // Blocks of 1,000,000 bring the buffer to 28,000,000 samples and the next frame adds 799,990,
  // ten short of the limit: 30 minutes at 16,000 samples a second is 28,800,000.
  const std::vector<float> block(1'000'000, 0.25f);
  std::size_t held = 0;
  while (held + block.size() <= 28'799'990) {
    ASSERT_TRUE(m.manager.push_audio(block));
    held += block.size();
  }
  ASSERT_TRUE(m.manager.push_audio(std::vector<float>(28'799'990 - held, 0.25f)));
  ASSERT_TRUE(m.manager.push_audio(std::vector<float>(480, -0.5f)));  // 10 of them fit
  EXPECT_TRUE(m.manager.push_audio(std::vector<float>(480, 0.75f)));  // dropped, still taken
  auto clip = m.manager.take_clip();
  ASSERT_TRUE(clip);
  ASSERT_EQ(clip->first.size(), 28'800'000u);
  // The three values mark the seams: the last filling sample, the first of the ten that fitted,
  // and an end that no 0.75 sample replaced.
  EXPECT_EQ(clip->first[28'799'989], 0.25f);
  EXPECT_EQ(clip->first[28'799'990], -0.5f);
  EXPECT_EQ(clip->first.back(), -0.5f);
  EXPECT_EQ(clip->second, context);
  EXPECT_FALSE(m.manager.take_clip());
  EXPECT_FALSE(m.manager.has_selected_text_context());
}

}  // namespace
}  // namespace qh::cloud_dictation
