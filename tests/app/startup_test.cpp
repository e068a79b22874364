// Start-up on the simulated shell: what is registered and in which order, what stops it, what it
// only logs, and the main window it leaves behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <typeindex>

#include "core/log.hpp"
#include "lib.hpp"
#include "managers/audio.hpp"
#include "managers/chunked_transcription.hpp"
#include "managers/cloud_dictation.hpp"
#include "managers/last_scribe_cache.hpp"
#include "managers/local_scribes.hpp"
#include "managers/offline_password.hpp"
#include "managers/streaming.hpp"
#include "managers/transcription.hpp"
#include "managers/user_session.hpp"
#include "managers/uzu_sidecar.hpp"
#include "platform/sim/sim_shell.hpp"
#include "ports/companion_windows.hpp"
#include "shortcut.hpp"
#include "support/fake_page.hpp"
#include "wiring/event_loop.hpp"
#include "wiring/settings_adapters.hpp"

namespace qh {
namespace {

// Prepares a simulated shell with its window and facilities but leaves setup_app to the tests,
// because several of them change settings or files before start-up.
class StartUpOnSim : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUILLHARBOR_AUDIO", "sim", 1);
    ASSERT_TRUE(sim.shell().create_window({.label = "main", .url = "index.html", .title = "Quillharbor"}).has_value());
    register_facilities(sim.app(), platform::Backend::Headless);
  }
  // Position of each type in the registration order (-1 when not registered).
  template <class T>
  int position() const {
    // Copied into a local first, since the iterator found below must belong to the same list as
    // its begin and end.
    auto order = sim.app().registration_order();
    auto it = std::ranges::find(order, std::type_index(typeid(T)));
    return it == order.end() ? -1 : static_cast<int>(it - order.begin());
  }

  // Writes the setting through the normal update path; it must be called before setup_app, which
  // reads it to decide about the window.
  void start_hidden() {
    ASSERT_TRUE(settings::update_settings(sim.app(), [](settings::AppSettings& s) -> Result<void> {
                  s.start_hidden = true;
                  return {};
                }).has_value());
  }

  platform::sim::SimWindow& main_window() { return dynamic_cast<platform::sim::SimWindow&>(*sim.app().window("main")); }

  test::SimApp sim;
};

// Compares neighbours in the list, which is enough to prove the whole order. Other types may be
// registered in between.
TEST_F(StartUpOnSim, RegistersTheSharedObjectsInTheirOrder) {
  ASSERT_TRUE(setup_app(sim.app(), platform::Backend::Headless).has_value());
  const std::vector<int> positions = {
      position<shortcut::ShortcutToggleStates>(),
      position<managers::audio::AudioRecordingManager>(),
      position<transcription::TranscriptionManager>(),
      position<managers::streaming::StreamingManager>(),
      position<managers::chunked_transcription::ChunkedTranscriptionManager>(),
      position<cloud_dictation::CloudDictationManager>(),
      position<LocalScribesManager>(),
      position<UserSession>(),
      position<OfflinePasswordManager>(),
      position<uzu_sidecar::UzuSidecarManager>(),
      position<LastScribeCache>(),
  };
  for (std::size_t i = 0; i < positions.size(); ++i) {
    // Checked on its own because a missing type has position -1 and would otherwise pass as coming
    // before its successor.
    EXPECT_GE(positions[i], 0) << i;
    if (i > 0) {
      EXPECT_LT(positions[i - 1], positions[i]) << i;
    }
  }
}

// Makes one manager fail at a time and expects start-up to return its error with the registry
// unchanged.
TEST_F(StartUpOnSim, AManagerThatCannotBeCreatedStopsStartUpBeforeAnythingIsRegistered) {
  struct Case {
    const char* manager;
    const char* text;
  };
  for (const Case& c : {Case{"recording", "Failed to initialize recording manager: no device"},
                        Case{"transcription", "Failed to initialize transcription manager: no device"},
                        Case{"local scribes", "Failed to initialize local scribes manager: no device"},
                        Case{"streaming", "Failed to initialize streaming manager: no device"}}) {
    // Each case gets its own application, so nothing left from one failed start-up can affect the
    // next.
    test::SimApp app;
    register_facilities(app.app(), platform::Backend::Headless);
    // Counted after the facilities are in, because these are registered before setup_app and must
    // survive its failure.
    const auto before = app.app().registration_order().size();
    SetupOptions options;
    // Answers with an error text only for the manager under test; an empty answer lets the others
    // be created. The text ends up behind the manager's own prefix, as in "Failed to initialize
    // recording manager: no device".
    options.fail_manager = [&](std::string_view m) -> std::optional<std::string> {
      return m == c.manager ? std::optional<std::string>("no device") : std::nullopt;
    };
    auto done = setup_app(app.app(), platform::Backend::Headless, options);
    ASSERT_FALSE(done.has_value()) << c.manager;
    EXPECT_EQ(done.error(), c.text);
    EXPECT_EQ(app.app().registration_order().size(), before) << c.manager;
    EXPECT_EQ(app.app().state<managers::audio::AudioRecordingManager>(), nullptr);
    EXPECT_EQ(app.app().state<UserSession>(), nullptr);
  }
}

// A required interface left without its adapter stops start-up, naming it, instead of being skipped.
TEST_F(StartUpOnSim, ARequiredAdapterLeftOutStopsStartUpWithItsName) {
  // `names` is the part of the error that identifies the gap: the interface, then its adapter and
  // the step that should have registered it.
  struct Case {
    const char* step;
    const char* names;
  };
  for (const Case& c :
       {Case{"overlay adapters", "CompanionWindows (overlay::CompanionWindowsAdapter, step overlay adapters)"},
        Case{"text insertion", "dictation::TextInsertion (clipboard::PipelineTextInsertion, step text insertion)"}}) {
    test::SimApp app;
    register_facilities(app.app(), platform::Backend::Headless);
    SetupOptions options;
    // Skips just the step under test; the other steps still run, so the error comes from the check
    // for required interfaces.
    options.leave_out_step = [&](std::string_view step) { return step == c.step; };
    auto done = setup_app(app.app(), platform::Backend::Headless, options);
    ASSERT_FALSE(done.has_value()) << c.step;
    EXPECT_TRUE(done.error().starts_with("start-up left required interfaces without their adapter: ")) << done.error();
    // Searched for and not compared as a whole, because a step may provide several interfaces and
    // the message can name more than one.
    EXPECT_NE(done.error().find(c.names), std::string::npos) << done.error();
  }
  // The counterpart: with no step left out the same start-up succeeds, so the failures above come
  // from the omission.
  test::SimApp whole;
  register_facilities(whole.app(), platform::Backend::Headless);
  EXPECT_TRUE(setup_app(whole.app(), platform::Backend::Headless).has_value());
}

TEST_F(StartUpOnSim, StartHiddenLeavesTheMainWindowHiddenOtherwiseItIsShownAndFocused) {
  start_hidden();
  // Shown first, so the hidden state checked below is the work of start-up and not how the window
  // was created.
  ASSERT_TRUE(main_window().show().has_value());
  ASSERT_TRUE(setup_app(sim.app(), platform::Backend::Headless).has_value());
  EXPECT_FALSE(main_window().visible());

  test::SimApp shown;
  // The opposite starting point: this window is created hidden, so start-up itself has to show it.
  ASSERT_TRUE(shown.shell().create_window({.label = "main", .url = "index.html", .visible = false}).has_value());
  register_facilities(shown.app(), platform::Backend::Headless);
  ASSERT_TRUE(setup_app(shown.app(), platform::Backend::Headless).has_value());
  auto& window = dynamic_cast<platform::sim::SimWindow&>(*shown.app().window("main"));
  EXPECT_TRUE(window.visible());
  EXPECT_TRUE(window.focused());
}

TEST_F(StartUpOnSim, ASecondLaunchShowsAndFocusesTheHiddenMainWindow) {
  start_hidden();
  ASSERT_TRUE(setup_app(sim.app(), platform::Backend::Headless).has_value());
  // Installs the callbacks that react to a second launch; without them launch_again would reach no
  // handler.
  event_loop::install(sim.app());
  // Makes sure the window starts out hidden, otherwise the checks after the second launch would
  // prove nothing.
  ASSERT_FALSE(main_window().visible());
  sim.shell().launch_again({"quillharbor", "--resume-setup"}, "/");
  // Waits until the loop has dealt with the launch before the window is checked.
  ASSERT_TRUE(sim.shell().drain());
  EXPECT_TRUE(main_window().visible());
  EXPECT_TRUE(main_window().focused());
  // The second launch's arguments have no effect: the window is only brought forward.
  EXPECT_EQ(sim.shell().events_named("navigate-to-section").size(), 0u);
}

TEST_F(StartUpOnSim, ALeftoverTemporaryFolderThatCannotBeRemovedLogsOneLineAndStartUpGoesOn) {
  // The per-user temporary folder that start-up cleans, laid out by hand before setup_app runs.
  const auto tmp = sim.app().app_data_dir() / "users" / "u1" / "tmp";
  std::filesystem::create_directories(tmp);
  // A link pointing out of the folder. The clean-up must refuse it and report it, not follow it to
  // a file elsewhere.
  std::filesystem::create_symlink("/etc/hostname", tmp / "planted");
  // Opened just before start-up, so the captured records are those of setup_app.
  log::ScopedCapture capture;
  ASSERT_TRUE(setup_app(sim.app(), platform::Backend::Headless).has_value());
  // Counts matching lines, since the failure must be reported exactly once: neither swallowed nor
  // repeated.
  int lines = 0;
  for (const auto& r : capture.sink().records()) {
    if (r.message.starts_with("Failed to clean temporary files on startup: ")) {
      ++lines;
      EXPECT_EQ(r.level, log::Level::err);
      EXPECT_NE(r.message.find("Refusing to follow symlink: " + (tmp / "planted").string()), std::string::npos);
    }
  }
  EXPECT_EQ(lines, 1);
  EXPECT_TRUE(std::filesystem::exists("/etc/hostname"));
  // The cache is the last of the objects in the order test above, so finding it shows that
  // start-up went on past the failed clean-up.
  EXPECT_NE(sim.app().state<LastScribeCache>(), nullptr);
}

}  // namespace
}  // namespace qh
