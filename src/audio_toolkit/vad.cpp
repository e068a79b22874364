/*
 * Classifies fixed-size audio frames as speech or noise with a recurrent network run by ONNX
 * Runtime, then smooths the answers into segments. load_silero_model checks the rate, obtains the
 * process-wide environment and builds a model that carries its state from frame to frame, so
 * frames must arrive in order. SileroVad compares the model's probability with a threshold, and
 * VadSmoother decides from the run of answers which samples to emit. Failures travel up as error
 * text.
 */
#include "audio_toolkit/vad.hpp"

#if __has_include(<onnxruntime_c_api.h>)
#include <onnxruntime_c_api.h>
#else
#include <onnxruntime/onnxruntime_c_api.h>
#endif

#include <fmt/format.h>

#include <array>
#include <mutex>

#include "platform/onnx_runtime.hpp"

namespace qh::audio_toolkit::vad {

std::string silero_vad_error(const std::string& cause) { return fmt::format("Silero VAD error: {}", cause); }
std::string vad_create_error(const std::string& cause) { return fmt::format("Failed to create VAD: {}", cause); }

namespace {

// The runtime's table; used only once shared_env() has loaded the runtime.
const OrtApi* ort() { return *platform::onnx_runtime_api(); }

// Turns a status into its message and releases it.
std::string take_message(OrtStatus* status) {
  // The message belongs to the status, so it is copied into a string before the status is
  // released.
  std::string text = ort()->GetErrorMessage(status);
  ort()->ReleaseStatus(status);
  return text;
}

Result<OrtEnv*> shared_env() {
  // The runtime is loaded on first use; without it the detector cannot be made, and the error says
  // why.
  if (auto runtime = platform::onnx_runtime_api(); !runtime) return std::unexpected(runtime.error());
  static std::once_flag once;
  static OrtEnv* env = nullptr;
  static std::string error;
  // One environment serves the whole process. A CreateEnv failure is kept as well: env stays null
  // and later calls return the stored text without trying again.
  std::call_once(once, [] {
    if (OrtStatus* s = ort()->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "quillharbor-vad", &env)) error = take_message(s);
  });
  if (env == nullptr) return std::unexpected(error);
  return env;
}

// Owns the session and the memory info, but not the shared environment. h_ and c_ hold 2 * 1 * 64
// = 128 floats each, which must match state_shape.
class OrtSileroModel : public SileroModel {
 public:
  OrtSileroModel(OrtSession* session, OrtMemoryInfo* memory, std::int64_t rate)
      : session_(session), memory_(memory), rate_(rate) {
    h_.fill(0.0f);
    c_.fill(0.0f);
  }
  ~OrtSileroModel() override {
    ort()->ReleaseSession(session_);
    ort()->ReleaseMemoryInfo(memory_);
  }

  Result<float> speech_probability(std::span<const float> frame) override {
    const OrtApi* api = ort();
    std::array<std::int64_t, 2> input_shape{1, static_cast<std::int64_t>(frame.size())};
    std::array<std::int64_t, 3> state_shape{2, 1, 64};
    std::array<OrtValue*, 4> inputs{};
    std::array<OrtValue*, 3> outputs{};
    // Both arrays start as null pointers, so this can run after a failure at any step and frees
    // just the values made so far.
    auto release = [&] {
      for (auto* v : inputs)
        if (v) api->ReleaseValue(v);
      for (auto* v : outputs)
        if (v) api->ReleaseValue(v);
    };
    auto fail = [&](OrtStatus* s) -> Result<float> {
      release();
      return std::unexpected(take_message(s));
    };
    // The input tensors wrap these buffers without copying, so frame, rate_, h_ and c_ must stay
    // in place until Run has finished.
    if (auto* s =
            api->CreateTensorWithDataAsOrtValue(memory_, const_cast<float*>(frame.data()), frame.size() * sizeof(float),
                                                input_shape.data(), 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[0]))
      return fail(s);
    if (auto* s = api->CreateTensorWithDataAsOrtValue(memory_, &rate_, sizeof(rate_), nullptr, 0,
                                                      ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &inputs[1]))
      return fail(s);
    if (auto* s = api->CreateTensorWithDataAsOrtValue(memory_, h_.data(), h_.size() * sizeof(float), state_shape.data(),
                                                      3, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[2]))
      return fail(s);
    if (auto* s = api->CreateTensorWithDataAsOrtValue(memory_, c_.data(), c_.size() * sizeof(float), state_shape.data(),
                                                      3, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[3]))
      return fail(s);
    static const char* input_names[] = {"input", "sr", "h", "c"};
    static const char* output_names[] = {"output", "hn", "cn"};
    // Names and values pair up by position, so inputs[2] is "h" and outputs[1] is "hn". The null
    // outputs make the runtime allocate them.
    if (auto* s = api->Run(session_, nullptr, input_names, inputs.data(), 4, output_names, 3, outputs.data())) {
      return fail(s);
    }
    float* prob = nullptr;
    float* hn = nullptr;
    float* cn = nullptr;
    if (auto* s = api->GetTensorMutableData(outputs[0], reinterpret_cast<void**>(&prob))) return fail(s);
    if (auto* s = api->GetTensorMutableData(outputs[1], reinterpret_cast<void**>(&hn))) return fail(s);
    if (auto* s = api->GetTensorMutableData(outputs[2], reinterpret_cast<void**>(&cn))) return fail(s);
    // Results are copied out before release frees the output tensors. The state changes only here,
    // so a frame that failed earlier leaves h_ and c_ as they were.
    const float p = prob[0];
    std::copy(hn, hn + h_.size(), h_.begin());
    std::copy(cn, cn + c_.size(), c_.begin());
    release();
    return p;
  }

 private:
  OrtSession* session_;
  OrtMemoryInfo* memory_;
  std::int64_t rate_;
  std::array<float, 128> h_{};
  std::array<float, 128> c_{};
};

}  // namespace

Result<std::unique_ptr<SileroModel>> load_silero_model(const std::filesystem::path& path, std::int64_t sample_rate) {
  if (sample_rate != 8000 && sample_rate != 16000) {
    return std::unexpected(std::string("Unsupported sample rate, use 8000 or 16000!"));
  }
  auto env = shared_env();
  if (!env) return std::unexpected(env.error());
  const OrtApi* api = ort();
  OrtSessionOptions* options = nullptr;
  if (auto* s = api->CreateSessionOptions(&options)) return std::unexpected(take_message(s));
  // A refused setting is not fatal: its status is released and loading goes on.
  for (OrtStatus* s : {api->SetIntraOpNumThreads(options, 1), api->SetInterOpNumThreads(options, 1),
                       api->SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL)}) {
    if (s != nullptr) api->ReleaseStatus(s);
  }
  OrtSession* session = nullptr;
  OrtStatus* status = api->CreateSession(*env, path.c_str(), options, &session);
  // Released before the status is looked at, so success and failure both free the options.
  api->ReleaseSessionOptions(options);
  if (status != nullptr) return std::unexpected(take_message(status));
  OrtMemoryInfo* memory = nullptr;
  if (auto* s = api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory)) {
    // No object owns the session yet, so it is released by hand.
    api->ReleaseSession(session);
    return std::unexpected(take_message(s));
  }
  return std::unique_ptr<SileroModel>(std::make_unique<OrtSileroModel>(session, memory, sample_rate));
}

Result<std::unique_ptr<SileroVad>> SileroVad::create(const std::filesystem::path& model_path,
                                                     std::int64_t sample_rate) {
  auto model = load_silero_model(model_path, sample_rate);
  if (!model) return std::unexpected(model.error());
  return std::make_unique<SileroVad>(std::move(*model), 0.5f);
}

Result<bool> SileroVad::is_speech(std::span<const float> frame) {
  // A frame of 320 samples fails with "expected 480 samples, got 320" before the model runs, so
  // the recurrent state is untouched.
  if (frame.size() != kFrameSamples) {
    return std::unexpected(fmt::format("expected {} samples, got {}", kFrameSamples, frame.size()));
  }
  auto p = model_->speech_probability(frame);
  if (!p) return std::unexpected(silero_vad_error(p.error()));
  return *p > threshold_;  // strictly above; not-a-number is no speech
}

Result<SpeechFrame> SileroVad::process_frame(std::span<const float> frame) {
  auto speech = is_speech(frame);
  if (!speech) return std::unexpected(speech.error());
  // The speech result views the caller's own samples and lasts only as long as that buffer.
  return *speech ? SpeechFrame::speech(frame) : SpeechFrame::noise();
}

Result<SpeechFrame> VadSmoother::process_frame(std::span<const float> frame) {
  // The queue holds the current frame and up to pre_roll_frames_ before it. With a pre-roll
  // shorter than onset_frames_ - 1, the first frames of the onset are already gone when speech is
  // confirmed.
  queue_.emplace_back(frame.begin(), frame.end());
  while (queue_.size() > pre_roll_frames_ + 1) queue_.pop_front();

  auto speech = inner_->is_speech(frame);
  if (!speech) return std::unexpected(speech.error());

  if (!in_speech_) {
    if (!*speech) {
      // One non-speech frame restarts the count, so the onset needs consecutive speech frames.
      onset_counter_ = 0;
      return SpeechFrame::noise();
    }
    // With onset_frames_ = 3 the first two speech frames return noise and the third opens the
    // segment. Values 0 and 1 both open it at once.
    if (onset_counter_ + 1 < onset_frames_) {
      onset_counter_ += 1;
      return SpeechFrame::noise();
    }
    in_speech_ = true;
    hangover_counter_ = hangover_frames_;
    onset_counter_ = 0;
    output_.clear();
    // The current frame is already in the queue, so it is emitted once, last. With a pre-roll of 2
    // and a full queue, output_ gets 3 * 480 = 1440 samples.
    for (const auto& f : queue_) output_.insert(output_.end(), f.begin(), f.end());
    queue_.clear();
    return SpeechFrame::speech(output_);
  }
  if (*speech) {
    hangover_counter_ = hangover_frames_;
    // Frames passed on directly must leave the queue, or the next pre-roll would emit them again.
    queue_.clear();
    return SpeechFrame::speech(frame);
  }
  // With hangover_frames_ = 2, two non-speech frames still pass as speech and the third ends the
  // segment. A speech frame in between refills the counter.
  if (hangover_counter_ > 0) {
    hangover_counter_ -= 1;
    queue_.clear();
    return SpeechFrame::speech(frame);
  }
  in_speech_ = false;  // the current frame stays queued as the start of the next pre-roll
  return SpeechFrame::noise();
}

// Advances the queue and counters just as process_frame does, so call only one of the two for each
// frame.
Result<bool> VadSmoother::is_speech(std::span<const float> frame) {
  auto r = process_frame(frame);
  if (!r) return std::unexpected(r.error());
  return r->is_speech();
}

void VadSmoother::reset() {
  queue_.clear();
  output_.clear();
  hangover_counter_ = 0;
  onset_counter_ = 0;
  in_speech_ = false;
}

}  // namespace qh::audio_toolkit::vad
