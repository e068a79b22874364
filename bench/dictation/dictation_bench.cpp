// A 60-second local dictation on the simulated desktop: the microphone plays 60 s of spoken
// phrases with pauses, the speech windows are transcribed by the Whisper engine while the "user"
// speaks, and the stop delivers the text. Printed:
//   - stop to text inserted, beside the recognizer's own time for the last window
//     (goal: the pipeline adds at most 50 ms to that last window's inference);
//   - stop to text inserted, beside whisper-cli's time on the whole 60-second file with the same
//     model and thread count (goal: at most 0.1 of it).
// The model is the tiny Whisper model of the recognition tests (random weights, real format);
// QH_BENCH_WHISPER_MODEL names another ggml model file to use instead.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "actions.hpp"
#include "clipboard.hpp"
#include "dictation_services.hpp"
#include "managers/audio.hpp"
#include "managers/chunked_transcription.hpp"
#include "managers/last_scribe_cache.hpp"
#include "managers/streaming.hpp"
#include "managers/transcription.hpp"
#include "managers/user_session.hpp"
#include "platform/audio.hpp"
#include "platform/file_key_value_store.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "platform/sim/sim_desktop_input.hpp"
#include "recognition_assets.hpp"
#include "settings.hpp"
#include "support/fake_page.hpp"
#include "support/temp_dir.hpp"
#include "windows_uia.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace pa = qh::platform::audio;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int thread_count() { return static_cast<int>(std::min(4u, std::max(1u, std::thread::hardware_concurrency()))); }

// Times every window the engine transcribes.
class TimedRecognizer final : public qh::dictation::ChunkRecognizer {
 public:
  explicit TimedRecognizer(std::shared_ptr<qh::dictation::ChunkRecognizer> inner) : inner_(std::move(inner)) {}
  qh::transcription::RecognitionOptions recognition_options() override { return inner_->recognition_options(); }
  qh::Result<std::optional<std::string>> transcribe(std::vector<float> samples,
                                                    const qh::transcription::RecognitionOptions& options,
                                                    bool may_unload, const std::function<bool()>& wanted) override {
    const auto start = Clock::now();
    auto answer = inner_->transcribe(std::move(samples), options, may_unload, wanted);
    if (may_unload) {
      std::lock_guard lock(mutex_);
      last_window_ = Clock::now() - start;
      ++windows_;
    }
    return answer;
  }
  Clock::duration last_window() {
    std::lock_guard lock(mutex_);
    return last_window_;
  }
  int windows() {
    std::lock_guard lock(mutex_);
    return windows_;
  }

 private:
  std::shared_ptr<qh::dictation::ChunkRecognizer> inner_;
  std::mutex mutex_;
  Clock::duration last_window_{};
  int windows_ = 0;
};

class OneModel final : public qh::transcription::ModelCatalog {
 public:
  explicit OneModel(std::filesystem::path path) : path_(std::move(path)) {}
  std::optional<qh::transcription::ModelEntry> get_model_info(const std::string&) const override {
    return qh::transcription::ModelEntry{"bench", "Bench", true, qh::transcription::EngineType::Whisper};
  }
  qh::Result<std::filesystem::path> get_model_path(const std::string&) const override { return path_; }

 private:
  std::filesystem::path path_;
};

// The recording indicators show nothing here.
struct NoIndicators final : qh::dictation::RecordingIndicators {
  void set_tray_state(const qh::AppHandle&, qh::dictation::TrayIconState) override {}
  void build_tray_menu(const qh::AppHandle&, qh::dictation::TrayIconState, const std::optional<std::string>&) override {}
  qh::Status set_tray_title(const qh::AppHandle&, std::string_view) override { return {}; }
  void set_overlay_state(const qh::AppHandle&, std::string_view, const std::optional<std::string>&) override {}
  void show_copied_overlay(const qh::AppHandle&) override {}
  void hide_overlay(const qh::AppHandle&) override {}
  void companion_note_overlay_state(const qh::AppHandle&, std::string_view) override {}
  void refresh_companion(const qh::AppHandle&) override {}
  qh::Status report_recording_error(const qh::AppHandle&, const qh::OperationContext&, const std::string&) override {
    return {};
  }
  std::optional<qh::dictation::NotReady> check_recording_readiness(const qh::AppHandle&) override { return std::nullopt; }
  bool is_rehearsing(const qh::AppHandle&) override { return false; }
  void companion_begin_transcript(const qh::AppHandle&, const qh::OperationContext&) override {}
  void companion_push_transcript_segment(const qh::AppHandle&, const qh::OperationContext&, std::uint32_t,
                                         const std::string&, bool) override {}
  void companion_flag_preview_error(const qh::AppHandle&, const qh::OperationContext&) override {}
  void companion_set_backlog_paused(const qh::AppHandle&, const qh::OperationContext&, bool) override {}
  void companion_finish_transcript(const qh::AppHandle&, const qh::OperationContext&, const std::string&) override {}
  void emit_recording_timer(const qh::AppHandle&, const qh::ojson&) override {}
};

struct ClipboardText final : qh::TextClipboard {
  std::shared_ptr<qh::platform::Clipboard> clipboard;
  qh::Status write_text(const std::string& text) override { return clipboard->write_text(text); }
};

// 60 s of speech: phrases with short pauses, then padded or cut to exactly 60 s.
bool make_speech(const std::filesystem::path& dir, std::vector<float>& out, std::filesystem::path& wav) {
  const char* phrases[] = {"The patient reports mild chest pain since yesterday evening.",
                           "Blood pressure is one hundred and thirty over eighty five.",
                           "No shortness of breath, no fever, and no cough.",
                           "Continue the current medication and review in two weeks."};
  out.clear();
  int i = 0;
  while (out.size() < 60u * 16000u) {
    const auto part = dir / ("phrase" + std::to_string(i % 4) + ".wav");
    if (!std::filesystem::exists(part) && !qh::test::speak_to_wav(phrases[i % 4], part)) return false;
    auto samples = qh::test::read_wav_16k_mono(part);
    if (!samples) return false;
    out.insert(out.end(), samples->begin(), samples->end());
    out.insert(out.end(), 16000 * 6 / 10, 0.0f);  // a 600 ms pause
    ++i;
  }
  out.resize(60u * 16000u);
  // The same audio as a 16-bit WAV file for whisper-cli.
  wav = dir / "dictation60.wav";
  std::ofstream f(wav, std::ios::binary);
  auto put32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto put16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const std::uint32_t bytes = static_cast<std::uint32_t>(out.size() * 2);
  f.write("RIFF", 4);
  put32(36 + bytes);
  f.write("WAVEfmt ", 8);
  put32(16);
  put16(1);
  put16(1);
  put32(16000);
  put32(32000);
  put16(2);
  put16(16);
  f.write("data", 4);
  put32(bytes);
  for (float s : out) put16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(s, -1.0f, 1.0f) * 32767)));
  return static_cast<bool>(f);
}

}  // namespace

int main() {
  qh::test::TempDir dir;
  std::filesystem::path model = dir.path() / "ggml-bench.bin";
  if (const char* given = std::getenv("QH_BENCH_WHISPER_MODEL")) {
    model = given;
  } else if (!qh::test::make_whisper_model(model)) {
    std::fprintf(stderr, "could not build the tiny Whisper model\n");
    return 1;
  }
  std::vector<float> speech;
  std::filesystem::path wav;
  if (!make_speech(dir.path(), speech, wav)) {
    std::fprintf(stderr, "could not make the spoken audio (espeak-ng and sox are needed)\n");
    return 1;
  }

  // The application on the simulated shell and desktop.
  qh::test::SimApp sim;
  const auto& app = sim.app();
  auto stores = std::make_shared<qh::platform::FileKeyValueStores>(app.app_data_dir());
  app.manage<qh::platform::KeyValueStores>(stores);
  // The program's paste pipeline into a focused field of the scripted desktop.
  auto keyboard = std::make_shared<qh::platform::sim::SimKeyboard>();
  auto clipboard = std::make_shared<qh::platform::sim::SimClipboard>();
  auto desktop = std::make_shared<qh::platform::sim::SimDesktop>(clipboard);
  keyboard->set_sink(desktop);
  desktop->add_process(4242, "/usr/bin/chart-editor");
  const auto chart = desktop->add_window({.pid = 4242, .title = "Chart"});
  const auto field = desktop->add_element(desktop->root_element(chart), {.name = std::string("Plan")});
  desktop->focus(field);
  app.manage<qh::platform::KeyboardSimulator>(keyboard);
  app.manage<qh::platform::Clipboard>(clipboard);
  app.manage<qh::platform::AccessibleDesktop>(desktop);
  auto clip = std::make_shared<ClipboardText>();
  clip->clipboard = clipboard;
  app.manage<qh::TextClipboard>(clip);
  auto worker = qh::UiaWorker::spawn(desktop);
  if (!worker) {
    std::fprintf(stderr, "the paste-target worker did not start: %s\n", worker.error().c_str());
    return 1;
  }
  app.manage<qh::UiaWorker>(*worker);
  qh::clipboard::register_insertion_services(app);
  app.manage<qh::dictation::RecordingIndicators>(std::make_shared<NoIndicators>());
  auto session = std::make_shared<qh::UserSession>(std::make_shared<qh::clipboard::PasteShortcut>(app));
  app.manage(session);
  (void)session->set_user(*session->begin_auth_transition(), "bench-user");
  auto s = qh::settings::read_settings(app);
  s.ai_scribe_enabled = false;
  s.audio_feedback = false;
  s.selected_model = "bench";
  qh::settings::write_settings(app, s);

  auto host = std::make_shared<pa::sim::SimHost>();
  pa::set_host(host);
  auto mic = std::make_shared<pa::sim::SimDevice>("Bench microphone", true, false);
  host->add_device(mic);
  host->set_default_input("Bench microphone");
  std::vector<float> played = speech;
  played.insert(played.end(), 16000u * 120u, 0.0f);  // silence after the dictation
  mic->set_signal(pa::sim::SimSignal{16000, played});

  qh::transcription::Services services;
  services.catalog = std::make_shared<OneModel>(model);
  services.read_settings = [] {
    qh::transcription::TranscriptionSettings t;
    t.selected_model = "bench";
    t.selected_language = "en";
    return t;
  };
  auto engine = qh::transcription::TranscriptionManager::create(app, services);
  if (!engine || !(*engine)->is_model_loaded()) {
    std::fprintf(stderr, "the model did not load\n");
    return 1;
  }
  app.manage(*engine);
  auto timed = std::make_shared<TimedRecognizer>(qh::dictation::make_transcription_recognizer(app, *engine));
  auto audio = std::make_shared<qh::managers::audio::AudioRecordingManager>(app);
  app.manage(audio);
  app.manage(std::make_shared<qh::managers::streaming::StreamingManager>(app));
  auto chunked = qh::managers::chunked_transcription::ChunkedTranscriptionManager::create(app, timed);
  if (!chunked) return 1;
  app.manage(*chunked);
  app.manage<qh::managers::audio::ChunkedAudioSink>(*chunked);

  auto& action = *qh::actions::ACTION_MAP().at("transcribe");
  std::printf("dictating 60 s of speech (this takes a minute) ...\n");
  if (!action.start(app, "transcribe", "bench")) {
    std::fprintf(stderr, "the dictation did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(60s);
  const auto stop_at = Clock::now();
  action.stop(app, "transcribe", "bench");
  while (session->current_operation() && Clock::now() - stop_at < 300s) std::this_thread::sleep_for(1ms);
  const auto inserted = Clock::now() - stop_at;
  const bool pasted = !desktop->value_of(field).empty();

  const std::string command = std::string(QH_WHISPER_CLI) + " -m '" + model.string() + "' -f '" + wav.string() +
                              "' -t " + std::to_string(thread_count()) + " -bs 3 -nth 0.2 -sns -l en -np >/dev/null 2>&1";
  const auto cli_at = Clock::now();
  const int cli_rc = std::system(command.c_str());
  const auto cli = Clock::now() - cli_at;

  const double stop_ms = ms(inserted);
  const double last_ms = ms(timed->last_window());
  std::printf("windows transcribed while speaking: %d, text pasted: %s\n", timed->windows(), pasted ? "yes" : "no");
  std::printf("stop to text inserted:           %10.1f ms\n", stop_ms);
  std::printf("recognizer, last window:         %10.1f ms\n", last_ms);
  std::printf("pipeline added to last window:   %10.1f ms (goal: at most 50 ms)\n", stop_ms - last_ms);
  std::printf("ratio stop-to-inserted / last:   %10.3f\n", last_ms > 0 ? stop_ms / last_ms : 0.0);
  std::printf("whisper-cli, whole 60 s file:    %10.1f ms (%d threads%s)\n", ms(cli), thread_count(),
              cli_rc == 0 ? "" : ", failed");
  std::printf("ratio stop-to-inserted / cli:    %10.3f (goal: at most 0.1)\n", stop_ms / ms(cli));

  audio->discard_recording();
  (*chunked)->set_shutting_down();
  (*chunked)->cancel_session(std::nullopt);
  (*chunked)->shutdown_queue();
  (*engine)->begin_shutdown();
  sim.stop();
  app.clear_state();
  pa::set_host(nullptr);
  return 0;
}
