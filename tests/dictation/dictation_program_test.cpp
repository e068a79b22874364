// The real program, started headless with its own start-up and data directory: a page signs in
// and sets up a local dictation through the page bridge, the bound shortcut is pressed on the
// program's shortcut service, the simulated microphone speaks a phrase, the real Silero model
// closes the window, a recognizer double answers its words, the formatter runs, and the program's
// own paste pipeline puts the text into the focused field of the simulated desktop.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "app/running_app.hpp"
#include "audio/audio_test_support.hpp"
#include "managers/chunked_transcription.hpp"
#include "managers/local_scribes.hpp"
#include "managers/offline_password.hpp"
#include "platform/accessibility.hpp"
#include "platform/audio.hpp"
#include "platform/clipboard.hpp"
#include "platform/global_shortcut.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "platform/sim/sim_global_shortcut.hpp"
#include "ports/dictation_services.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace qh::test {
namespace {

using namespace std::chrono_literals;
namespace pa = platform::audio;

constexpr const char* kSpoken = "Blood pressure is normal";
constexpr const char* kRecognized = "Blood pressure is normal full stop";
constexpr const char* kFormatted = "Blood pressure is normal.";

struct KnownWords final : dictation::ChunkRecognizer {
  std::atomic<int> windows{0};
  transcription::RecognitionOptions recognition_options() override { return {"scripted", "en", {}, false}; }
  Result<std::optional<std::string>> transcribe(std::vector<float>, const transcription::RecognitionOptions&,
                                                bool may_unload, const std::function<bool()>&) override {
    if (!may_unload) return std::optional<std::string>();  // previews are not scripted
    ++windows;
    return std::optional<std::string>(kRecognized);
  }
};

class DictationProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program finds its resources (the Silero model, the cues) beside its executable.
    const auto exe_dir = std::filesystem::canonical("/proc/self/exe").parent_path();
    std::filesystem::copy(std::filesystem::path(QH_BINARY_DIR) / "resources", exe_dir / "resources",
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::skip_existing);
    speech = audio::espeak_speech_16k(dir.path(), kSpoken);
    ASSERT_FALSE(speech.empty()) << "espeak-ng is needed";
    speech.insert(speech.end(), 16000 * 120, 0.0f);
    host = std::make_shared<pa::sim::SimHost>();
    mic = std::make_shared<pa::sim::SimDevice>("Spoken microphone", true, false);
    host->add_device(mic);
    host->set_default_input("Spoken microphone");
    pa::set_host(host);

    app = std::make_unique<RunningApp>([this](const AppHandle& a) {
      a.manage<dictation::ChunkRecognizer>(words);
      // The local model is downloaded (its file is there), so a recording is ready to start.
      std::filesystem::create_directories(a.app_data_dir() / "models");
      std::ofstream(a.app_data_dir() / "models" / "ggml-small.bin") << "placeholder";
    });
    ASSERT_TRUE(app->running());
    page = app->page();
    ASSERT_TRUE(page->connected()) << page->connect_error();
    ASSERT_TRUE(page->invoke("set_current_user", {{"userId", "nurse-9"}, {"authToken", app->token_for("nurse-9")}}).ok);
    // A local dictation pasted as it is: no AI scribe, and privacy mode keeps it off the cloud.
    for (const char* command : {"change_ai_scribe_enabled_setting", "change_audio_feedback_setting"}) {
      auto done = page->invoke(command, {{"enabled", false}});
      ASSERT_TRUE(done.ok) << command << ": " << done.value.dump();
    }
    auto privacy = page->invoke("change_privacy_mode_enabled_setting", {{"enabled", true}});
    ASSERT_TRUE(privacy.ok) << privacy.value.dump();

    // The user works in the chart, not in this program's window.
    ASSERT_TRUE(app->app().window("main")->hide().has_value());
    desktop = std::dynamic_pointer_cast<platform::sim::SimDesktop>(app->app().state<platform::AccessibleDesktop>());
    ASSERT_NE(desktop, nullptr);
    shortcuts = std::dynamic_pointer_cast<platform::sim::SimGlobalShortcutService>(
        app->app().state<platform::GlobalShortcutService>());
    ASSERT_NE(shortcuts, nullptr);
    desktop->add_process(4242, "/usr/bin/chart-editor");
    chart = desktop->add_window({.pid = 4242, .title = "Chart - Doe, Jane"});
  }

  void TearDown() override {
    page.reset();
    if (app) app->stop();
    app.reset();
    pa::set_host(nullptr);
  }

  // Presses the bound shortcut, lets the phrase be spoken and closed as a window, presses again.
  void dictate() {
    mic->set_signal(pa::sim::SimSignal{16000, speech});
    const auto shortcut = *platform::parse_shortcut("ctrl+space");
    ASSERT_TRUE(shortcuts->press(shortcut));
    ASSERT_TRUE(page->wait_for_event("chunked-session-started", 1, 20s));
    ASSERT_TRUE(wait_until([&] { return words->windows > 0; }, 60s));
    ASSERT_TRUE(shortcuts->press(shortcut));
    ASSERT_TRUE(wait_until([&] { return !app->app().state<UserSession>()->current_operation(); }, 60s));
  }

  std::vector<std::string> overlay_states() const {
    std::vector<std::string> out;
    for (const auto& e : page->events("overlay-state-changed")) out.push_back(e["state"].get<std::string>());
    return out;
  }
  // Events reach the page after the operation completed: waits until the overlay showed `state`.
  bool overlay_showed(const std::string& state) const {
    return wait_until(
        [&] {
          const auto states = overlay_states();
          return std::find(states.begin(), states.end(), state) != states.end();
        },
        20s);
  }

  std::optional<std::string> clipboard_text() const {
    return app->app().state<platform::Clipboard>()->read_text().value_or(std::nullopt);
  }

  TempDir dir;
  std::vector<float> speech;
  std::shared_ptr<pa::sim::SimHost> host;
  std::shared_ptr<pa::sim::SimDevice> mic;
  std::shared_ptr<KnownWords> words = std::make_shared<KnownWords>();
  std::unique_ptr<RunningApp> app;
  std::unique_ptr<BridgeClient> page;
  std::shared_ptr<platform::sim::SimDesktop> desktop;
  std::shared_ptr<platform::sim::SimGlobalShortcutService> shortcuts;
  platform::WindowId chart = 0;
};

TEST_F(DictationProgram, TheShortcutDictatesIntoTheFocusedField) {
  const auto field = desktop->add_element(desktop->root_element(chart), {.name = std::string("Plan")});
  desktop->focus(field);
  ASSERT_NO_FATAL_FAILURE(dictate());

  EXPECT_EQ(words->windows, 1);
  EXPECT_EQ(desktop->value_of(field), kFormatted);
  EXPECT_TRUE(overlay_showed("inserted")) << testing::PrintToString(overlay_states());
  // The text is kept as the last note, so the tray can copy it again.
  auto last = page->invoke("copy_last_scribe");
  ASSERT_TRUE(last.ok) << last.value.dump();
  EXPECT_EQ(last.value, kFormatted);
  // No window file of the finished session is left behind.
  auto chunked = app->app().state<managers::chunked_transcription::ChunkedTranscriptionManager>();
  ASSERT_NE(chunked, nullptr);
  EXPECT_FALSE(chunked->session_view().has_value());
}

TEST_F(DictationProgram, WithoutAnEditableFieldTheTextWaitsOnTheClipboardAndTheUserIsTold) {
  // The chart window is in front, but nothing in it that takes text has the focus.
  const auto label = desktop->add_element(
      desktop->root_element(chart),
      {.kind = platform::ControlKind::Text, .name = std::string("Allergies"), .focusable = false, .has_value = false});
  desktop->focus(label);
  ASSERT_NO_FATAL_FAILURE(dictate());

  EXPECT_EQ(clipboard_text(), kFormatted);
  EXPECT_TRUE(desktop->pasted_into().empty());
  EXPECT_TRUE(overlay_showed("copied")) << testing::PrintToString(overlay_states());
  const auto states = overlay_states();
  EXPECT_EQ(std::find(states.begin(), states.end(), "inserted"), states.end());
  auto snapshot = page->invoke("get_companion_snapshot");
  ASSERT_TRUE(snapshot.ok) << snapshot.value.dump();
  const auto notice = snapshot.value.value("outputError", json()).dump();
  EXPECT_NE(notice.find("insert it with your usual shortcut"), std::string::npos) << snapshot.value.dump();
}

// The system ends the program (SIGTERM, as at the end of the desktop session) while the user is
// still dictating: the capture stops, what was said is kept as a recovery note, and the program
// ends by itself.
TEST_F(DictationProgram, TerminationDuringADictationKeepsWhatWasSaidAndEnds) {
  // No Secret Service here: the recovery note's key goes to the private key file.
  ASSERT_TRUE(page->invoke("change_notes_key_file_enabled_setting", {{"enabled", true}}).ok);
  mic->set_signal(pa::sim::SimSignal{16000, speech});
  ASSERT_TRUE(shortcuts->press(*platform::parse_shortcut("ctrl+space")));
  ASSERT_TRUE(page->wait_for_event("chunked-session-started", 1, 20s));
  ASSERT_TRUE(wait_until([&] { return words->windows > 0; }, 60s));

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(app->wait_for_exit(60s)) << "the program did not end after SIGTERM";
  EXPECT_EQ(app->exit_code(), 0);
  EXPECT_TRUE(page->wait_for_event("recording-recovery-saved", 1, 10s));

  auto notes = LocalScribesManager::create(app->data_dir(), std::make_shared<OfflinePasswordManager>());
  ASSERT_TRUE(notes) << notes.error();
  auto saved = (*notes)->get_all("nurse-9");
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(saved->size(), 1u);
  const auto& note = saved->front();
  EXPECT_TRUE(note.title.starts_with("Incomplete transcript \u2014 ")) << note.title;
  EXPECT_TRUE(note.content.starts_with(managers::chunked_transcription::kIncompleteHeader)) << note.content;
  EXPECT_NE(note.content.find("Blood pressure is normal"), std::string::npos) << note.content;
  EXPECT_NE(note.content.find(managers::chunked_transcription::kInterruptedParagraph), std::string::npos)
      << note.content;
  // Nothing was typed into the chart meanwhile.
  EXPECT_TRUE(desktop->pasted_into().empty());
}

}  // namespace
}  // namespace qh::test
