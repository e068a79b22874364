/*
 * Collects audio frames in one buffer and hands out a window when a long enough pause follows
 * speech, when speech makes the buffer too long, or when the caller flushes it. buffer_start_ is
 * the session position of buffer_[0], so each removal from the front must advance it by the same
 * number of samples. The run counters and has_speech_ carry the decisions from frame to frame.
 */
#include "audio_toolkit/speech_windows.hpp"

#include <algorithm>
#include <limits>

namespace qh::audio_toolkit::speech_windows {

std::optional<SpeechWindow> SpeechWindowSegmenter::push(std::span<const float> samples, bool is_speech) {
  const std::uint64_t n = samples.size();
  buffer_.insert(buffer_.end(), samples.begin(), samples.end());
  const std::size_t length = buffer_.size();

  if (is_speech) {
    speech_run_ += n;
    last_speech_end_ = buffer_start_ + length;
    if (speech_run_ >= kSpeechRunSamples) has_speech_ = true;
    silence_run_ = 0;
  } else {
    speech_run_ = 0;
    silence_run_ += n;
    // The silence run keeps growing while the buffer is short, so an early pause can still close
    // the window once 20,000 samples are held.
    if (silence_run_ >= kPauseSamples && has_speech_ && length >= kMinWindowSamples) {
      SpeechWindow window{std::move(buffer_), buffer_start_};
      buffer_ = {};
      buffer_start_ += length;
      has_speech_ = false;
      silence_run_ = 0;
      speech_run_ = 0;
      return window;
    }
  }

  if (has_speech_ && length >= kMaxWindowSamples) return split();

  if (!has_speech_ && length > kTrimAboveSamples) {
    // With 480-sample frames the limit is first passed at 16,320: 9,120 samples go and 7,200 stay
    // as lead-in.
    const std::size_t drop = length - kTrimKeepSamples;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(drop));
    buffer_start_ += drop;
  }
  return std::nullopt;
}

SpeechWindow SpeechWindowSegmenter::split() {
  const std::size_t length = buffer_.size();
  float best = std::numeric_limits<float>::infinity();
  std::size_t best_start = length - kSplitFrameSamples;
  for (std::size_t start = length - kSplitSearchSamples; start + kSplitFrameSamples <= length;
       start += kSplitStepSamples) {
    float energy = 0.0f;
    for (std::size_t i = start; i < start + kSplitFrameSamples; ++i) energy += buffer_[i] * buffer_[i];
    // On equal energy the later frame wins, which leaves less audio behind.
    if (energy <= best) {
      best = energy;
      best_start = start;
    }
  }
  const std::size_t cut = best_start + kSplitFrameSamples;
  SpeechWindow window{std::vector<float>(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(cut)),
                      buffer_start_};
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(cut));
  buffer_start_ += cut;
  // The rest counts as speech only if the last speech frame ended after the cut.
  has_speech_ = last_speech_end_ > buffer_start_;
  silence_run_ = std::min<std::uint64_t>(silence_run_, length - cut);
  return window;
}

std::pair<SpeechWindow, bool> SpeechWindowSegmenter::flush() {
  const bool held_speech = has_speech_;
  SpeechWindow window{std::move(buffer_), buffer_start_};
  buffer_ = {};
  buffer_start_ += window.samples.size();
  has_speech_ = false;
  silence_run_ = 0;
  speech_run_ = 0;
  return {std::move(window), held_speech};
}

}  // namespace qh::audio_toolkit::speech_windows
