// The main road on a real X desktop: the bound shortcut is pressed through the X server (the
// program's X11 shortcut service holds the grab), the simulated microphone speaks a phrase, the
// real Silero model closes the window, a recognizer double answers its words, the formatter runs,
// and the program's paste pipeline pastes through the GTK clipboard and an XTest Control+V into
// the focused GTK entry of another program; the entry, read back through AT-SPI, holds the
// formatted sentence and the outcome is the verified one.
#include <gtest/gtest.h>

#include <cmath>

#include "actions.hpp"
#include "audio/audio_test_support.hpp"
#include "core/base64url.hpp"
#include "dictation/cloud_route.hpp"
#include "dictation_fixture.hpp"
#include "doubles/dictation_double.hpp"
#include "doubles/https_double.hpp"
#include "doubles/test_pki.hpp"
#include "insertion/desktop_session.hpp"
#include "managers/audio.hpp"
#include "managers/cloud_dictation_api.hpp"
#include "managers/last_scribe_cache.hpp"
#include "platform/audio.hpp"
#include "platform/file_key_value_store.hpp"
#include "platform/sim/sim_audio.hpp"
#include "settings.hpp"
#include "shortcut.hpp"
#include "wiring/app_adapters.hpp"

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
    auto indicators = std::make_shared<CompanionWindowsLog>();
    app.manage<CompanionWindows>(indicators);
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
    ASSERT_TRUE(eventually(
        [&] {
          if (audio->is_recording()) return true;
          (void)d.x.run("xdotool key ctrl+space");
          return eventually([&] { return audio->is_recording(); }, 5s);
        },
        90s));
    ASSERT_TRUE(eventually([&] { return words->windows > 0; }, 90s));
    (void)d.x.run("xdotool key ctrl+space");
    ASSERT_TRUE(eventually([&] { return !session.current_operation(); }, 90s))
        << testing::PrintToString(indicators->calls.all());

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

// A cloud clip dictated into a multi-line GTK text view of another program with a selection: the
// context read through AT-SPI at the start sends the cloud service the selection (its first 4,000
// characters) and the text before it (its last 240 characters).
TEST(DictationDesktop, ACloudClipSendsTheSelectionAndTheTextBeforeTheCaret) {
  // 300 characters of one letter before the selection (two bytes each: the cuts count characters),
  // 4,100 selected, a tail after it.
  std::string before;
  for (int i = 0; i < 300; ++i) before += i < 60 ? "\u00e0" : "\u00e9";
  std::string selected(4100, 's');
  for (std::size_t i = 0; i < selected.size(); i += 50) selected[i] = '\n';
  selected[0] = 'S';
  const std::string text = before + selected + "\ntail";

  doubles::TestCa ca;
  doubles::HttpsDouble server(ca);
  doubles::DictationDouble dictation(server, ca);
  dictation.set_dictate_answer("Blood pressure is normal.");
  AccessibleDesktopSession d;
  ASSERT_TRUE(d.ready()) << capture("cat " + (d.home / "a11y.log").string());
  const auto letter = d.open_window("Letter - Doe, Jane", {"Subject", "+Letter"},
                                    {"QH_TEXT_VIEW_TEXT=" + text, "QH_TEXT_VIEW_SELECT=300,4400"});
  ASSERT_NE(letter, 0u);
  with_program([&](const AppHandle& app, UserSession& session) {
    app.manage<platform::KeyValueStores>(std::make_shared<platform::FileKeyValueStores>(app.app_data_dir()));
    auto s = settings::read_settings(app);
    s.audio_feedback = false;
    settings::write_settings(app, s);
    app.manage<CompanionWindows>(std::make_shared<CompanionWindowsLog>());
    clipboard::register_insertion_services(app);
    cloud_dictation::CloudEndpoints endpoints;
    endpoints.web_app_origin = server.origin();
    endpoints.dictate_url = dictation.dictate_url();
    endpoints.ca_file = ca.ca_file();
    app.manage(std::make_shared<cloud_dictation::CloudEndpoints>(endpoints));
    auto cloud = std::make_shared<cloud_dictation::CloudDictationManager>();
    app.manage(cloud);
    cloud_dictation::register_cloud_route(app);
    auto route = app.state<dictation::CloudDictationRoute>();
    ASSERT_TRUE(route);
    {
      auto ticket = session.begin_auth_transition();
      ASSERT_TRUE(ticket.has_value());
      ASSERT_TRUE(session.set_user(*ticket, "nurse-9").has_value());
      session.set_auth_token("id-token-of-nurse-9");
    }

    // The text view has the focus in the front window, as the user left it.
    auto& desktop = *app.state<platform::AccessibleDesktop>();
    std::shared_ptr<platform::UiElement> field;
    ASSERT_TRUE(eventually(
        [&] {
          desktop.bring_to_foreground(letter, [] { return true; });
          field = desktop.focused_element();
          return field && field->control_kind() == platform::ControlKind::Document;
        },
        90s));

    auto operation = session.begin_recording_operation(false);
    ASSERT_TRUE(operation);
    ASSERT_TRUE(route->start(app, "transcribe", true, "id-token-of-nurse-9").has_value());
    EXPECT_TRUE(cloud->has_selected_text_context());
    std::vector<float> speech(16000, 0.0f);
    for (std::size_t i = 0; i < speech.size(); ++i) speech[i] = 0.2f * std::sin(0.05f * static_cast<float>(i));
    ASSERT_TRUE(cloud->push_audio(speech));
    ASSERT_TRUE(session.begin_operation_stop(*operation));
    EXPECT_TRUE(route->finish(app, "transcribe", *operation, app.state<UserSession>()));

    const auto uploads = dictation.calls("/v1/dictate");
    ASSERT_EQ(uploads.size(), 1u);
    const auto& headers = uploads[0].headers;
    EXPECT_EQ(headers.at("x-dictate-app"), "qh_entry_window");
    EXPECT_EQ(headers.at("x-dictate-field-kind"), "textarea");
    ASSERT_TRUE(headers.contains("x-dictate-selected-text"));
    ASSERT_TRUE(headers.contains("x-dictate-before-cursor"));
    EXPECT_EQ(base64url::decode(headers.at("x-dictate-selected-text")), selected.substr(0, 4000));
    std::string last_240;
    for (int i = 0; i < 240; ++i) last_240 += "\u00e9";
    EXPECT_EQ(base64url::decode(headers.at("x-dictate-before-cursor")), last_240);
  });
}

}  // namespace
}  // namespace qh::test
