// The main road on a real X desktop: the bound shortcut is pressed through the X server (the
// program's X11 shortcut service holds the grab), the simulated microphone speaks a phrase, the
// real Silero model closes the window, a recognizer double answers its words, the formatter runs,
// and the program's paste pipeline pastes through the GTK clipboard and an XTest Control+V into
// the focused GTK entry of another program; the entry, read back through AT-SPI, holds the
// formatted sentence and the outcome is the verified one.
#include <gtest/gtest.h>

#include "actions.hpp"
#include "app_adapters.hpp"
#include "audio/audio_test_support.hpp"
#include "dictation_fixture.hpp"
#include "insertion/desktop_session.hpp"
#include "managers/audio.hpp"
#include "managers/last_scribe_cache.hpp"
#include "platform/audio.hpp"
#include "platform/file_key_value_store.hpp"
#include "platform/sim/sim_audio.hpp"
#include "settings.hpp"
#include "shortcut.hpp"

namespace qh::test {
namespace {

namespace pa = platform::audio;

struct KnownWords final : dictation::ChunkRecognizer {
  std::atomic<int> windows{0};
  transcription::RecognitionOptions recognition_options() override { return {"scripted", "en", {}, false}; }
  Result<std::optional<std::string>> transcribe(std::vector<float>, const transcription::RecognitionOptions&,
                                                bool may_unload, const std::function<bool()>&) override {
    if (!may_unload) return std::optional<std::string>();  // previews are not scripted
    ++windows;
    return std::optional<std::string>("Blood pressure is normal full stop");
  }
};

TEST(DictationDesktop, TheBoundShortcutDictatesIntoAGtkEntry) {
  // The Silero model is found beside the executable, as the program finds it.
  const auto exe_dir = std::filesystem::canonical("/proc/self/exe").parent_path();
  std::filesystem::copy(std::filesystem::path(QH_BINARY_DIR) / "resources", exe_dir / "resources",
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::skip_existing);
  TempDir spoken;
  auto speech = audio::espeak_speech_16k(spoken.path(), "Blood pressure is normal");
  ASSERT_FALSE(speech.empty()) << "espeak-ng is needed";
  speech.insert(speech.end(), 16000 * 120, 0.0f);
  auto host = std::make_shared<pa::sim::SimHost>();
  auto mic = std::make_shared<pa::sim::SimDevice>("Spoken microphone", true, false);
  host->add_device(mic);
  host->set_default_input("Spoken microphone");
  pa::set_host(host);

  AccessibleDesktopSession d;
  ASSERT_TRUE(d.ready()) << capture("cat " + (d.home / "a11y.log").string());
  const auto chart = d.open_window("Chart - Doe, Jane");
  ASSERT_NE(chart, 0u);
  with_program([&](const AppHandle& app, UserSession& session) {
    // The dictation's part of start-up, over the desktop facilities.
    app.manage<platform::KeyValueStores>(std::make_shared<platform::FileKeyValueStores>(app.app_data_dir()));
    auto s = settings::read_settings(app);
    s.ai_scribe_enabled = false;
    s.audio_feedback = false;
    settings::write_settings(app, s);
    auto indicators = std::make_shared<RecordingIndicatorsLog>();
    app.manage<dictation::RecordingIndicators>(indicators);
    clipboard::register_insertion_services(app);
    auto audio = std::make_shared<managers::audio::AudioRecordingManager>(app);
    app.manage(audio);
    app.manage<settings::RecordingStatus>(std::make_shared<adapters::RecordingStatusView>(audio));
    app.manage(std::make_shared<managers::streaming::StreamingManager>(app));
    auto words = std::make_shared<KnownWords>();
    TempDir windows;
    ct::ChunkedManagerOptions options;
    options.temp_root = windows.path();
    auto chunked = ct::ChunkedTranscriptionManager::create(app, words, options);
    ASSERT_TRUE(chunked.has_value()) << chunked.error();
    app.manage(*chunked);
    app.manage<managers::audio::ChunkedAudioSink>(*chunked);
    app.manage(std::make_shared<LastScribeCache>());
    app.manage(std::make_shared<shortcut::ShortcutToggleStates>());
    ASSERT_TRUE(app.run_on_main([&] { shortcut::init_shortcuts(app); }, 60s).has_value());
    {
      auto ticket = session.begin_auth_transition();
      ASSERT_TRUE(ticket.has_value());
      ASSERT_TRUE(session.set_user(*ticket, "nurse-9").has_value());
    }

    auto& desktop = *app.state<platform::AccessibleDesktop>();
    auto field = focus_field(desktop, chart);
    ASSERT_TRUE(field);
    // The first answers of a freshly started accessibility bus can be slow: wait until the
    // paste-target worker captures the field, then leave the capture to the recording.
    auto worker = app.state<UiaWorker>();
    const auto probe = Uuid::new_v4();
    ASSERT_TRUE(eventually([&] { return worker->capture_paste_target(probe, true, false).has_value(); }, 90s));
    worker->release_target_for_operation(probe);
    mic->set_signal(pa::sim::SimSignal{16000, speech});
    // The first key press reaches the grab once the X server has it: press until a recording runs.
    ASSERT_TRUE(eventually([&] {
      if (audio->is_recording()) return true;
      (void)d.x.run("xdotool key ctrl+space");
      return eventually([&] { return audio->is_recording(); }, 5s);
    }, 90s));
    ASSERT_TRUE(eventually([&] { return words->windows > 0; }, 90s));
    (void)d.x.run("xdotool key ctrl+space");
    ASSERT_TRUE(eventually([&] { return !session.current_operation(); }, 90s)) << testing::PrintToString(indicators->calls.all());

    EXPECT_EQ(field_text(*field), "Blood pressure is normal.");
    const auto calls = indicators->calls.all();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "overlay:inserted"), calls.end()) << testing::PrintToString(calls);
    EXPECT_TRUE(std::filesystem::is_empty(windows.path()));

    audio->discard_recording();
    (*chunked)->set_shutting_down();
    (*chunked)->shutdown_queue();
  });
  pa::set_host(nullptr);
}

}  // namespace
}  // namespace qh::test
