#pragma once
// Cuts continuous 16 kHz mono audio into speech windows: stretches that begin shortly before
// speech and end at a pause (or are split when speech runs on for 30 s). Audio arrives frame by
// frame (up to 480 samples) with a speech / non-speech decision per frame. Positions are session
// positions: the number of samples fed since the session started (trimmed silence still counts).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace qh::audio_toolkit::speech_windows {

inline constexpr std::size_t kFrameSamples = 480;
// A run of consecutive speech frames of at least this many samples marks the window as speech.
inline constexpr std::uint64_t kSpeechRunSamples = 960;
// A pause of at least this many samples closes a window ...
inline constexpr std::uint64_t kPauseSamples = 6'400;
// ... that holds at least this many samples.
inline constexpr std::size_t kMinWindowSamples = 20'000;
// A window with speech that reaches this length is split.
inline constexpr std::size_t kMaxWindowSamples = 480'000;
// The split point is searched in the last 2 s, over 20 ms frames every 10 ms.
inline constexpr std::size_t kSplitSearchSamples = 32'000;
inline constexpr std::size_t kSplitFrameSamples = 320;
inline constexpr std::size_t kSplitStepSamples = 160;
// A buffer without speech longer than this is trimmed to its last kTrimKeepSamples.
inline constexpr std::size_t kTrimAboveSamples = 16'000;
inline constexpr std::size_t kTrimKeepSamples = 7'200;

struct SpeechWindow {
  std::vector<float> samples;
  std::uint64_t start_sample = 0;
  std::uint64_t end_sample() const { return start_sample + samples.size(); }
};

class SpeechWindowSegmenter {
 public:
  // Appends one frame with its decision; answers a window when one closes.
  std::optional<SpeechWindow> push(std::span<const float> samples, bool is_speech);

  // Takes the whole open window out, whatever it holds, with whether it held speech. The caller
  // submits it only when it is not empty and held speech.
  std::pair<SpeechWindow, bool> flush();

  bool has_speech() const { return has_speech_; }
  std::size_t buffered() const { return buffer_.size(); }
  const std::vector<float>& buffer() const { return buffer_; }
  std::uint64_t buffer_start() const { return buffer_start_; }
  std::uint64_t silence_run() const { return silence_run_; }
  std::uint64_t speech_run() const { return speech_run_; }
  std::uint64_t last_speech_end() const { return last_speech_end_; }

 private:
  SpeechWindow split();

  std::vector<float> buffer_;
  std::uint64_t buffer_start_ = 0;
  std::uint64_t silence_run_ = 0;
  std::uint64_t speech_run_ = 0;
  std::uint64_t last_speech_end_ = 0;
  bool has_speech_ = false;
};

}  // namespace qh::audio_toolkit::speech_windows
