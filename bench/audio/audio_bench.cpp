// Cost per second of audio of the capture path's heavy steps: speech detection (Silero through our
// detector, with and without the smoother) beside a bare ONNX Runtime loop over the same frames,
// and the fixed-block resampler from common device rates to 16 kHz.
//
// Run: build/release/bench/audio/audio_bench  (the "audio_s" counter is seconds of audio per second).

#include <benchmark/benchmark.h>
#include <onnxruntime_c_api.h>

#include <array>
#include <cmath>
#include <numbers>
#include <random>

#include "audio_toolkit/audio/resampler.hpp"
#include "audio_toolkit/audio/visualizer.hpp"
#include "audio_toolkit/vad.hpp"

namespace {

namespace vad = qh::audio_toolkit::vad;
using qh::audio_toolkit::audio::SpectrumMeter;
using qh::audio_toolkit::audio::StreamResampler;

const char* kModel = QH_BINARY_DIR "/resources/models/silero_vad_v4.onnx";
constexpr std::size_t kFramesPerSecond = 16000 / 480;  // 33 whole frames

// One second of a voiced-like signal (a gliding harmonic tone with noise) at `rate`.
std::vector<float> test_signal(std::uint32_t rate) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> s(rate);
  double phase = 0.0;
  for (std::uint32_t i = 0; i < rate; ++i) {
    const double f0 = 120.0 + 60.0 * std::sin(2.0 * std::numbers::pi * 2.0 * i / rate);
    phase += 2.0 * std::numbers::pi * f0 / rate;
    s[i] = static_cast<float>(0.3 * std::sin(phase) + 0.15 * std::sin(2 * phase) + 0.08 * std::sin(3 * phase)) + noise(rng);
  }
  return s;
}

void report(benchmark::State& state, double seconds_per_iteration) {
  state.counters["audio_s"] =
      benchmark::Counter(seconds_per_iteration * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SileroVad(benchmark::State& state) {
  auto detector = vad::SileroVad::create(kModel, 16000);
  if (!detector) {
    state.SkipWithError(detector.error().c_str());
    return;
  }
  (*detector)->set_threshold(0.3f);
  const auto audio = test_signal(16000);
  for (auto _ : state) {
    for (std::size_t f = 0; f < kFramesPerSecond; ++f) {
      benchmark::DoNotOptimize((*detector)->is_speech(std::span<const float>(audio).subspan(f * 480, 480)));
    }
  }
  report(state, kFramesPerSecond * 0.03);
}
BENCHMARK(BM_SileroVad)->Unit(benchmark::kMillisecond);

void BM_SmoothedSileroVad(benchmark::State& state) {
  auto silero = vad::SileroVad::create(kModel, 16000);
  if (!silero) {
    state.SkipWithError(silero.error().c_str());
    return;
  }
  (*silero)->set_threshold(0.3f);
  vad::VadSmoother detector(std::move(*silero), 15, 15, 2);
  const auto audio = test_signal(16000);
  for (auto _ : state) {
    for (std::size_t f = 0; f < kFramesPerSecond; ++f) {
      benchmark::DoNotOptimize(detector.process_frame(std::span<const float>(audio).subspan(f * 480, 480)));
    }
  }
  report(state, kFramesPerSecond * 0.03);
}
BENCHMARK(BM_SmoothedSileroVad)->Unit(benchmark::kMillisecond);

// The same frames through ONNX Runtime directly: one session, tensors over fixed buffers.
void BM_BareOnnxRuntimeSilero(benchmark::State& state) {
  const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  auto check = [&](OrtStatus* s) {
    if (s == nullptr) return true;
    state.SkipWithError(api->GetErrorMessage(s));
    api->ReleaseStatus(s);
    return false;
  };
  OrtEnv* env = nullptr;
  OrtSessionOptions* options = nullptr;
  OrtSession* session = nullptr;
  OrtMemoryInfo* memory = nullptr;
  if (!check(api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "bench", &env)) || !check(api->CreateSessionOptions(&options)) ||
      !check(api->SetIntraOpNumThreads(options, 1)) || !check(api->SetInterOpNumThreads(options, 1)) ||
      !check(api->SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL)) ||
      !check(api->CreateSession(env, kModel, options, &session)) ||
      !check(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory))) {
    return;
  }
  const auto audio = test_signal(16000);
  std::array<float, 480> input{};
  std::int64_t rate = 16000;
  std::array<float, 128> h{}, c{};
  std::array<std::int64_t, 2> input_shape{1, 480};
  std::array<std::int64_t, 3> state_shape{2, 1, 64};
  std::array<OrtValue*, 4> inputs{};
  api->CreateTensorWithDataAsOrtValue(memory, input.data(), sizeof(input), input_shape.data(), 2,
                                      ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[0]);
  api->CreateTensorWithDataAsOrtValue(memory, &rate, sizeof(rate), nullptr, 0, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64,
                                      &inputs[1]);
  api->CreateTensorWithDataAsOrtValue(memory, h.data(), sizeof(h), state_shape.data(), 3,
                                      ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[2]);
  api->CreateTensorWithDataAsOrtValue(memory, c.data(), sizeof(c), state_shape.data(), 3,
                                      ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[3]);
  const char* input_names[] = {"input", "sr", "h", "c"};
  const char* output_names[] = {"output", "hn", "cn"};
  for (auto _ : state) {
    for (std::size_t f = 0; f < kFramesPerSecond; ++f) {
      std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(f * 480), 480, input.begin());
      std::array<OrtValue*, 3> outputs{};
      if (!check(api->Run(session, nullptr, input_names, inputs.data(), 4, output_names, 3, outputs.data()))) return;
      float* p = nullptr;
      float* hn = nullptr;
      float* cn = nullptr;
      api->GetTensorMutableData(outputs[0], reinterpret_cast<void**>(&p));
      api->GetTensorMutableData(outputs[1], reinterpret_cast<void**>(&hn));
      api->GetTensorMutableData(outputs[2], reinterpret_cast<void**>(&cn));
      benchmark::DoNotOptimize(*p);
      std::copy_n(hn, 128, h.begin());
      std::copy_n(cn, 128, c.begin());
      for (auto* v : outputs) api->ReleaseValue(v);
    }
  }
  report(state, kFramesPerSecond * 0.03);
  for (auto* v : inputs) api->ReleaseValue(v);
  api->ReleaseMemoryInfo(memory);
  api->ReleaseSession(session);
  api->ReleaseSessionOptions(options);
  api->ReleaseEnv(env);
}
BENCHMARK(BM_BareOnnxRuntimeSilero)->Unit(benchmark::kMillisecond);

// One second of device audio pushed in 10 ms blocks, as a capture callback delivers it.
void BM_Resampler(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto audio = test_signal(rate);
  auto resampler = StreamResampler::create(rate, 16000, std::chrono::milliseconds(30));
  std::size_t frames = 0;
  const std::size_t block = rate / 100;
  for (auto _ : state) {
    for (std::size_t off = 0; off + block <= audio.size(); off += block) {
      resampler->push(std::span<const float>(audio).subspan(off, block), [&](std::span<const float>) { ++frames; });
    }
  }
  benchmark::DoNotOptimize(frames);
  report(state, 1.0);
}
BENCHMARK(BM_Resampler)->Arg(48000)->Arg(44100)->Arg(16000)->Unit(benchmark::kMicrosecond);

void BM_SpectrumMeter(benchmark::State& state) {
  const auto audio = test_signal(48000);
  auto meter = SpectrumMeter::standard(48000);
  for (auto _ : state) {
    for (std::size_t off = 0; off + 480 <= audio.size(); off += 480) {
      benchmark::DoNotOptimize(meter.feed(std::span<const float>(audio).subspan(off, 480)));
    }
  }
  report(state, 1.0);
}
BENCHMARK(BM_SpectrumMeter)->Unit(benchmark::kMicrosecond);

}  // namespace
