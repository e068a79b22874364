// Cost of the capture path's heavy steps per second of audio: resampling the device's stream to
// 16 kHz frames and speech detection (Silero through our detector and smoother), together, beside
// the bare loops doing the same work (soxr on the same blocks, ONNX Runtime on the same frames
// with tensors over fixed buffers); and the level meter's spectrum.
//
// Run: build/release/bench/audio/audio_bench   (the "ratio" counter is our path / bare loops)

#include <onnxruntime_c_api.h>
#include <soxr.h>

#include <array>
#include <cmath>
#include <numbers>
#include <optional>
#include <random>
#include <string>

#include "audio_toolkit/audio/resampler.hpp"
#include "audio_toolkit/audio/visualizer.hpp"
#include "audio_toolkit/vad.hpp"
#include "support/bench_support.hpp"

namespace {

namespace vad = qh::audio_toolkit::vad;
using qh::audio_toolkit::audio::SpectrumMeter;
using qh::audio_toolkit::audio::StreamResampler;

const char* kModel = QH_BINARY_DIR "/resources/models/silero_vad_v4.onnx";
constexpr std::size_t kFrame = 480;  // 30 ms at 16 kHz
constexpr double kGoal = 1.05;

// One second of a voiced-like signal (a gliding harmonic tone with noise) at `rate`.
std::vector<float> test_signal(std::uint32_t rate) {
  // The fixed seed repeats the same noise on every run, so timings compare over identical input.
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> s(rate);
  double phase = 0.0;
  for (std::uint32_t i = 0; i < rate; ++i) {
    // The pitch swings between 60 and 180 Hz twice a second. Summing the phase step by step keeps
    // the wave continuous while the pitch moves.
    const double f0 = 120.0 + 60.0 * std::sin(2.0 * std::numbers::pi * 2.0 * i / rate);
    phase += 2.0 * std::numbers::pi * f0 / rate;
    s[i] = static_cast<float>(0.3 * std::sin(phase) + 0.15 * std::sin(2 * phase) + 0.08 * std::sin(3 * phase)) +
           noise(rng);
  }
  return s;
}

// Silero straight through ONNX Runtime: one session, tensors made once over fixed buffers, every
// status checked.
class BareSilero {
 public:
  BareSilero() : api_(OrtGetApiBase()->GetApi(ORT_API_VERSION)) {}
  // Copying is barred because the destructor releases raw handles, and because the tensors point
  // into this object's own arrays.
  BareSilero(const BareSilero&) = delete;
  BareSilero& operator=(const BareSilero&) = delete;
  // open() can stop halfway, so each handle is tested before its release. Release runs from the
  // tensors back to the environment that was created first.
  ~BareSilero() {
    for (auto* v : inputs_) {
      if (v) api_->ReleaseValue(v);
    }
    if (memory_) api_->ReleaseMemoryInfo(memory_);
    if (session_) api_->ReleaseSession(session_);
    if (options_) api_->ReleaseSessionOptions(options_);
    if (env_) api_->ReleaseEnv(env_);
  }

  // An error text, or nothing when the session is ready.
  std::optional<std::string> open() {
    std::array<std::int64_t, 2> input_shape{1, static_cast<std::int64_t>(kFrame)};
    // 2 x 1 x 64 makes 128 floats, the size of h_ and c_; the shape and the arrays must change
    // together.
    std::array<std::int64_t, 3> state_shape{2, 1, 64};
    // The chain stops at the first failing call, which leaves its text in error_ and the later
    // handles null for the destructor. The tensors wrap input_, rate_, h_ and c_ without copying,
    // so run() only has to rewrite those buffers. Call it once per object, as a second call would
    // overwrite live handles.
    if (ok(api_->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "bench", &env_)) && ok(api_->CreateSessionOptions(&options_)) &&
        ok(api_->SetIntraOpNumThreads(options_, 1)) && ok(api_->SetInterOpNumThreads(options_, 1)) &&
        ok(api_->SetSessionGraphOptimizationLevel(options_, ORT_ENABLE_ALL)) &&
        ok(api_->CreateSession(env_, kModel, options_, &session_)) &&
        ok(api_->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory_)) &&
        ok(api_->CreateTensorWithDataAsOrtValue(memory_, input_.data(), sizeof(input_), input_shape.data(), 2,
                                                ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs_[0])) &&
        ok(api_->CreateTensorWithDataAsOrtValue(memory_, &rate_, sizeof(rate_), nullptr, 0,
                                                ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &inputs_[1])) &&
        ok(api_->CreateTensorWithDataAsOrtValue(memory_, h_.data(), sizeof(h_), state_shape.data(), 3,
                                                ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs_[2])) &&
        ok(api_->CreateTensorWithDataAsOrtValue(memory_, c_.data(), sizeof(c_), state_shape.data(), 3,
                                                ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs_[3]))) {
      return std::nullopt;
    }
    return error_;
  }

  // The speech probability of one frame, or nothing on an error (see `error`).
  std::optional<float> run(std::span<const float> frame) {
    // The frame must hold exactly kFrame samples: the copy has no bounds check, and a shorter
    // frame would leave the tail of the previous one in the tensor.
    std::copy(frame.begin(), frame.end(), input_.begin());
    // These names pair by position with inputs_, so the order here must match the order in which
    // open() fills that array.
    static const char* input_names[] = {"input", "sr", "h", "c"};
    static const char* output_names[] = {"output", "hn", "cn"};
    // Null entries make Run allocate the outputs, which then belong to this method and are
    // released below on success and failure alike.
    std::array<OrtValue*, 3> outputs{};
    float* p = nullptr;
    float* hn = nullptr;
    float* cn = nullptr;
    const bool done =
        ok(api_->Run(session_, nullptr, input_names, inputs_.data(), 4, output_names, 3, outputs.data())) &&
        ok(api_->GetTensorMutableData(outputs[0], reinterpret_cast<void**>(&p))) &&
        ok(api_->GetTensorMutableData(outputs[1], reinterpret_cast<void**>(&hn))) &&
        ok(api_->GetTensorMutableData(outputs[2], reinterpret_cast<void**>(&cn)));
    std::optional<float> probability;
    if (done) {
      probability = *p;
      // The new state feeds the next call, so frames must arrive in order. It is copied before the
      // outputs are released, since hn and cn point into them; after an error the old state stays.
      std::copy_n(hn, h_.size(), h_.begin());
      std::copy_n(cn, c_.size(), c_.begin());
    }
    for (auto* v : outputs) {
      if (v) api_->ReleaseValue(v);
    }
    return probability;
  }

  const std::string& error() const { return error_; }

 private:
  // ONNX Runtime returns a null status for success. The message is copied first because its text
  // belongs to the status being released.
  bool ok(OrtStatus* status) {
    if (status == nullptr) return true;
    error_ = api_->GetErrorMessage(status);
    api_->ReleaseStatus(status);
    return false;
  }

  const OrtApi* api_;
  OrtEnv* env_ = nullptr;
  OrtSessionOptions* options_ = nullptr;
  OrtSession* session_ = nullptr;
  OrtMemoryInfo* memory_ = nullptr;
  std::array<OrtValue*, 4> inputs_{};
  std::array<float, kFrame> input_{};
  std::int64_t rate_ = 16000;
  std::array<float, 128> h_{};
  std::array<float, 128> c_{};
  std::string error_;
};

// soxr straight: the same quality and the same 1,024-sample blocks as the stream resampler.
class BareResampler {
 public:
  // Converts mono float samples to 16 kHz. A failed creation leaves soxr_ null, so check ok()
  // before the first push.
  explicit BareResampler(std::uint32_t rate) {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_ = soxr_create(static_cast<double>(rate), 16000.0, 1, &error, &io, &quality, nullptr);
    if (error != nullptr) soxr_ = nullptr;
    out_.resize(4096);
  }
  BareResampler(const BareResampler&) = delete;
  BareResampler& operator=(const BareResampler&) = delete;
  ~BareResampler() {
    if (soxr_) soxr_delete(soxr_);
  }
  bool ok() const { return soxr_ != nullptr; }

  // Feeds one block; calls `on_frame` for every whole 480-sample frame.
  template <class F>
  bool push(std::span<const float> samples, F&& on_frame) {
    // Samples collect until 1,024 are present. With 480-sample pushes, the third brings the total
    // to 1,440: one block is converted and 416 samples wait for the next push.
    for (float s : samples) {
      block_[filled_++] = s;
      if (filled_ < block_.size()) continue;
      filled_ = 0;
      std::size_t used = 0, made = 0;
      if (soxr_process(soxr_, block_.data(), block_.size(), &used, out_.data(), out_.size(), &made) != nullptr) {
        return false;
      }
      for (std::size_t i = 0; i < made; ++i) {
        // Output seldom ends on a frame boundary, so in_frame_ carries the remainder over. At 48
        // kHz a block yields about 341 samples, and a 480-sample frame needs parts of two blocks.
        // The callback must copy what it keeps, because frame_ is overwritten afterwards.
        frame_[in_frame_++] = out_[i];
        if (in_frame_ == kFrame) {
          in_frame_ = 0;
          on_frame(std::span<const float>(frame_));
        }
      }
    }
    return true;
  }

 private:
  soxr_t soxr_ = nullptr;
  std::array<float, StreamResampler::kBlockSize> block_{};
  std::size_t filled_ = 0;
  std::vector<float> out_;
  std::array<float, kFrame> frame_{};
  std::size_t in_frame_ = 0;
};

// One second of device audio in 10 ms blocks, as a capture callback delivers it: resampled to
// 16 kHz frames and run through the detector the recorder uses, keeping what it marks as speech.
void BM_DetectionAndResamplingVersusBareLoops(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto audio = test_signal(rate);
  // 10 ms is 480 samples at 48 kHz and 441 at 44.1 kHz.
  const std::size_t block = rate / 100;

  auto silero = vad::SileroVad::create(kModel, 16000);
  if (!silero) {
    state.SkipWithError(silero.error().c_str());
    return;
  }
  (*silero)->set_threshold(0.3f);
  // The detector is moved in here, so its threshold has to be set beforehand. That 0.3 must equal
  // the one in the bare loop for both paths to judge speech alike.
  vad::VadSmoother detector(std::move(*silero), 15, 15, 2);
  // 30 ms at 16 kHz is 480 samples, the same frame size the bare path uses.
  auto resampler = StreamResampler::create(rate, 16000, std::chrono::milliseconds(30));
  BareSilero bare_silero;
  BareResampler bare_resampler(rate);
  if (auto error = bare_silero.open()) {
    state.SkipWithError(error->c_str());
    return;
  }
  if (!resampler || !bare_resampler.ok()) {
    state.SkipWithError("cannot create the resampler");
    return;
  }

  // Room is reserved ahead, and clear() keeps it, so appending speech need not allocate inside the
  // timed sections.
  std::vector<float> speech;
  speech.reserve(rate * 4);
  bool failed = false;
  // Times one pass over the second of audio. The resampler and detector keep their state between
  // passes, as in a continuing stream; a failure only sets a flag, which is read after the timing.
  auto ours = [&] {
    speech.clear();
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t off = 0; off + block <= audio.size(); off += block) {
      resampler->push(std::span<const float>(audio).subspan(off, block), [&](std::span<const float> frame) {
        auto r = detector.process_frame(frame);
        if (!r)
          failed = true;
        else if (r->is_speech())
          speech.insert(speech.end(), r->samples.begin(), r->samples.end());
      });
    }
    return qh::bench::seconds_since(start);
  };
  // The same pass without smoothing: each frame is kept or dropped on its own probability.
  auto bare = [&] {
    speech.clear();
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t off = 0; off + block <= audio.size(); off += block) {
      const bool pushed =
          bare_resampler.push(std::span<const float>(audio).subspan(off, block), [&](std::span<const float> frame) {
            const auto p = bare_silero.run(frame);
            if (!p)
              failed = true;
            else if (*p >= 0.3f)
              speech.insert(speech.end(), frame.begin(), frame.end());
          });
      failed = failed || !pushed;
    }
    return qh::bench::seconds_since(start);
  };

  qh::bench::Pair pair;
  bool first = true;
  for (auto _ : state) {
    // The order flips on each round, ours first and then bare first, so an advantage from running
    // second does not always fall to the same side.
    if (first) {
      pair.figure.push_back(ours());
      pair.anchor.push_back(bare());
    } else {
      pair.anchor.push_back(bare());
      pair.figure.push_back(ours());
    }
    first = !first;
    if (failed) {
      // Only the bare Silero keeps an error text, so failures elsewhere get the general message.
      state.SkipWithError(bare_silero.error().empty() ? "a step failed" : bare_silero.error().c_str());
      return;
    }
  }
  benchmark::DoNotOptimize(speech);
  qh::bench::report(state, pair, kGoal, "resampler + detector", "bare soxr + ONNX Runtime loops");
}
// 48 kHz reduces to 16 kHz by exactly 3 to 1, while 44.1 kHz needs the fractional 441 to 160.
BENCHMARK(BM_DetectionAndResamplingVersusBareLoops)
    ->Arg(48000)
    ->Arg(44100)
    ->Iterations(qh::bench::reps(201))
    ->Unit(benchmark::kMillisecond);

void BM_SpectrumMeter(benchmark::State& state) {
  const auto audio = test_signal(48000);
  auto meter = SpectrumMeter::standard(48000);
  for (auto _ : state) {
    // 100 blocks of 480 samples make up the full second.
    for (std::size_t off = 0; off + 480 <= audio.size(); off += 480) {
      benchmark::DoNotOptimize(meter.feed(std::span<const float>(audio).subspan(off, 480)));
    }
  }
  // One iteration handles one second of audio, so the iteration rate reads as seconds of audio
  // processed per second.
  state.counters["audio_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SpectrumMeter)->Apply(qh::bench::once_in_smoke)->Unit(benchmark::kMicrosecond);

}  // namespace
