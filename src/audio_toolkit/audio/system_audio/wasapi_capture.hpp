#pragma once
// The thin layer between the call-audio worker and the host's loopback capture: the capture
// thread's set-up, opening the default playback device in loopback, checking its mix format,
// stopping the stream and reading the performance clock that stamps packets.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/result.hpp"
#include "platform/audio.hpp"

namespace qh::audio_toolkit::audio::system_audio {

struct WasapiMixFormat {
  std::uint64_t block_align = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  bool is_pcm16 = false;
};

Result<WasapiMixFormat> parse_wasapi_mix_format(std::span<const std::byte> bytes, std::size_t length);

// Joins the capture thread's apartment; leave it with `com_uninitialize` only after a success.
Result<void> com_initialize_apartment();
void com_uninitialize();

// Monotonic time in 100 ns units.
Result<std::uint64_t> performance_clock_now();

class WasapiLoopbackClient {
 public:
  // Opens the default playback device for shared-mode loopback with a 1 s buffer.
  static Result<std::unique_ptr<WasapiLoopbackClient>> create();

  WasapiLoopbackClient(std::unique_ptr<platform::audio::LoopbackAudioClient> client, WasapiMixFormat format)
      : audio_client_(std::move(client)), format_(format) {}
  ~WasapiLoopbackClient();

  platform::audio::LoopbackAudioClient& audio_client() { return *audio_client_; }
  const WasapiMixFormat& format() const { return format_; }
  bool started() const { return started_; }
  void mark_started() { started_ = true; }

 private:
  friend Result<std::uint64_t> stop_capture_client(WasapiLoopbackClient& client);
  std::unique_ptr<platform::audio::LoopbackAudioClient> audio_client_;
  WasapiMixFormat format_;
  bool started_ = false;
};

// Reads the clock, then stops the client when started; the time read first, or a failure text.
Result<std::uint64_t> stop_capture_client(WasapiLoopbackClient& client);

}  // namespace qh::audio_toolkit::audio::system_audio
