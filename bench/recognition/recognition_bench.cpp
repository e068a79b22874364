// Local recognition speed:
// - the Whisper engine against whisper.cpp's own command-line program on the same tiny model,
//   the same spoken audio and the same thread count (each run loads the model and transcribes);
// - the vocabulary-biased beam search against the greedy decode, per second of audio, on a
//   scripted decoder of a realistic vocabulary size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "engines/whisper/backend.hpp"
#include "managers/medical_beam_search.hpp"
#include "recognition/scripted_decoder.hpp"
#include "recognition_assets.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct WhisperAssets {
  qh::test::TempDir dir;
  std::filesystem::path model = dir.path() / "ggml-tiny-bench.bin";
  std::filesystem::path wav = dir.path() / "speech.wav";
  std::vector<float> samples;
  bool ok = false;

  WhisperAssets() {
    ok = qh::test::make_whisper_model(model) &&
         qh::test::speak_to_wav("The patient takes hydrochlorothiazide daily for hypertension.", wav);
    if (ok) {
      auto read = qh::test::read_wav_16k_mono(wav);
      ok = read.has_value();
      if (ok) samples = std::move(*read);
    }
  }
  static WhisperAssets& get() {
    static WhisperAssets assets;
    return assets;
  }
};

int thread_count() { return static_cast<int>(std::min(4u, std::max(1u, std::thread::hardware_concurrency()))); }

double run_engine(const WhisperAssets& a) {
  const auto start = Clock::now();
  qh::whisper::WhisperBackend backend;
  if (!backend.load_model(a.model)) return -1;
  auto result = backend.transcribe(a.samples, qh::whisper::WhisperDecodeOptions{.language = "en"});
  if (!result) return -1;
  benchmark::DoNotOptimize(result->text);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double run_cli(const WhisperAssets& a) {
  // The engine's settings: beam size 3, no-speech threshold 0.2, non-speech tokens suppressed.
  const std::string command = std::string(QH_WHISPER_CLI) + " -m '" + a.model.string() + "' -f '" + a.wav.string() +
                              "' -t " + std::to_string(thread_count()) +
                              " -bs 3 -nth 0.2 -sns -l en -np >/dev/null 2>&1";
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_WhisperEngineVersusCli(benchmark::State& state) {
  auto& assets = WhisperAssets::get();
  if (!assets.ok) {
    state.SkipWithError("could not build the tiny model or the speech sample");
    return;
  }
  double engine_total = 0;
  double cli_total = 0;
  for (auto _ : state) {
    const double engine = run_engine(assets);
    const double cli = run_cli(assets);
    if (engine < 0 || cli < 0) {
      state.SkipWithError("a transcription failed");
      return;
    }
    engine_total += engine;
    cli_total += cli;
    state.SetIterationTime(engine);
  }
  state.counters["engine_s"] = engine_total / static_cast<double>(state.iterations());
  state.counters["whisper_cli_s"] = cli_total / static_cast<double>(state.iterations());
  state.counters["engine_over_cli"] = engine_total / cli_total;
  state.counters["threads"] = thread_count();
}
BENCHMARK(BM_WhisperEngineVersusCli)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- decoders ----

constexpr std::size_t kVocab = 1025;              // a real Parakeet vocabulary
constexpr double kFramesPerSecond = 12.5;         // 80 ms encoder frames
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
BENCHMARK(BM_GreedyDecodePerAudioSecond)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BiasedBeamSearchPerAudioSecond)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
