/*
 * Checks what a key event does once its shortcut is registered, depending on the binding, the
 * push-to-talk setting and the state of the recording. The transcribe binding is decided by the
 * recording status, and a table runs through its combinations; other bindings keep an on/off flag
 * in the toggle states or, with push-to-talk, simply follow the key. Events enter through `press`
 * and `release`, and their effects are read from the action's log lines, the recorded window calls
 * and the toggle map. The last test shows on which thread each kind of event runs.
 */
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "settings_fixture.hpp"

namespace qh::test {
namespace {

using settings::AppSettings;
using settings::ShortcutBinding;
using Call = TranscribeCalls::Call;

class ShortcutHandler : public SettingsAppTest {
 protected:
  void SetUp() override {
    SettingsAppTest::SetUp();
    AppSettings s = AppSettings::defaults();
    s.bindings["test"] = ShortcutBinding{"test", "Test", "Logs only.", "alt+t", "alt+t"};
    // Has no entry in the action map, unlike "test", and is there for the warning that such a
    // binding gives.
    s.bindings["by_hand"] = ShortcutBinding{"by_hand", "By hand", "", "alt+u", "alt+u"};
    settings::write_settings(sim.app(), s);
    shortcut::init_shortcuts(sim.app());
  }

  void set_push_to_talk(bool on) {
    // Changed after start-up has registered the shortcuts, so the tests also depend on the handler
    // reading the setting at each event and not once at registration.
    ASSERT_TRUE(settings::update_settings(sim.app(), [&](AppSettings& s) -> Result<void> {
      s.push_to_talk = on;
      return {};
    }));
  }
};

// One row of the "transcribe" state table.
struct Row {
  // Becomes the name of the test case, so it has to be unique and made of letters, digits and
  // underscores.
  const char* name;
  bool push_to_talk;
  bool recording;
  bool paused;
  bool pressed;
  std::vector<Call> action_calls;
  std::vector<std::string> window_calls;
};

class TranscribeStateTable : public ShortcutHandler, public ::testing::WithParamInterface<Row> {};

TEST_P(TranscribeStateTable, RunsTheRowsAction) {
  const Row& row = GetParam();
  set_push_to_talk(row.push_to_talk);
  recording->recording = row.recording;
  recording->paused = row.paused;
  // Only one event is sent. A release therefore arrives with no press before it, and the outcome
  // can depend only on the state set above.
  if (row.pressed) {
    press("ctrl+space");
  } else {
    release("ctrl+space");
  }
  EXPECT_EQ(transcribe_calls->calls(), row.action_calls);
  EXPECT_EQ(windows->taken(), row.window_calls);
}

const Call kStart{"start", "transcribe"};
const Call kFinish{"stop", "transcribe"};

// In toggle mode only presses act: one starts, the next finishes. With push-to-talk a press starts
// and a release finishes. A paused recording overrides both modes: the press resumes it without
// calling the action, and the release does nothing. `ptt_recording_release_finishes` and
// `ptt_paused_release_ignored` differ only in the paused flag, yet only the first one stops the
// recording.
INSTANTIATE_TEST_SUITE_P(
    Rows, TranscribeStateTable,
    ::testing::Values(Row{"toggle_idle_press_starts", false, false, false, true, {kStart}, {}},
                      Row{"toggle_idle_release_ignored", false, false, false, false, {}, {}},
                      Row{"toggle_recording_press_finishes", false, true, false, true, {kFinish}, {}},
                      Row{"toggle_recording_release_ignored", false, true, false, false, {}, {}},
                      Row{"ptt_idle_press_starts", true, false, false, true, {kStart}, {}},
                      Row{"ptt_idle_release_ignored", true, false, false, false, {}, {}},
                      Row{"ptt_recording_release_finishes", true, true, false, false, {kFinish}, {}},
                      Row{"ptt_recording_press_ignored", true, true, false, true, {}, {}},
                      Row{"toggle_paused_press_resumes", false, true, true, true, {}, {"pause_visit(false)"}},
                      Row{"toggle_paused_release_ignored", false, true, true, false, {}, {}},
                      Row{"ptt_paused_press_resumes", true, true, true, true, {}, {"pause_visit(false)"}},
                      Row{"ptt_paused_release_ignored", true, true, true, false, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShortcutHandler, PausedVisitInPushToTalkResumesThenReleaseFinishes) {
  set_push_to_talk(true);
  recording->recording = true;
  recording->paused = true;
  press("ctrl+space");
  // `taken()` also empties the log, so a later check would see new calls only.
  EXPECT_EQ(windows->taken(), std::vector<std::string>{"pause_visit(false)"});
  // The fake only records `pause_visit` and does not act on it, so the test has to flip the flag
  // itself. The release then meets a running recording and finishes it within the same key hold.
  recording->paused = false;  // the visit resumed
  release("ctrl+space");
  EXPECT_EQ(transcribe_calls->calls(), std::vector<Call>{kFinish});
}

TEST_F(ShortcutHandler, OtherBindingToggleUsesItsFlag) {
  qh::log::ScopedCapture capture;
  press("alt+t");
  // The map has no entry before the first press. Switching off later stores false and keeps the
  // entry.
  EXPECT_EQ(toggles->snapshot(), (std::map<std::string, bool>{{"test", true}}));
  EXPECT_TRUE(capture.sink().contains("Shortcut ID 'test': Started - alt+KeyT (App: com.quillharbor.test)"));
  release("alt+t");  // ignored in toggle mode
  EXPECT_EQ(toggles->snapshot(), (std::map<std::string, bool>{{"test", true}}));
  press("alt+t");
  EXPECT_EQ(toggles->snapshot(), (std::map<std::string, bool>{{"test", false}}));
  EXPECT_TRUE(capture.sink().contains("Shortcut ID 'test': Stopped - alt+KeyT (App: com.quillharbor.test)"));

  // A finished recording sets every flag off, so the next press starts again.
  press("alt+t");
  // The press of "alt+t" just above turned the flag on. With a recording running, "ctrl+space"
  // finishes it, and that must turn the flag of the other binding off.
  recording->recording = true;
  press("ctrl+space");
  EXPECT_EQ(toggles->snapshot(), (std::map<std::string, bool>{{"test", false}}));
  // An earlier "Started" line is still in the capture and would satisfy the check below even if
  // this press did nothing.
  capture.sink().clear();
  press("alt+t");
  EXPECT_TRUE(capture.sink().contains("Shortcut ID 'test': Started"));
  EXPECT_EQ(toggles->snapshot(), (std::map<std::string, bool>{{"test", true}}));
}

TEST_F(ShortcutHandler, OtherBindingPushToTalkStartsAndStops) {
  set_push_to_talk(true);
  qh::log::ScopedCapture capture;
  press("alt+t");
  release("alt+t");
  EXPECT_TRUE(capture.sink().contains("Shortcut ID 'test': Started - alt+KeyT"));
  EXPECT_TRUE(capture.sink().contains("Shortcut ID 'test': Stopped - alt+KeyT"));
  // With push-to-talk the press and the release say everything, so no flag is ever created.
  EXPECT_TRUE(toggles->snapshot().empty());
}

TEST_F(ShortcutHandler, StartThatRefusesLeavesTheToggleOff) {
  // The transcribe binding never uses the toggle map; a refused start of it changes nothing.
  transcribe_calls->reset();  // the action refuses: nobody is signed in
  press("ctrl+space");
  EXPECT_EQ(transcribe_calls->calls(), std::vector<Call>{kStart});
  EXPECT_TRUE(toggles->snapshot().empty());
}

TEST_F(ShortcutHandler, BindingWithoutActionWarnsOnEveryEvent) {
  qh::log::ScopedCapture capture;
  press("alt+u");
  // Toggle mode ignores releases, yet this one warns too: the missing action is noticed before the
  // mode is considered.
  release("alt+u");
  EXPECT_TRUE(capture.sink().contains(
      "Warning: No action defined in ACTION_MAP for shortcut ID 'by_hand'. Shortcut: 'alt+KeyU', State: Pressed"));
  EXPECT_TRUE(capture.sink().contains(
      "Warning: No action defined in ACTION_MAP for shortcut ID 'by_hand'. Shortcut: 'alt+KeyU', State: Released"));
}

TEST_F(ShortcutHandler, EventOfAnotherShortcutIsIgnored) {
  qh::log::ScopedCapture capture;
  // Called directly, with a handler set up for "ctrl+space" receiving "ctrl+k". It has to return
  // before it logs or starts anything, which is why both captures must be empty.
  shortcut::handle_shortcut_event(sim.app(), "transcribe", *platform::parse_shortcut("ctrl+space"),
                                  *platform::parse_shortcut("ctrl+k"), platform::ShortcutState::Pressed);
  EXPECT_TRUE(transcribe_calls->calls().empty());
  EXPECT_TRUE(capture.sink().records().empty());
}

TEST_F(ShortcutHandler, PressesRunOnTheMainThreadAndReleasesOffIt) {
  struct Probe final : settings::RecordingStatus {
    AppHandle app;
    // Mutable because the status methods are const. It needs no lock: the press is drained before
    // the release is sent, and the release thread is joined before the list is read.
    mutable std::vector<bool> on_main;
    bool is_recording() const override {
      on_main.push_back(app.on_main_thread());
      // Reports no recording, so the press takes the path that starts one and the release has
      // nothing to finish.
      return false;
    }
    bool is_paused() const override { return false; }
    std::optional<std::string> active_binding_id() const override { return std::nullopt; }
  };
  // A fresh application whose recording status records where it was asked.
  SimApp other;
  auto probe = std::make_shared<Probe>();
  probe->app = other.app();
  other.app().manage<settings::RecordingStatus>(probe);
  other.app().manage<platform::KeyValueStores>(
      std::make_shared<platform::FileKeyValueStores>(other.app().app_data_dir()));
  auto service = std::make_shared<platform::sim::SimGlobalShortcutService>(
      [shell = &other.shell()](std::function<void()> fn) { shell->post_to_main(std::move(fn)); });
  other.app().manage<platform::GlobalShortcutService>(service);
  shortcut::init_shortcuts(other.app());
  auto ctrl_space = *platform::parse_shortcut("ctrl+space");
  ASSERT_TRUE(service->press(ctrl_space));
  ASSERT_TRUE(other.shell().drain());
  ASSERT_TRUE(service->release(ctrl_space));
  service->join_release_threads();
  // The list is compared in full, so each event must ask exactly once: the press on the main
  // thread, the release away from it.
  EXPECT_EQ(probe->on_main, (std::vector<bool>{true, false}));
  service->unregister_all();
  // The application holds the probe and the probe holds a handle to the application; clearing the
  // handle breaks that loop before both go out of scope.
  probe->app = AppHandle();
  transcribe_calls->reset();
}

}  // namespace
}  // namespace qh::test
