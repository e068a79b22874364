// The visit commands of the overlay pages, called as a page calls them.
#include "audio_toolkit/unicode.hpp"
#include "overlay_fixture.hpp"

namespace qh::test {
namespace {

// Commands are sent by name with JSON arguments, so argument reading and error texts are tested
// along with the effects.
class VisitCommandsTest : public OverlayTest {
 protected:
  // The windows exist but nobody is signed in. Several tests rely on that for their first
  // refusals.
  void SetUp() override {
    OverlayTest::SetUp();
    create_windows();
  }
  // Each call uses a new page object, so nothing is carried over on the page side; what lasts
  // between calls is in the app.
  PageAnswer call(const std::string& command, json args = json::object()) {
    return FakePage(sim, "recording_controls").invoke(command, std::move(args));
  }
  // This ends only the scripted recording. The session keeps its operation until it is stopped or
  // cancelled, which is how a test gets a visit that is still finishing.
  void end_recording() {
    std::lock_guard l(recording->m);
    recording->recording = false;
  }
};

// The test follows one visit through pause, refused resume, resume and stop, then finishes a
// second one. The order matters, because each step starts from the state the last one left.
TEST_F(VisitCommandsTest, PauseAndFinishAddressOnlyTheCurrentVisit) {
  EXPECT_EQ(call("pause_visit", {{"paused", true}}).error(), "This visit is no longer recording.");
  EXPECT_EQ(call("finish_visit").error(), "This visit is no longer recording.");
  sign_in();
  auto ctx = begin_visit();
  std::string upper = ctx.operation_id.to_string();
  // The id is matched by its exact text, so even the right id in capitals is refused. The cast to
  // unsigned char is needed because toupper is undefined for negative values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(call("pause_visit", {{"paused", true}, {"operationId", upper}}).error(),
            "This visit has changed. Use the current recording controls.");
  EXPECT_EQ(call("finish_visit", {{"operationId", Uuid::new_v4().to_string()}}).error(),
            "This visit has changed. Use the current recording controls.");

  ASSERT_TRUE(call("pause_visit", {{"paused", true}, {"operationId", ctx.operation_id.to_string()}}).ok);
  // An accepted pause must show in three places: the recording, the tray entry and the event sent
  // to the pages.
  EXPECT_TRUE(recording->is_paused());
  EXPECT_EQ(shell().sim_tray().menu().items.at(3).text, "Resume visit");
  EXPECT_EQ(shell().events_named("companion-changed").back().payload["phase"], "paused");

  // A refused resume still shows the actual state.
  recording->resume_refusal = "Transcription is catching up.";
  // Without an operation id the command addresses the visit that is running.
  EXPECT_EQ(call("pause_visit", {{"paused", false}}).error(), "Transcription is catching up.");
  EXPECT_EQ(shell().sim_tray().menu().items.at(3).text, "Resume visit");
  recording->resume_refusal.reset();
  // The backlog flag is set for a transcript that has begun, so that the resume below can be seen
  // to clear it.
  companion::companion_begin_transcript(app(), ctx);
  companion::companion_set_backlog_paused(app(), ctx, true);
  ASSERT_TRUE(call("pause_visit", {{"paused", false}}).ok);
  EXPECT_EQ(shell().sim_tray().menu().items.at(3).text, "Pause visit");
  EXPECT_FALSE(state()->backlog_paused);

  // While the operation is stopping a pause is refused, and a finish that reaches the transcribe
  // action's stop again changes nothing.
  ASSERT_TRUE(session->begin_operation_stop(ctx));
  // The recording still reports itself as running here, so the refusal has to come from the
  // session's operation.
  EXPECT_EQ(call("pause_visit", {{"paused", true}}).error(), "This visit is no longer recording.");
  shell().clear_events();
  ASSERT_TRUE(call("finish_visit").ok);
  EXPECT_TRUE(shell().events_named("overlay-state-changed").empty());
  end_recording();
  // The recording has ended but the session still holds its operation, so the answer is that the
  // visit is finishing and not that there is none.
  EXPECT_EQ(call("finish_visit").error(), "This visit is already finishing.");
  // The operation is dropped before the next visit begins.
  session->cancel_recording_operation();

  // A finish of a running visit reaches the transcribe action's stop for this operation.
  auto next = begin_visit();
  // Clearing makes the first state event below the one caused by this finish.
  shell().clear_events();
  ASSERT_TRUE(call("finish_visit", {{"operationId", next.operation_id.to_string()}}).ok);
  ASSERT_FALSE(shell().events_named("overlay-state-changed").empty());
  EXPECT_EQ(shell().events_named("overlay-state-changed").front().payload.dump(), R"({"state":"transcribing"})");
  end_recording();
}

// A visit belongs to the user who started it: when another user signs in while the finish is
// on its way, the finish must not reach the recording.
TEST_F(VisitCommandsTest, FinishVisitRefusesAVisitThatIsNoLongerTheSignedInUsers) {
  sign_in("alice");
  auto ctx = begin_visit();
  // The hook runs when the command asks for the active binding, so the user changes in the middle
  // of finish_visit and not before it.
  recording->on_binding_query = [&] {
    recording->on_binding_query = nullptr;
    sign_in("bob");
  };
  // The operation id still matches the visit, so only the change of user can cause this refusal.
  EXPECT_EQ(call("finish_visit", {{"operationId", ctx.operation_id.to_string()}}).error(),
            "This visit is no longer recording.");
  // The refusal must come before the session marks the operation as stopping.
  EXPECT_FALSE(session->is_operation_stopping());
  end_recording();
}

TEST_F(VisitCommandsTest, ReportedErrorsAreCutToTheirFirst240CharactersAndStaleOnesRefused) {
  sign_in();
  auto ctx = begin_visit();
  std::string message;
  // Even positions hold the one-byte "a" and odd ones the two-byte "é", so bytes and characters
  // differ. The first 240 characters are 120 pairs of 3 bytes, or 360 bytes; a cut at 240 bytes
  // would leave only 160 characters.
  for (int i = 0; i < 300; ++i) message += (i % 2 ? "\u00e9" : "a");
  // The context is written out and parsed again to turn it into the JSON type that the arguments
  // use.
  ASSERT_TRUE(call("report_recording_error", {{"context", json::parse(to_json(ctx).dump())}, {"message", message}}).ok);
  const auto snap = snapshot();
  EXPECT_EQ(audio_toolkit::unicode::char_count(snap["outputError"].get<std::string>()), 240U);
  EXPECT_EQ(snap["outputError"].get<std::string>(), message.substr(0, 120 * 3));
  auto stale = ctx;
  // The operation id is still right; a recording generation one too high is enough to make the
  // context stale.
  stale.recording_generation += 1;
  EXPECT_EQ(call("report_recording_error", {{"context", json::parse(to_json(stale).dump())}, {"message", "x"}}).error(),
            "Recording is no longer current");
  end_recording();
}

TEST_F(VisitCommandsTest, StartResumesAPausedVisitAndRefusesASecondOne) {
  EXPECT_EQ(call("start_companion_recording").error(), "Open Quillharbor to sign in and finish setup.");
  sign_in();
  ASSERT_TRUE(call("set_companion_ready", {{"ready", true}, {"rehearsing", false}}).ok);
  change_settings([](settings::AppSettings& s) { s.ai_scribe_enabled = false; });  // the cloud route is ready
  // During the walkthrough's rehearsal the transcribe action answers the shortcut instead.
  ASSERT_TRUE(call("set_companion_ready", {{"ready", true}, {"rehearsing", true}}).ok);
  // The page gets an error because no recording started, while the single event below shows that
  // the shortcut did reach the action.
  EXPECT_EQ(call("start_companion_recording").error(),
            "Couldn\u2019t start. Open Quillharbor to check your microphone and recording setup.");
  EXPECT_EQ(shell().events_named("walkthrough-shortcut").size(), 1U);
  // Leaving `rehearsing` out ends the rehearsal.
  ASSERT_TRUE(call("set_companion_ready", {{"ready", true}}).ok);
  auto ctx = begin_visit();
  EXPECT_EQ(call("start_companion_recording").error(), "Finish the active visit before changing recording settings.");
  // The mode is locked during a visit and gives the same message as a second start.
  EXPECT_EQ(call("set_recording_mode", {{"aiScribe", true}}).error(),
            "Finish the active visit before changing recording settings.");
  // The pause is set on the recording itself. The same command that was refused a moment ago now
  // resumes the visit.
  ASSERT_TRUE(recording->set_capture_paused(true, ctx.operation_id).has_value());
  ASSERT_TRUE(call("start_companion_recording").ok);
  EXPECT_FALSE(recording->is_paused());
  end_recording();
}

TEST_F(VisitCommandsTest, HomeFloatingBarModeAndVisibility) {
  // The window is created hidden, so finding it visible below shows that the command opened it.
  auto main = shell().create_window({.label = "main", .visible = false});
  ASSERT_TRUE(main.has_value());
  ASSERT_TRUE(call("open_companion_home").ok);
  // With no section given, the page is sent to "home".
  EXPECT_EQ(shell().events_named("navigate-to-section").back().payload, "home");
  EXPECT_TRUE(shell().sim_window("main")->visible());

  EXPECT_EQ(call("use_floating_bar").error(), "Finish sign-in and the walkthrough first.");
  sign_in();
  ASSERT_TRUE(call("set_companion_ready", {{"ready", true}, {"rehearsing", true}}).ok);
  // The user is signed in now, so the reason changes from sign-in to preparation, and the pages
  // are told as well.
  EXPECT_EQ(call("use_floating_bar").error(), companion::kPreparingMessage);
  EXPECT_EQ(shell().events_named("recording-setup-needed").back().payload.dump(),
            R"({"message":"Preparing recording. Open Quillharbor to check progress.","permissions":false})");
  // Rehearsal is still on when use_floating_bar succeeds below, so turning this mode off is what
  // lifts the refusal.
  ASSERT_TRUE(call("set_recording_mode", {{"aiScribe", false}}).ok);
  EXPECT_FALSE(settings::read_settings(app()).ai_scribe_enabled);
  // Both settings are put to their hidden values, so the command has to restore both.
  change_settings([](settings::AppSettings& s) {
    s.overlay_position = settings::OverlayPosition::None;
    s.overlay_visibility = settings::OverlayVisibility::Hidden;
  });
  ASSERT_TRUE(call("use_floating_bar").ok);
  auto s = settings::read_settings(app());
  EXPECT_EQ(s.overlay_position, settings::OverlayPosition::Bottom);
  EXPECT_EQ(s.overlay_visibility, settings::OverlayVisibility::Always);
  // The bar takes the place of the main window: one is hidden and the other shown.
  EXPECT_FALSE(shell().sim_window("main")->visible());
  EXPECT_TRUE(window(overlay_geometry::kOverlayLabel)->visible());

  change_settings([](settings::AppSettings& s) { s.overlay_position = settings::OverlayPosition::None; });
  // Hiding changes the visibility alone and must leave the position at None.
  companion::set_overlay_visibility_setting(app(), settings::OverlayVisibility::Hidden);
  EXPECT_EQ(settings::read_settings(app()).overlay_position, settings::OverlayPosition::None);
}

TEST_F(VisitCommandsTest, CompanionMenuOffersDiscardOnlyDuringAVisit) {
  ASSERT_TRUE(call("companion_menu").ok);
  auto menu = shell().last_context_menu();
  // The test stops here if no menu was opened, because the lines below read through the pointer.
  ASSERT_TRUE(menu);
  std::vector<std::string> ids;
  for (const auto& i : menu->items) ids.push_back(i.separator ? "---" : i.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"companion.home", "companion.settings", "companion.help", "---",
                                           "companion.hide"}));
  sign_in();
  begin_visit();
  ASSERT_TRUE(call("companion_menu").ok);
  menu = shell().last_context_menu();
  // The five entries above, then a separator at index 5 and the discard entry at index 6.
  ASSERT_EQ(menu->items.size(), 7U);
  EXPECT_TRUE(menu->items[5].separator);
  EXPECT_EQ(menu->items[6].text, "Discard current recording");
  EXPECT_TRUE(menu->items[6].enabled);
  end_recording();
}

TEST_F(VisitCommandsTest, OverlayStateCommandAnnouncesTheStateUnchanged) {
  sign_in();
  // An empty state is valid and is passed on as it is; only a missing one is an error, as the end
  // of the test shows.
  ASSERT_TRUE(call("set_overlay_state", {{"state", ""}}).ok);
  ASSERT_TRUE(call("set_overlay_state", {{"state", "recording"}}).ok);
  auto changed = shell().events_named("overlay-state-changed");
  ASSERT_EQ(changed.size(), 2U);
  EXPECT_EQ(changed[0].payload.dump(), R"({"state":""})");
  EXPECT_EQ(shell().events_named("show-overlay").back().payload.dump(), R"({"state":"recording"})");
  // With no position the state is still announced and the companion still told, but no event asks
  // for the overlay to be shown. The session id appears in the payload because this call gives
  // one.
  change_settings([](settings::AppSettings& s) { s.overlay_position = settings::OverlayPosition::None; });
  shell().clear_events();
  overlay::set_overlay_state(app(), "transcribing", "session-7");
  EXPECT_EQ(shell().events_named("overlay-state-changed").back().payload.dump(),
            R"({"state":"transcribing","sessionId":"session-7"})");
  EXPECT_TRUE(shell().events_named("show-overlay").empty());
  EXPECT_EQ(shell().events_named("companion-changed").size(), 1U);

  shell().clear_events();
  overlay::show_copied_overlay(app());
  // The complete list is compared, so an extra event or a changed order fails as well.
  std::vector<std::string> names;
  for (const auto& e : shell().events()) names.push_back(e.event);
  EXPECT_EQ(names, (std::vector<std::string>{"clipboard-ready", "overlay-state-changed", "companion-changed"}));
  EXPECT_EQ(snapshot()["phase"], "copied");
  ASSERT_TRUE(call("hide_recording_overlay_command").ok);
  EXPECT_EQ(shell().events_named("hide-overlay").size(), 1U);
  EXPECT_EQ(
      call("set_overlay_state", json::object()).error(),
      "invalid args `state` for command `set_overlay_state`: command set_overlay_state missing required key state");
}

}  // namespace
}  // namespace qh::test
