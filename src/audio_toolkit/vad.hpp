#pragma once
// Frame-by-frame speech detection on 480-sample frames at 16 kHz: the Silero classifier and a
// smoother that adds pre-roll, onset confirmation and hangover around any detector.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace qh::audio_toolkit::vad {

inline constexpr std::size_t kFrameSamples = 480;

// Speech carries a view of the samples to keep, valid until the next call on the same detector.
struct SpeechFrame {
  enum class Kind { Speech, Noise };
  Kind kind = Kind::Noise;
  std::span<const float> samples;
  static SpeechFrame speech(std::span<const float> s) { return {Kind::Speech, s}; }
  static SpeechFrame noise() { return {Kind::Noise, {}}; }
  bool is_speech() const { return kind == Kind::Speech; }
};

class SpeechDetector {
 public:
  virtual ~SpeechDetector() = default;
  virtual Result<SpeechFrame> process_frame(std::span<const float> frame) = 0;
  virtual Result<bool> is_speech(std::span<const float> frame) = 0;
  virtual void reset() = 0;
};

// "Silero VAD error: {}" and "Failed to create VAD: {}", shared with the other users of the model.
std::string silero_vad_error(const std::string& cause);
std::string vad_create_error(const std::string& cause);

// The Silero network with its recurrent state: one probability per frame.
class SileroModel {
 public:
  virtual ~SileroModel() = default;
  virtual Result<float> speech_probability(std::span<const float> frame) = 0;
};

// Loads the Silero v4 network through ONNX Runtime for 8000 or 16000 Hz.
Result<std::unique_ptr<SileroModel>> load_silero_model(const std::filesystem::path& path, std::int64_t sample_rate);

class SileroVad : public SpeechDetector {
 public:
  static Result<std::unique_ptr<SileroVad>> create(const std::filesystem::path& model_path, std::int64_t sample_rate);
  SileroVad(std::unique_ptr<SileroModel> model, float threshold) : model_(std::move(model)), threshold_(threshold) {}
  void set_threshold(float threshold) { threshold_ = threshold; }

  Result<SpeechFrame> process_frame(std::span<const float> frame) override;
  Result<bool> is_speech(std::span<const float> frame) override;
  void reset() override {}

 private:
  std::unique_ptr<SileroModel> model_;
  float threshold_;
};

class VadSmoother : public SpeechDetector {
 public:
  VadSmoother(std::unique_ptr<SpeechDetector> inner, std::size_t pre_roll_frames, std::size_t hangover_frames,
              std::size_t onset_frames)
      : inner_(std::move(inner)),
        pre_roll_frames_(pre_roll_frames),
        hangover_frames_(hangover_frames),
        onset_frames_(onset_frames) {}

  Result<SpeechFrame> process_frame(std::span<const float> frame) override;
  Result<bool> is_speech(std::span<const float> frame) override;
  void reset() override;

  bool in_speech() const { return in_speech_; }

 private:
  std::deque<std::vector<float>> queue_;
  std::vector<float> output_;
  std::unique_ptr<SpeechDetector> inner_;
  std::size_t pre_roll_frames_;
  std::size_t hangover_frames_;
  std::size_t onset_frames_;
  std::size_t hangover_counter_ = 0;
  std::size_t onset_counter_ = 0;
  bool in_speech_ = false;
};

}  // namespace qh::audio_toolkit::vad
