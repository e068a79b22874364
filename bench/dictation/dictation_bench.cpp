// A local dictation on the simulated desktop: the microphone plays spoken phrases with pauses, the
// speech windows are transcribed by the Whisper engine while the "user" speaks, and the stop
// delivers the text into the focused entry of another program. Measured in paired rounds (each
// dictation is followed at once by its anchor, on the same engine) and reported as one row group
// (the Google Benchmark JSON that scripts/bench reads, and one summary line on stdout):
//   - stop -> text in the entry, beside one window's recognition (the dictation's last window
//     recognized again on its own) plus the pipeline's 50 ms (goal: at most that, ratio 1);
//   - the pipeline's own overhead: stop -> text in the entry, less the recognizer's time after the
//     stop (the last window, and any windows still waiting when the model did not keep up), less
//     the fixed wait of the paste before the keystroke (goal: at most 50 ms).
// Medians over the rounds. The run fails (exit status 1, its rows marked as failed in the report)
// when no text reached the entry, and reports a missed goal with exit status 2.
//
// Model: the real-size bench model (the dimensions of the smallest catalog model, random weights
// shaped to write a fixed twenty-word text), made on first use; QH_BENCH_WHISPER_MODEL names
// another ggml file. A 60 s dictation.
//
// Usage: dictation_bench [--smoke] [--benchmark_out=FILE] [--benchmark_out_format=json]
//   --smoke (or QH_BENCH_SMOKE=1): the tiny test model and one 10 s dictation, only to show that
//   the road still works; the goals are not judged.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>

#include "actions.hpp"
#include "clipboard.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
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
#include "ports/dictation_services.hpp"
#include "recognition_assets.hpp"
#include "settings.hpp"
#include "support/fake_page.hpp"
#include "support/temp_dir.hpp"
#include "windows_uia.hpp"
#include "wiring/dictation_setup.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace pa = qh::platform::audio;

constexpr double kOverheadGoalMs = 50.0;
// Rounds of a full run (each a minute of dictation and its anchor).
constexpr int kRounds = 3;
// The paste waits this long after writing the clipboard before it sends the keystroke.
constexpr double kPastePauseBeforeKeystrokeMs = 50.0;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int thread_count() { return static_cast<int>(qh::engine_thread_count()); }

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

struct Interval {
  Clock::time_point start;
  Clock::time_point end;
  bool window = true;  // false for a preview of the open window
};

// Times every recognition the engine runs.
class TimedRecognizer final : public qh::dictation::ChunkRecognizer {
 public:
  explicit TimedRecognizer(std::shared_ptr<qh::dictation::ChunkRecognizer> inner) : inner_(std::move(inner)) {}
  qh::transcription::RecognitionOptions recognition_options() override { return inner_->recognition_options(); }
  qh::Result<std::optional<std::string>> transcribe(std::vector<float> samples,
                                                    const qh::transcription::RecognitionOptions& options,
                                                    bool may_unload, const std::function<bool()>& wanted) override {
    std::vector<float> kept = may_unload ? samples : std::vector<float>{};
    const auto start = Clock::now();
    auto answer = inner_->transcribe(std::move(samples), options, may_unload, wanted);
    std::lock_guard lock(mutex_);
    runs_.push_back({start, Clock::now(), may_unload});
    if (may_unload) last_window_ = std::move(kept);
    return answer;
  }
  std::vector<Interval> runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  // The audio of the last window recognized.
  std::vector<float> last_window() {
    std::lock_guard lock(mutex_);
    return last_window_;
  }
  // One window's recognition on its own, timed (the engine is otherwise idle by then).
  std::optional<double> time_alone(std::vector<float> samples) {
    const auto start = Clock::now();
    auto answer = inner_->transcribe(std::move(samples), inner_->recognition_options(), true, [] { return true; });
    if (!answer) return std::nullopt;
    return ms(Clock::now() - start);
  }

 private:
  std::shared_ptr<qh::dictation::ChunkRecognizer> inner_;
  std::mutex mutex_;
  std::vector<Interval> runs_;
  std::vector<float> last_window_;
};

Clock::duration after(const Interval& run, Clock::time_point stop_at) {
  return run.end > stop_at ? run.end - std::max(run.start, stop_at) : Clock::duration::zero();
}

// The recognizer's time for the last window, counted from the stop (0 when every window was
// done before it).
Clock::duration last_window_after(const std::vector<Interval>& runs, Clock::time_point stop_at) {
  const Interval* last = nullptr;
  for (const auto& r : runs) {
    if (r.window && (!last || r.end > last->end)) last = &r;
  }
  return last ? after(*last, stop_at) : Clock::duration::zero();
}

// All the recognizer's time after the stop: the last window, and the windows and previews still
// waiting for it when the model did not keep up.
Clock::duration recognition_after(const std::vector<Interval>& runs, Clock::time_point stop_at) {
  Clock::duration total{};
  for (const auto& r : runs) total += after(r, stop_at);
  return total;
}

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

struct ClipboardText final : qh::TextClipboard {
  std::shared_ptr<qh::platform::Clipboard> clipboard;
  qh::Status write_text(const std::string& text) override { return clipboard->write_text(text); }
};

// `seconds` of speech: phrases with short pauses, padded or cut to exactly that length.
bool make_speech(const std::filesystem::path& dir, std::uint32_t seconds, std::vector<float>& out,
                 std::filesystem::path& wav) {
  const char* phrases[] = {"The patient reports mild chest pain since yesterday evening.",
                           "Blood pressure is one hundred and thirty over eighty five.",
                           "No shortness of breath, no fever, and no cough.",
                           "Continue the current medication and review in two weeks."};
  out.clear();
  int i = 0;
  while (out.size() < seconds * 16000u) {
    const auto part = dir / ("phrase" + std::to_string(i % 4) + ".wav");
    if (!std::filesystem::exists(part) && !qh::test::speak_to_wav(phrases[i % 4], part)) return false;
    auto samples = qh::test::read_wav_16k_mono(part);
    if (!samples) return false;
    out.insert(out.end(), samples->begin(), samples->end());
    out.insert(out.end(), 16000 * 6 / 10, 0.0f);  // a 600 ms pause
    ++i;
  }
  out.resize(seconds * 16000u);
  // The same audio as a 16-bit WAV file for whisper-cli.
  wav = dir / "dictation.wav";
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

struct Options {
  bool smoke = false;
  std::optional<std::filesystem::path> out;
};

Options parse_options(int argc, char** argv) {
  Options o;
  const char* env = std::getenv("QH_BENCH_SMOKE");
  o.smoke = env != nullptr && std::string_view(env) == "1";
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--smoke") o.smoke = true;
    if (a.starts_with("--benchmark_out=")) o.out = std::filesystem::path(a.substr(16));
  }
  return o;
}

struct Round {
  std::string error;  // empty when the round ran
  int windows = 0;
  bool pasted = false;
  double stop_to_text_ms = 0;
  double last_window_ms = 0;
  double recognition_after_stop_ms = 0;
  double overhead_ms = 0;
  double one_window_ms = 0;  // the last window recognized again on its own
};

// One dictation of `speech` into the entry, then its anchor on the same engine.
Round dictate(const std::filesystem::path& model, const std::vector<float>& speech, double seconds, int threads) {
  Round f;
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
  if (!worker) return Round{.error = "the paste-target worker did not start: " + worker.error()};
  app.manage<qh::UiaWorker>(*worker);
  qh::clipboard::register_insertion_services(app);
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
  played.insert(played.end(), 16000u * 600u, 0.0f);  // silence after the dictation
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
  if (!engine || !(*engine)->is_model_loaded()) return Round{.error = "the model did not load"};
  app.manage(*engine);
  auto timed = std::make_shared<TimedRecognizer>(qh::dictation::make_transcription_recognizer(app, *engine));
  auto audio = std::make_shared<qh::managers::audio::AudioRecordingManager>(app);
  app.manage(audio);
  app.manage(std::make_shared<qh::managers::streaming::StreamingManager>(app));
  auto chunked = qh::managers::chunked_transcription::ChunkedTranscriptionManager::create(app, timed);
  if (!chunked) return Round{.error = "the chunked transcription did not start"};
  app.manage(*chunked);
  app.manage<qh::managers::audio::ChunkedAudioSink>(*chunked);

  auto& action = *qh::actions::ACTION_MAP().at("transcribe");
  std::printf("dictating %.0f s of speech (%d threads) ...\n", seconds, threads);
  if (!action.start(app, "transcribe", "bench")) return Round{.error = "the dictation did not start"};
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto stop_at = Clock::now();
  action.stop(app, "transcribe", "bench");
  std::optional<Clock::time_point> text_at;
  while (Clock::now() - stop_at < 600s) {
    if (!text_at && !desktop->value_of(field).empty()) text_at = Clock::now();
    if (text_at || !session->current_operation()) break;
    std::this_thread::sleep_for(1ms);
  }
  while (session->current_operation() && Clock::now() - stop_at < 600s) std::this_thread::sleep_for(1ms);

  const auto runs = timed->runs();
  f.windows = static_cast<int>(std::count_if(runs.begin(), runs.end(), [](const Interval& r) { return r.window; }));
  f.pasted = text_at.has_value();
  if (f.pasted) {
    f.stop_to_text_ms = ms(*text_at - stop_at);
    f.last_window_ms = ms(last_window_after(runs, stop_at));
    f.recognition_after_stop_ms = ms(recognition_after(runs, stop_at));
    f.overhead_ms = f.stop_to_text_ms - f.recognition_after_stop_ms - kPastePauseBeforeKeystrokeMs;
    // The anchor, right after its dictation on the same engine and machine state.
    if (auto alone = timed->time_alone(timed->last_window())) {
      f.one_window_ms = *alone;
    } else {
      f.error = "the last window could not be recognized on its own";
    }
  } else {
    f.error = "no text reached the entry";
  }

  audio->discard_recording();
  (*chunked)->set_shutting_down();
  (*chunked)->cancel_session(std::nullopt);
  (*chunked)->shutdown_queue();
  (*engine)->begin_shutdown();
  sim.stop();
  app.clear_state();
  pa::set_host(nullptr);
  return f;
}

qh::json row(const std::string& name, const std::string& figure, double figure_ms, const std::string& anchor,
             double anchor_ms, double goal) {
  qh::json r;
  r["name"] = name;
  r["run_name"] = name;
  r["run_type"] = "iteration";
  r["iterations"] = 1;
  r["label"] = figure + " | " + anchor;
  r["figure_ms"] = figure_ms;
  r["anchor_ms"] = anchor_ms;
  r["ratio"] = anchor_ms > 0 ? figure_ms / anchor_ms : 0.0;
  r["goal"] = goal;
  return r;
}

qh::json failed_row(const std::string& name, const std::string& why) {
  qh::json r;
  r["name"] = name;
  r["run_name"] = name;
  r["run_type"] = "iteration";
  r["iterations"] = 0;
  r["error_occurred"] = true;
  r["error_message"] = why;
  return r;
}

constexpr const char* kStopRow = "BM_Dictation/StopToTextVersusOneWindow";
constexpr const char* kOverheadRow = "BM_Dictation/PipelineOverhead";

void write_report(const std::filesystem::path& out, const qh::json& rows) {
  qh::json report;
  report["context"] = {{"executable", "dictation_bench"}};
  report["benchmarks"] = rows;
  std::ofstream(out) << report.dump(2) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress lines as they come, also into a file
  qh::log::init_from_env();
  const double seconds = options.smoke ? 10 : 60;
  const int threads = thread_count();
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "FAILED: %s\n", why.c_str());
    if (options.out)
      write_report(*options.out, qh::json::array({failed_row(kStopRow, why), failed_row(kOverheadRow, why)}));
    return 1;
  };

  qh::test::TempDir dir;
  // The recording's window files go to a folder of this run only, out of reach of other programs
  // that tidy the shared temporary folder.
  const auto windows_dir = dir.path() / "tmp";
  std::filesystem::create_directories(windows_dir);
  ::setenv("TMPDIR", windows_dir.c_str(), 1);
  std::filesystem::path model = dir.path() / "ggml-bench.bin";
  if (const char* given = std::getenv("QH_BENCH_WHISPER_MODEL")) {
    model = given;
  } else {
    std::printf("making the %s Whisper model ...\n", options.smoke ? "tiny" : "real-size");
    auto made = options.smoke
                    ? qh::test::make_whisper_model(model)
                    : qh::test::run_tool_script("make_whisper_model.py", {model.string(), "--small", "--script", "20"});
    if (!made) return fail("could not build the Whisper model: " + made.error());
  }
  std::vector<float> speech;
  std::filesystem::path wav;
  if (!make_speech(dir.path(), static_cast<std::uint32_t>(seconds), speech, wav)) {
    return fail("could not make the spoken audio (espeak-ng and sox are needed)");
  }

  std::vector<double> stop_to_text, one_window, overhead;
  int windows = 0;
  for (int round = 0; round < (options.smoke ? 1 : kRounds); ++round) {
    const Round r = dictate(model, speech, seconds, threads);
    if (!r.error.empty()) return fail(r.error);
    stop_to_text.push_back(r.stop_to_text_ms);
    one_window.push_back(r.one_window_ms);
    overhead.push_back(r.overhead_ms);
    windows = r.windows;
    std::printf(
        "round %d: %d windows, stop to text %.1f ms, last window from stop %.1f ms, recognition after "
        "stop %.1f ms, one window alone %.1f ms\n",
        round + 1, r.windows, r.stop_to_text_ms, r.last_window_ms, r.recognition_after_stop_ms, r.one_window_ms);
  }
  const double stop_ms = median(stop_to_text);
  const double window_ms = median(one_window);
  const double overhead_ms = median(overhead);
  const double budget_ms = window_ms + kOverheadGoalMs;
  const double ratio = budget_ms > 0 ? stop_ms / budget_ms : 0.0;
  std::printf("windows transcribed:                %d\n", windows);
  std::printf("stop to text in the entry:          %10.1f ms (median)\n", stop_ms);
  std::printf("one window alone + 50 ms:           %10.1f ms (median)\n", budget_ms);
  std::printf("stop to text / one window + 50 ms:  %10.3f (goal: at most 1)\n", ratio);
  std::printf("pipeline overhead:                  %10.1f ms (goal: at most %.0f ms)\n", overhead_ms, kOverheadGoalMs);
  qh::ojson summary = {{"seconds", seconds},    {"threads", threads},         {"rounds", stop_to_text.size()},
                       {"windows", windows},    {"stop_to_text_ms", stop_ms}, {"one_window_ms", window_ms},
                       {"ratio", ratio},        {"overhead_ms", overhead_ms}, {"overhead_goal_ms", kOverheadGoalMs},
                       {"smoke", options.smoke}};
  std::printf("dictation_bench summary: %s\n", summary.dump().c_str());
  if (options.out) {
    write_report(
        *options.out,
        qh::json::array(
            {row(kStopRow, "stop to text in the entry", stop_ms, "one window alone + 50 ms", budget_ms, 1.0),
             row(kOverheadRow, "stop to text less recognition", overhead_ms, "50 ms budget", kOverheadGoalMs, 1.0)}));
  }
  if (!options.smoke && (overhead_ms > kOverheadGoalMs || ratio > 1.0)) return 2;
  return 0;
}
