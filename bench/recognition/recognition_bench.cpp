// Local recognition speed.
//
// The Whisper engine beside whisper.cpp's own command-line program, both as whole programs (our
// engine's runner beside whisper-cli itself): the same model, the same spoken audio, the same
// language given to both (so neither runs language detection), the same thread count and the same
// decoding parameters (beam of three, best of one when the temperature falls back, no-speech
// threshold 0.2, non-speech tokens suppressed), checked to give the same text. An in-process pair
// would make the identical library call on both sides and measure only noise.
// The model has the real dimensions of the smallest catalog model, with random weights shaped to
// write a fixed twenty-word text (a bounded decode); the smoke run uses the tiny test model.
//
// Beside a processor load (a busy thread on every processor the engine may use) the engine with its
// own thread count against the engine on one processor, i.e. one thread (goal: never slower): a
// pass takes only the processors that are free of other work, so its threads never wait at every
// step for threads that do not get to run.
//
// Six speech windows recognised in one pass against one pass per window.
//
// Also the vocabulary-biased beam search against the greedy decode per second of audio.
//
// Run: build/release/bench/recognition/recognition_bench   (the "ratio" counter is engine / whisper-cli)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "audio_toolkit/unicode.hpp"
#include "core/thread.hpp"
#include "engines/whisper/backend.hpp"
#include "managers/medical_beam_search.hpp"
#include "recognition/scripted_decoder.hpp"
#include "recognition_assets.hpp"
#include "support/bench_support.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kGoal = 1.05;
constexpr double kBusyGoal = 1.0;

// The engine sizes its pool itself; whisper-cli is given the same count (the engine takes fewer
// threads only when processors are busy with other work).
int thread_count() { return static_cast<int>(qh::engine_thread_count()); }

struct WhisperAssets {
  qh::test::TempDir dir;
  std::filesystem::path wav = dir.path() / "speech.wav";
  std::vector<float> samples;
  std::filesystem::path tiny = dir.path() / "ggml-tiny-bench.bin";
  std::filesystem::path small = dir.path() / "ggml-small-bench.bin";
  std::string error;

  WhisperAssets() {
    if (auto r = qh::test::speak_to_wav("The patient takes hydrochlorothiazide daily for hypertension.", wav); !r) {
      error = "cannot speak the sample: " + r.error();
      return;
    }
    auto read = qh::test::read_wav_16k_mono(wav);
    if (!read) {
      error = read.error();
      return;
    }
    samples = std::move(*read);
    if (auto r = qh::test::make_whisper_model(tiny); !r) error = "cannot make the tiny model: " + r.error();
  }

  // The real-size model is made on first use only (half a gigabyte).
  const std::filesystem::path& model(const std::string& name) {
    if (name == "small" && !std::filesystem::exists(small)) {
      if (auto r = qh::test::run_tool_script("make_whisper_model.py", {small.string(), "--small", "--script", "20"});
          !r) {
        error = "cannot make the small model: " + r.error();
      }
    }
    return name == "small" ? small : tiny;
  }

  static WhisperAssets& get() {
    static WhisperAssets assets;
    return assets;
  }
};

std::string trimmed(const std::string& text) { return std::string(qh::audio_toolkit::unicode::trim_white_space(text)); }

// ---- whole programs ----

constexpr const char* kLanguage = "en";

std::vector<std::string> cli_arguments(const std::filesystem::path& model, const std::filesystem::path& wav) {
  return {QH_WHISPER_CLI, "-m",      model.string(), "-f", wav.string(), "-t",  std::to_string(thread_count()),
          "-bs",          "3",       "-bo",          "1",  "-nth",       "0.2", "-sns",
          "-l",           kLanguage, "-np"};
}

struct ProcessRun {
  double seconds = -1;
  std::string out;
};

ProcessRun run_program(const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ProcessRun run;
  pid_t pid = 0;
  const auto start = Clock::now();
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned == 0) {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) run.out.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    const bool exited = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (exited) run.seconds = qh::bench::seconds_since(start);
  }
  ::close(pipe_fds[0]);
  return run;
}

// whisper-cli prints one "[t0 --> t1]  text" line per segment.
std::string cli_text(const std::string& out) {
  std::istringstream lines(out);
  std::string line, text;
  while (std::getline(lines, line)) {
    if (const auto at = line.find("]  "); line.starts_with("[") && at != std::string::npos) text += line.substr(at + 3);
  }
  return trimmed(text);
}

// ---- the pairs ----

// Runs `figure` and `anchor` alternately (each returns its seconds and its text) and reports the
// medians; stops with an error when a side fails or the texts differ.
void run_pairs(benchmark::State& state, double goal, const std::string& anchor_name,
               const std::function<std::optional<std::pair<double, std::string>>()>& figure,
               const std::function<std::optional<std::pair<double, std::string>>()>& anchor) {
  qh::bench::Pair pair;
  bool first = true;
  std::string text;
  for (auto _ : state) {
    auto a = first ? figure() : anchor();
    auto b = first ? anchor() : figure();
    if (!a || !b) {
      state.SkipWithError("a transcription failed");
      return;
    }
    auto& ours = first ? *a : *b;
    auto& theirs = first ? *b : *a;
    if (ours.second != theirs.second) {
      state.SkipWithError(
          ("the texts differ: engine \"" + ours.second + "\", " + anchor_name + " \"" + theirs.second + "\"").c_str());
      return;
    }
    pair.figure.push_back(ours.first);
    pair.anchor.push_back(theirs.first);
    state.SetIterationTime(ours.first);
    text = ours.second;
    first = !first;
  }
  qh::bench::report(state, pair, goal, "Whisper engine", anchor_name);
  state.counters["threads"] = thread_count();
  state.counters["words"] = static_cast<double>(std::count(text.begin(), text.end(), ' ') + (text.empty() ? 0 : 1));
}

void BM_WhisperEngineVersusCli(benchmark::State& state, const std::string& model_name) {
  auto& assets = WhisperAssets::get();
  const auto model = assets.model(model_name);
  if (!assets.error.empty()) {
    state.SkipWithError(assets.error.c_str());
    return;
  }
  using Outcome = std::optional<std::pair<double, std::string>>;
  run_pairs(
      state, kGoal, "whisper-cli",
      [&]() -> Outcome {
        auto run = run_program({QH_ENGINE_RUNNER, model.string(), assets.wav.string(), kLanguage});
        if (run.seconds < 0) return std::nullopt;
        return std::pair{run.seconds, trimmed(run.out)};
      },
      [&]() -> Outcome {
        auto run = run_program(cli_arguments(model, assets.wav));
        if (run.seconds < 0) return std::nullopt;
        return std::pair{run.seconds, cli_text(run.out)};
      });
}

// Registered at start: the real-size model, or the tiny one in smoke mode. A whole-program pair on
// the tiny model would measure mostly the two programs' start-up (loading the engine's libraries
// against a bare decoder), not recognition, so it is not judged.
const bool registered = [] {
  for (const char* model : {"tiny", "small"}) {
    const bool small = std::string(model) == "small";
    if (small == qh::bench::smoke()) continue;
    benchmark::RegisterBenchmark(
        (std::string("BM_WhisperEngineVersusCli/Process/") + model).c_str(),
        [model = std::string(model)](benchmark::State& state) { BM_WhisperEngineVersusCli(state, model); })
        ->UseManualTime()
        ->Iterations(qh::bench::reps(small ? 5 : 15))
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

// A busy thread on each of the processors this process may use, for as long as it lives.
class ProcessorLoad {
 public:
  ProcessorLoad() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus_.push_back(cpu);
      }
    }
    for (std::size_t i = 0; i < cpus_.size(); ++i) {
      threads_.emplace_back([this] {
        volatile std::uint64_t n = 0;
        while (!stop_.load(std::memory_order_relaxed)) n = n + 1;
      });
    }
  }
  ~ProcessorLoad() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  ProcessorLoad(const ProcessorLoad&) = delete;
  ProcessorLoad& operator=(const ProcessorLoad&) = delete;
  // The processors the load runs on (those this process may use).
  const std::vector<int>& cpus() const { return cpus_; }

 private:
  std::vector<int> cpus_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The engine with its own thread count beside the load, against the engine held to one of the same
// processors (its pool then has one thread), alternately.
void BM_WhisperEngineBusyVersusOneThread(benchmark::State& state) {
  auto& assets = WhisperAssets::get();
  const auto model = assets.model("tiny");
  if (!assets.error.empty()) {
    state.SkipWithError(assets.error.c_str());
    return;
  }
  ProcessorLoad load;
  if (load.cpus().empty()) {
    state.SkipWithError("the processors this process may use are unknown");
    return;
  }
  using Outcome = std::optional<std::pair<double, std::string>>;
  const std::vector<std::string> engine = {QH_ENGINE_RUNNER, model.string(), assets.wav.string(), kLanguage};
  std::vector<std::string> one_cpu = {"/usr/bin/taskset", "-c", std::to_string(load.cpus().front())};
  one_cpu.insert(one_cpu.end(), engine.begin(), engine.end());
  run_pairs(
      state, kBusyGoal, "one thread, busy processors",
      [&]() -> Outcome {
        auto run = run_program(engine);
        if (run.seconds < 0) return std::nullopt;
        return std::pair{run.seconds, trimmed(run.out)};
      },
      [&]() -> Outcome {
        auto run = run_program(one_cpu);
        if (run.seconds < 0) return std::nullopt;
        return std::pair{run.seconds, trimmed(run.out)};
      });
  state.counters["loaded_cpus"] = static_cast<double>(load.cpus().size());
}
BENCHMARK(BM_WhisperEngineBusyVersusOneThread)
    ->UseManualTime()
    ->Iterations(qh::bench::reps(7))
    ->Unit(benchmark::kMillisecond);

// ---- speech windows together ----

// The windows a dictation closes at its pauses (3.75 s each) while one is being recognised: six of
// them in one pass of the engine (one encoder run over the joined audio) against six passes, one
// window each, on the same loaded model. Goal: the pass costs at most half the six.
constexpr double kTogetherGoal = 0.5;
constexpr std::size_t kWindows = 6;
constexpr std::size_t kWindowSamples = 60'000;

void BM_WhisperWindowsTogetherVersusOneByOne(benchmark::State& state, const std::string& model_name) {
  auto& assets = WhisperAssets::get();
  const auto model = assets.model(model_name);
  if (!assets.error.empty()) {
    state.SkipWithError(assets.error.c_str());
    return;
  }
  qh::whisper::WhisperBackend engine;
  if (auto loaded = engine.load_model(model); !loaded) {
    state.SkipWithError(loaded.error().c_str());
    return;
  }
  std::vector<std::vector<float>> windows(kWindows);
  for (auto& window : windows) {
    window.assign(assets.samples.begin(), assets.samples.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                       kWindowSamples, assets.samples.size())));
    window.resize(kWindowSamples, 0.0f);
  }
  qh::whisper::WhisperDecodeOptions options;
  options.language = kLanguage;
  auto one_by_one = [&]() -> std::optional<double> {
    const auto start = Clock::now();
    for (const auto& window : windows) {
      if (!engine.transcribe(window, options)) return std::nullopt;
    }
    return qh::bench::seconds_since(start);
  };
  auto together = [&]() -> std::optional<double> {
    const auto start = Clock::now();
    auto texts = engine.transcribe_windows(windows, options);
    if (!texts || texts->size() != kWindows) return std::nullopt;
    return qh::bench::seconds_since(start);
  };
  qh::bench::Pair pair;
  bool first = true;
  for (auto _ : state) {
    auto a = first ? together() : one_by_one();
    auto b = first ? one_by_one() : together();
    if (!a || !b) {
      state.SkipWithError("a recognition failed");
      return;
    }
    pair.figure.push_back(first ? *a : *b);
    pair.anchor.push_back(first ? *b : *a);
    state.SetIterationTime(first ? *a : *b);
    first = !first;
  }
  qh::bench::report(state, pair, kTogetherGoal, "six windows in one pass", "one pass per window");
  state.counters["threads"] = thread_count();
}

const bool registered_together = [] {
  const char* model = qh::bench::smoke() ? "tiny" : "small";
  benchmark::RegisterBenchmark(
      (std::string("BM_WhisperWindowsTogetherVersusOneByOne/") + model).c_str(),
      [model = std::string(model)](benchmark::State& state) { BM_WhisperWindowsTogetherVersusOneByOne(state, model); })
      ->UseManualTime()
      ->Iterations(qh::bench::reps(5))
      ->Unit(benchmark::kMillisecond);
  return true;
}();

// ---- decoders ----

constexpr std::size_t kVocab = 1025;       // a real Parakeet vocabulary
constexpr double kFramesPerSecond = 12.5;  // 80 ms encoder frames
const qh::medical_parakeet::Vocabulary& vocabulary() {
  static const auto v = [] {
    qh::medical_parakeet::Vocabulary out;
    out.blank_id = static_cast<std::int32_t>(kVocab - 1);
    const char* letters = "abcdefghijklmnopqrstuvwxyz";
    for (std::size_t i = 0; i + 1 < kVocab; ++i) {
      std::string piece = i % 3 == 0 ? " " : "";
      piece += letters[i % 26];
      piece += letters[(i / 26) % 26];
      out.pieces.push_back(piece);
    }
    out.pieces.push_back("<blk>");
    return out;
  }();
  return v;
}

// Per frame: a winner and six runners-up within the candidate window; every third step a blank.
std::vector<float> scripted_scores(std::size_t frame, const std::vector<std::int32_t>& tokens) {
  std::vector<float> v(kVocab + 5, -20.0f);
  const std::size_t seed = frame * 7919 + tokens.size() * 104729;
  const bool blank = tokens.size() % 3 == 2;
  v[blank ? kVocab - 1 : seed % (kVocab - 1)] = 10.0f;
  for (std::size_t k = 1; k <= 6; ++k) v[(seed + k * 131) % (kVocab - 1)] = 10.0f - static_cast<float>(k);
  v[kVocab + (seed % 4 == 0 ? 0 : 1)] = 5.0f;
  return v;
}

void decoder_benchmark(benchmark::State& state, bool biased) {
  const double seconds = static_cast<double>(state.range(0));
  const auto frames = static_cast<std::size_t>(seconds * kFramesPerSecond);
  qh::test::ScriptedDecoder decoder(scripted_scores);
  decoder.record = false;
  const auto encoder = qh::test::ScriptedDecoder::frames(frames);
  const auto zero = qh::test::ScriptedDecoder::zero_state();
  const auto trie = qh::medical_parakeet::TermTrie::build({"hydrochlorothiazide", "atrial fibrillation", "metoprolol"});
  const auto baseline = qh::medical_parakeet::greedy_decode(decoder, vocabulary(), encoder, frames, zero);
  if (!baseline) {
    state.SkipWithError(baseline.error().c_str());
    return;
  }
  for (auto _ : state) {
    if (biased) {
      auto text = qh::medical_parakeet::biased_beam_search(decoder, vocabulary(), encoder, frames, trie, *baseline);
      benchmark::DoNotOptimize(text);
    } else {
      auto base = qh::medical_parakeet::greedy_decode(decoder, vocabulary(), encoder, frames, zero);
      benchmark::DoNotOptimize(base);
    }
  }
  // Time per second of audio.
  state.counters["audio_seconds"] = benchmark::Counter(seconds * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_GreedyDecodePerAudioSecond(benchmark::State& state) { decoder_benchmark(state, false); }
void BM_BiasedBeamSearchPerAudioSecond(benchmark::State& state) { decoder_benchmark(state, true); }
BENCHMARK(BM_GreedyDecodePerAudioSecond)->Arg(10)->Apply(qh::bench::once_in_smoke)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BiasedBeamSearchPerAudioSecond)->Arg(10)->Apply(qh::bench::once_in_smoke)->Unit(benchmark::kMillisecond);

}  // namespace
