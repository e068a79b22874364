#pragma once
// Draining loopback packets and placing them on the recording's timeline: each frame is averaged
// to one mono value, packets are placed by device position (anchored once by the performance
// clock), gaps become silence, unsafe packets are refused, and the result is stepped to 16 kHz.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "audio_toolkit/audio/system_audio/wasapi_capture.hpp"
#include "core/result.hpp"

namespace qh::audio_toolkit::audio::system_audio {

// The difference of two device-clock readings, zero when the second is the later.
inline std::uint64_t saturating_difference(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

class CallAudioAligner {
 public:
  CallAudioAligner(std::uint64_t sample_rate, std::uint64_t start_offset)
      : sample_rate_(sample_rate), start_offset_(start_offset) {}

  // Places one packet of mono device-rate values; returns the 16 kHz samples it completes.
  Result<std::vector<float>> align_packet(std::uint64_t device_position, std::uint64_t counter_position,
                                          std::span<const float> values);
  // Fills the timeline with silence up to `target` (device frames).
  Result<std::vector<float>> pad_to(std::uint64_t target);
  void push_sample(float x, std::vector<float>& output);

  std::uint64_t input_count() const { return input_count_; }
  std::uint64_t output_count() const { return output_count_; }
  std::uint64_t sample_rate() const { return sample_rate_; }
  std::uint64_t start_offset() const { return start_offset_; }
  bool anchored() const { return anchored_; }

 private:
  bool anchored_ = false;
  std::uint64_t anchor_device_position_ = 0;
  std::uint64_t anchor_timeline_position_ = 0;
  std::uint64_t sample_rate_;
  std::uint64_t start_offset_;
  std::uint64_t input_count_ = 0;
  std::uint64_t output_count_ = 0;
  float last_input_ = 0.0f;
};

// The average of one frame's channels (16-bit samples scaled by 2^-15).
Result<float> downmix_frame(std::span<const std::byte> frame, const WasapiMixFormat& format);

// Drains every packet the client holds into the aligner, handing each packet's 16 kHz samples
// to `deliver`. At most 4,096 packets per drain.
Result<void> read_wasapi_packets(WasapiLoopbackClient& client, CallAudioAligner& aligner,
                                 const std::function<void(std::vector<float>)>& deliver);

}  // namespace qh::audio_toolkit::audio::system_audio
