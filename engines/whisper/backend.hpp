#pragma once
// Whisper speech recognition through whisper.cpp: one context per model file, one decoding
// state per context, one full transcription per call.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

struct whisper_context;
struct whisper_state;
struct whisper_full_params;

namespace qh::whisper {

struct WhisperDecodeOptions {
  std::optional<std::string> language;
  std::optional<std::string> initial_prompt;
  float no_speech_thold = 0.2f;
  bool translate = false;
  bool print_special = false;
  bool print_progress = false;
  bool print_realtime = false;
  bool print_timestamps = false;
  bool suppress_blank = true;
  bool suppress_nst = true;
};

struct RecognitionSegment {
  float start = 0.0f;  // seconds from the start of the samples
  float end = 0.0f;
  std::string text;
};

struct RecognitionResult {
  std::string text;
  std::optional<std::vector<RecognitionSegment>> segments;
};

class WhisperBackend {
 public:
  WhisperBackend() = default;
  ~WhisperBackend();
  WhisperBackend(const WhisperBackend&) = delete;
  WhisperBackend& operator=(const WhisperBackend&) = delete;

  Result<void> load_model(const std::filesystem::path& path);
  Result<RecognitionResult> transcribe(std::vector<float> samples,
                                       const std::optional<WhisperDecodeOptions>& options = std::nullopt);
  // Several windows of 16 kHz audio in one pass (one encoder run): joined with
  // `kWindowGapSamples` of silence between them, at most `kMaxPassSamples` in all. One text per
  // window, in order: each word goes to the window its middle falls in.
  static constexpr int kSampleRate = 16'000;
  static constexpr std::size_t kWindowGapSamples = 8'000;
  static constexpr std::size_t kMaxPassSamples = 30 * 16'000;
  Result<std::vector<std::string>> transcribe_windows(const std::vector<std::vector<float>>& windows,
                                                      const WhisperDecodeOptions& options);
  void unload();

  bool is_loaded() const { return state_ != nullptr; }
  const std::optional<std::filesystem::path>& model_path() const { return model_path_; }

 private:
  Result<void> run_full(const std::vector<float>& samples, whisper_full_params params);

  std::optional<std::filesystem::path> model_path_;
  std::shared_ptr<whisper_context> context_;
  whisper_state* state_ = nullptr;
};

// The words of a pass over joined windows (`spans`: each window's first and end sample), each given
// to the window its middle falls in, or, in the silence between two windows, to the nearer one;
// one text per window, the words in order.
std::vector<std::string> words_by_window(const std::vector<RecognitionSegment>& words,
                                         const std::vector<std::pair<std::size_t, std::size_t>>& spans);

// whisper.cpp's lines go to our log at debug level (installed once).
void route_library_log();

}  // namespace qh::whisper
