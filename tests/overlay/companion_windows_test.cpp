// The overlay, tray and companion as other subsystems reach them: the registered adapter, and
// what stands in when none is registered.
#include <gtest/gtest.h>

#include "overlay_fixture.hpp"
#include "ports/companion_windows.hpp"

namespace qh::test {
namespace {

TEST_F(OverlayTest, TheRegisteredWindowsHoldTheCompanionLockWithTheRehearsalFlagReadUnderIt) {
  auto windows = companion_windows(app());
  EXPECT_EQ(windows, app().state<CompanionWindows>());
  for (const bool rehearsing : {true, false}) {
    companion::set_companion_ready(app(), true, rehearsing);
    const CompanionHold hold = windows->hold_companion(app());
    EXPECT_EQ(hold.rehearsing, rehearsing);
    ASSERT_TRUE(hold.lock.owns_lock());
    EXPECT_EQ(hold.lock.mutex(), &state()->mutex);
  }
  // Released with the hold: the companion can be changed again.
  companion::set_companion_ready(app(), true, false);
  EXPECT_FALSE(windows->hold_companion(app()).rehearsing);
}

TEST_F(OverlayTest, TheRegisteredWindowsAnnounceTheOverlayStateAndRecordItForTheCompanion) {
  shell().clear_events();
  companion_windows(app())->set_overlay_state(app(), "sent", std::string("session-1"));
  const auto changed = shell().events_named("overlay-state-changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].payload["state"], "sent");
  EXPECT_EQ(changed[0].payload["sessionId"], "session-1");
  EXPECT_EQ(state()->overlay_state, "sent");
}

// Without registered windows every announcement is skipped, the companion is neither rehearsing nor
// locked, a recording is ready, and the calls with a result say why they did nothing.
TEST(CompanionWindowsNotRegistered, AnnouncementsAreSkippedAndResultsFailWithOneText) {
  SimApp sim;
  const AppHandle& app = sim.app();
  auto windows = companion_windows(app);
  ASSERT_NE(windows, nullptr);
  EXPECT_EQ(windows, companion_windows(AppHandle{}));

  const OperationContext context{"user-1", 1, 1, Uuid::new_v4()};
  windows->set_overlay_state(app, "recording", std::nullopt);
  windows->show_copied_overlay(app);
  windows->hide_overlay(app);
  windows->set_tray_state(app, TrayIconState::Recording);
  windows->refresh_companion(app);
  windows->companion_clear_transcript(app);
  windows->emit_recording_timer(app, ojson::object());
  EXPECT_TRUE(sim.shell().events().empty());

  const std::string refusal(kNoCompanionWindows);
  struct Case {
    const char* call;
    Status result;
  };
  for (const Case& c : {Case{"set_tray_title", windows->set_tray_title(app, "00:00")},
                        Case{"report_recording_error", windows->report_recording_error(app, context, "failed")},
                        Case{"pause_visit", windows->pause_visit(app, true)}}) {
    ASSERT_FALSE(c.result.has_value()) << c.call;
    EXPECT_EQ(c.result.error(), refusal) << c.call;
  }
  const CompanionHold hold = windows->hold_companion(app);
  EXPECT_FALSE(hold.rehearsing);
  EXPECT_FALSE(hold.lock.owns_lock());
  EXPECT_FALSE(windows->check_recording_readiness(app).has_value());
}

}  // namespace
}  // namespace qh::test
