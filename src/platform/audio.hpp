#pragma once
// Audio devices of the host: listing with defaults, input streams in a device's own format,
// output streams for playback, and a loopback capture client for what the default output plays.
//
// Backends: platform/sim (scripted devices and packets, for tests and the headless mode),
// platform/linux (PulseAudio) and platform/windows (WASAPI). The process-wide host is chosen with
// `set_host`; `host()` creates the default backend on first use.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace qh::platform::audio {

enum class SampleFormat { I8, I16, I32, U8, F32, F64 };

std::string_view format_name(SampleFormat format);
std::size_t bytes_per_sample(SampleFormat format);

// One range of input configurations a device offers.
struct SupportedInputConfig {
  std::uint16_t channels = 1;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  SampleFormat format = SampleFormat::F32;
};

struct StreamConfig {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 16000;
  SampleFormat format = SampleFormat::F32;
};

// Receives each block of interleaved samples in the stream's format, on the backend's thread.
using InputDataCallback = std::function<void(std::span<const std::byte>)>;
// Receives a stream failure (device removed, server gone) on the backend's thread.
using StreamErrorCallback = std::function<void(const std::string&)>;

// A built input stream; it does not deliver until `play`. Destroying it stops capture.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Result<void> play() = 0;
  virtual Result<void> pause() = 0;
};

// Decoded interleaved sound, ready for an output stream.
struct Sound {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 16000;
  std::vector<float> samples;
};

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Plays the whole sound and returns when it has been heard to the end.
  virtual Result<void> play_to_end(const Sound& sound, float volume, float speed) = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual Result<std::string> name() const = 0;
  virtual bool supports_input() const = 0;
  virtual bool supports_output() const = 0;
  virtual Result<std::vector<SupportedInputConfig>> supported_input_configs() const = 0;
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, InputDataCallback on_data,
                                                                  StreamErrorCallback on_error) = 0;
  // An output stream in the device's default output format.
  virtual Result<std::unique_ptr<OutputStream>> open_output_stream() = 0;
};
using DevicePtr = std::shared_ptr<Device>;

// ---- Loopback capture ---------------------------------------------------------------------
// Shaped after a shared-mode loopback client: every call may fail with a status code and the
// system's text for it. Positions are in device frames; time stamps in 100 ns units of the same
// clock as `Host::performance_clock_now`.

inline constexpr std::uint32_t kDeviceInvalidated = 0x88890004u;
inline constexpr std::uint32_t kPacketDataDiscontinuity = 1;
inline constexpr std::uint32_t kPacketSilent = 2;
inline constexpr std::uint32_t kPacketTimestampError = 4;

struct LoopbackError {
  std::uint32_t code = 0;
  std::string text;
};
template <class T>
using LoopbackResult = std::expected<T, LoopbackError>;

struct LoopbackPacket {
  const std::byte* data = nullptr;  // frames × block alignment bytes, valid until released
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
  std::uint64_t device_position = 0;
  std::uint64_t counter_position = 0;
};

class LoopbackAudioClient {
 public:
  virtual ~LoopbackAudioClient() = default;
  // The mix format as WAVEFORMATEX / WAVEFORMATEXTENSIBLE bytes; nullopt when the device gave none.
  virtual LoopbackResult<std::optional<std::vector<std::byte>>> get_mix_format() = 0;
  virtual LoopbackResult<void> initialize_loopback(std::span<const std::byte> format,
                                                   std::int64_t buffer_duration_100ns) = 0;
  virtual LoopbackResult<void> get_capture_service() = 0;
  virtual LoopbackResult<void> reset() = 0;
  virtual LoopbackResult<void> start() = 0;
  virtual LoopbackResult<void> stop() = 0;
  virtual LoopbackResult<std::uint32_t> next_packet_size() = 0;
  virtual LoopbackResult<LoopbackPacket> get_buffer() = 0;
  virtual LoopbackResult<void> release_buffer(std::uint32_t frames) = 0;
};

class LoopbackEndpoint {
 public:
  virtual ~LoopbackEndpoint() = default;
  virtual LoopbackResult<std::unique_ptr<LoopbackAudioClient>> activate() = 0;
};

class LoopbackEnumerator {
 public:
  virtual ~LoopbackEnumerator() = default;
  // The default playback (render) endpoint.
  virtual LoopbackResult<std::unique_ptr<LoopbackEndpoint>> default_render_endpoint() = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  virtual DevicePtr default_input_device() = 0;
  virtual DevicePtr default_output_device() = 0;
  virtual Result<std::vector<DevicePtr>> devices() = 0;

  // Per-thread set-up of the loopback capture thread (an apartment on some systems).
  virtual LoopbackResult<void> enter_capture_thread() = 0;
  virtual void leave_capture_thread() = 0;
  virtual LoopbackResult<std::unique_ptr<LoopbackEnumerator>> create_loopback_enumerator() = 0;
  // Monotonic time in 100 ns units.
  virtual Result<std::uint64_t> performance_clock_now() = 0;
};

std::shared_ptr<Host> host();
void set_host(std::shared_ptr<Host> host);

// The backend `host()` starts with: platform/linux/audio_host.cpp (PulseAudio, or the simulated
// devices when asked for) and platform/windows/desktop_backend.cpp (WASAPI).
std::shared_ptr<Host> make_default_host();

}  // namespace qh::platform::audio
