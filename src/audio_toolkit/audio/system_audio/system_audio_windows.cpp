/*
 * Drains the loopback packets a client holds, averages each frame to mono, and turns the result
 * into 16 kHz samples on a timeline counted in device frames from the start offset.
 * read_wasapi_packets checks and releases each packet, then hands its mono values to
 * CallAudioAligner::align_packet, which fills a gap with zeros and feeds each value through
 * push_sample. pad_to feeds silence through the same path, so input_count_ and output_count_
 * advance together and time already passed is not rewritten.
 */
#include "audio_toolkit/audio/system_audio/system_audio_windows.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "core/log.hpp"

namespace qh::audio_toolkit::audio::system_audio {

namespace {
__extension__ typedef unsigned __int128 u128;
constexpr const char* kLogTarget = "audio_toolkit::audio::system_audio::system_audio_windows";

std::string err(const char* text) { return std::string(text); }

// Releases a held packet when the drain is left by an exception.
class WasapiPacketGuard {
 public:
  WasapiPacketGuard(platform::audio::LoopbackAudioClient& client, std::uint32_t frames)
      : client_(client), frames_(frames) {}
  ~WasapiPacketGuard() {
    if (!armed_) return;
    if (auto r = client_.release_buffer(frames_); !r) {
      QH_ERROR(kLogTarget, "WASAPI: Failed to release packet during cleanup: {}", r.error().text);
    }
  }
  void disarm() { armed_ = false; }

 private:
  platform::audio::LoopbackAudioClient& client_;
  std::uint32_t frames_;
  bool armed_ = true;
};
}  // namespace

// Output j sits at device position j * sample_rate_ / 16000 and is emitted once input k reaches
// it: at 48 kHz, input 3 completes output 1. The products are 128 bits wide so that large counts
// do not wrap.
void CallAudioAligner::push_sample(float x, std::vector<float>& output) {
  const std::uint64_t k = input_count_;
  for (std::uint64_t j = output_count_; static_cast<u128>(j) * sample_rate_ <= static_cast<u128>(k) * 16000; ++j) {
    if (k == 0) {
      output.push_back(x);
    } else {
      // num is the distance from input k - 1 to output j in 1/16000 of an input step; it is above
      // 0 and at most 16000. At 44.1 kHz output 1 is emitted at k = 3: 44100 - 32000 = 12100, so t
      // is about 0.756 of the way from input 2 to input 3.
      const auto num = static_cast<u128>(j) * sample_rate_ - static_cast<u128>(k - 1) * 16000;
      const float t = static_cast<float>(static_cast<std::uint64_t>(num)) / 16000.0f;
      output.push_back(last_input_ + t * (x - last_input_));
    }
    output_count_ = j + 1;
  }
  last_input_ = x;
  input_count_ = k + 1;
}

Result<std::vector<float>> CallAudioAligner::align_packet(std::uint64_t device_position, std::uint64_t counter_position,
                                                          std::span<const float> values) {
  // A zero rate would keep the loop in push_sample running for good, as its condition would hold
  // for each j.
  if (sample_rate_ == 0 || values.size() > 2 * sample_rate_) {
    return std::unexpected(err("Invalid call audio packet size or sample rate"));
  }
  // Elapsed 100 ns units times the rate: 5,000,000 units after the start at 48 kHz give frame
  // 24,000, and a stamp before the start gives 0.
  const auto expected = static_cast<std::uint64_t>(
      static_cast<u128>(saturating_difference(counter_position, start_offset_)) * sample_rate_ / 10'000'000);
  std::uint64_t placed = 0;
  if (anchored_) {
    if (device_position < anchor_device_position_) {
      return std::unexpected(err("Call audio device clock moved backwards"));
    }
    const std::uint64_t delta = device_position - anchor_device_position_;
    if (delta > std::numeric_limits<std::uint64_t>::max() - anchor_timeline_position_) {
      return std::unexpected(err("Call audio clock overflow"));
    }
    placed = delta + anchor_timeline_position_;
  } else {
    // The first packet takes its place from the performance clock; later ones keep the device's
    // own spacing from that anchor, so jitter in their stamps opens no gaps.
    anchored_ = true;
    anchor_device_position_ = device_position;
    anchor_timeline_position_ = expected;
    placed = expected;
  }
  const std::uint64_t drift = expected > placed ? expected - placed : placed - expected;
  if (drift > 2 * sample_rate_) {
    return std::unexpected(err("Call audio device timing changed; finish this visit and restart capture"));
  }
  // Values before input_count_ have already been resampled and returned, so a packet that overlaps
  // them cannot be placed. Passing this check also keeps the subtraction below from wrapping.
  if (placed < input_count_) {
    return std::unexpected(err("Call audio arrived too late to align safely; finish this visit"));
  }
  if (placed - input_count_ > 3 * sample_rate_) {
    return std::unexpected(err("Call audio capture stalled; finish this visit to preserve captured speech"));
  }
  std::vector<float> out;
  while (input_count_ < placed) push_sample(0.0f, out);
  for (float v : values) push_sample(v, out);
  return out;
}

// A target at or behind input_count_ gives an empty result, and a step of more than three seconds
// is refused before anything is pushed.
Result<std::vector<float>> CallAudioAligner::pad_to(std::uint64_t target) {
  if (saturating_difference(target, input_count_) > 3 * sample_rate_) {
    return std::unexpected(err("Call audio capture stalled; finish this visit to preserve captured speech"));
  }
  std::vector<float> out;
  while (input_count_ < target) push_sample(0.0f, out);
  return out;
}

Result<float> downmix_frame(std::span<const std::byte> frame, const WasapiMixFormat& format) {
  double sum = 0.0;
  for (std::uint16_t c = 0; c < format.channels; ++c) {
    if (format.is_pcm16) {
      std::int16_t s = 0;
      std::memcpy(&s, frame.data() + c * 2, 2);
      sum += static_cast<double>(s) / 32768.0;
    } else {
      float s = 0;
      std::memcpy(&s, frame.data() + c * 4, 4);
      sum += static_cast<double>(s);
    }
  }
  const auto mono = static_cast<float>(sum / format.channels);
  if (!std::isfinite(mono)) return std::unexpected(err("Non-finite WASAPI audio sample"));
  return mono;
}

Result<void> read_wasapi_packets(WasapiLoopbackClient& client, CallAudioAligner& aligner,
                                 const std::function<void(std::vector<float>)>& deliver) {
  auto& audio = client.audio_client();
  const WasapiMixFormat& format = client.format();
  std::size_t delivered = 0;
  for (;;) {
    auto size = audio.next_packet_size();
    if (!size) return std::unexpected(size.error().text);
    if (*size == 0) return {};
    auto packet = audio.get_buffer();
    if (!packet) return std::unexpected(packet.error().text);
    if (packet->frames == 0) return {};

    WasapiPacketGuard guard(audio, packet->frames);
    std::vector<float> values;
    std::optional<std::string> failure;
    const std::uint64_t frames = packet->frames;
    if ((packet->flags & platform::audio::kPacketTimestampError) != 0) {
      // Failures are noted and not returned at once, because the packet has to be released first.
      failure = "Call audio timestamp unavailable";
    } else if (frames > 2ull * format.sample_rate) {
      failure = "Invalid WASAPI packet frame count";
    } else if (format.block_align != 0 &&
               frames > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / format.block_align) {
      failure = "WASAPI packet size overflow";
    } else if ((packet->flags & platform::audio::kPacketSilent) != 0) {
      values.assign(frames, 0.0f);
    } else if (packet->data == nullptr) {
      failure = "Missing call audio data";
    } else {
      values.reserve(frames);
      for (std::uint64_t f = 0; f < frames; ++f) {
        auto v = downmix_frame(std::span<const std::byte>(packet->data + f * format.block_align, format.block_align),
                               format);
        if (!v) {
          failure = v.error();
          break;
        }
        values.push_back(*v);
      }
    }
    // Disarmed before the call, so a release that fails is not tried again by the destructor.
    guard.disarm();
    if (auto r = audio.release_buffer(packet->frames); !r) return std::unexpected(r.error().text);
    if (failure) return std::unexpected(*failure);

    auto samples = aligner.align_packet(packet->device_position, packet->counter_position, values);
    if (!samples) return std::unexpected(samples.error());
    deliver(std::move(*samples));
    if (++delivered == 4096) return std::unexpected(err("WASAPI packet drain did not quiesce"));
  }
}

}  // namespace qh::audio_toolkit::audio::system_audio
