/*
 * Opens the default playback device for loopback capture and refuses mix formats other than
 * float32 and PCM16. WasapiLoopbackClient::create asks the host for one object after another and
 * returns at the first step that fails, with the step's name before the cause;
 * parse_wasapi_mix_format checks the raw format bytes before the stream is set up with them. A
 * created client is not yet started: started_ decides whether stop_capture_client and the
 * destructor stop the stream.
 */
#include "audio_toolkit/audio/system_audio/wasapi_capture.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace qh::audio_toolkit::audio::system_audio {

namespace pa = qh::platform::audio;

namespace {

template <class T>
T read_le(std::span<const std::byte> bytes, std::size_t offset) {
  // Copying puts no alignment demand on the bytes; the caller must have checked that offset +
  // sizeof(T) lies within them.
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;  // the platforms served here are little-endian
}

std::string with_cause(std::string_view prefix, const pa::LoopbackError& e) {
  return fmt::format("{}: {}", prefix, e.text);
}

}  // namespace

Result<WasapiMixFormat> parse_wasapi_mix_format(std::span<const std::byte> bytes, std::size_t length) {
  // Reads are bounded by the smaller of the claimed length and the bytes really given.
  const std::size_t available = std::min(length, bytes.size());
  if (available < 18) return std::unexpected(std::string("Truncated WASAPI format extension"));
  const auto tag = read_le<std::uint16_t>(bytes, 0);
  const auto channels = read_le<std::uint16_t>(bytes, 2);
  const auto rate = read_le<std::uint32_t>(bytes, 4);
  const auto avg_bytes = read_le<std::uint32_t>(bytes, 8);
  const auto block_align = read_le<std::uint16_t>(bytes, 12);
  const auto bits = read_le<std::uint16_t>(bytes, 14);
  const auto extension = read_le<std::uint16_t>(bytes, 16);
  if (available < 18u + extension) return std::unexpected(std::string("Truncated WASAPI format extension"));

  std::uint32_t code = tag;
  // An extensible format keeps its real code in the subformat at offset 24. With 22 extension
  // bytes the block is 18 + 22 = 40 bytes long, which covers the reads up to offset 39.
  if (tag == 0xFFFE) {
    if (extension < 22) return std::unexpected(std::string("Truncated WASAPI extensible format"));
    static constexpr std::array<std::uint8_t, 12> kTail{0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                                        0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    // The rest of the subformat has to match before its first four bytes can be taken as a format
    // code.
    for (std::size_t i = 0; i < kTail.size(); ++i) {
      if (std::to_integer<std::uint8_t>(bytes[28 + i]) != kTail[i]) {
        return std::unexpected(std::string("Unsupported WASAPI extensible subformat"));
      }
    }
    // Samples padded inside a wider container, such as 24 valid bits in 32, are refused.
    if (read_le<std::uint16_t>(bytes, 18) != bits) {
      return std::unexpected(std::string("Unsupported WASAPI valid bits per sample"));
    }
    code = read_le<std::uint32_t>(bytes, 24);
  }
  std::uint32_t bytes_per_sample = 0;
  if (code == 1 && bits == 16) bytes_per_sample = 2;
  if (code == 3 && bits == 32) bytes_per_sample = 4;
  if (bytes_per_sample == 0) {
    return std::unexpected(
        fmt::format("Unsupported WASAPI format: tag {:#x}, {} bits (expected float32 or PCM16)", code, bits));
  }
  // Stereo float32 needs 2 * 4 = 8 bytes a frame. A zero channel count must not pass, since
  // downmix_frame divides by it.
  if (rate == 0 || channels == 0 || block_align != channels * bytes_per_sample) {
    return std::unexpected(std::string("Invalid WASAPI sample rate, channels, or block alignment"));
  }
  if (static_cast<std::uint64_t>(rate) * block_align != avg_bytes) {
    return std::unexpected(std::string("Invalid WASAPI average bytes per second"));
  }
  return WasapiMixFormat{block_align, rate, channels, code == 1};
}

Result<void> com_initialize_apartment() {
  auto r = pa::host()->enter_capture_thread();
  if (!r) return std::unexpected(r.error().text);
  return {};
}

void com_uninitialize() { pa::host()->leave_capture_thread(); }

Result<std::uint64_t> performance_clock_now() {
  auto now = pa::host()->performance_clock_now();
  if (!now) return std::unexpected(now.error());
  return *now;
}

Result<std::unique_ptr<WasapiLoopbackClient>> WasapiLoopbackClient::create() {
  auto enumerator = pa::host()->create_loopback_enumerator();
  if (!enumerator) return std::unexpected(with_cause("Create audio enumerator", enumerator.error()));
  if (!*enumerator) return std::unexpected(std::string("Create audio enumerator: no object"));
  auto endpoint = (*enumerator)->default_render_endpoint();
  if (!endpoint) return std::unexpected(with_cause("Get default render endpoint", endpoint.error()));
  if (!*endpoint) return std::unexpected(std::string("Get default render endpoint: no object"));
  auto client = (*endpoint)->activate();
  if (!client) return std::unexpected(with_cause("Activate audio client", client.error()));
  if (!*client) return std::unexpected(std::string("Activate audio client: no object"));
  auto format_bytes = (*client)->get_mix_format();
  if (!format_bytes) return std::unexpected(with_cause("Get mix format", format_bytes.error()));
  if (!*format_bytes) return std::unexpected(std::string("Missing WASAPI mix format"));
  const auto& raw = **format_bytes;
  // The claimed length is 18 plus the extension size stored at offset 16; shorter input keeps 18
  // and is refused by the parser.
  std::size_t length = 18;
  if (raw.size() >= 18) length += read_le<std::uint16_t>(raw, 16);
  auto format = parse_wasapi_mix_format(raw, length);
  if (!format) return std::unexpected(format.error());
  if (auto r = (*client)->initialize_loopback(raw, 10'000'000); !r) {
    return std::unexpected(with_cause("Initialize loopback", r.error()));
  }
  // The capture service can be had only from an initialised client, so this step comes last.
  if (auto r = (*client)->get_capture_service(); !r) {
    return std::unexpected(with_cause("Get capture service", r.error()));
  }
  return std::make_unique<WasapiLoopbackClient>(std::move(*client), *format);
}

WasapiLoopbackClient::~WasapiLoopbackClient() {
  if (started_ && audio_client_) (void)audio_client_->stop();
}

Result<std::uint64_t> stop_capture_client(WasapiLoopbackClient& client) {
  // The clock is read first so that the time does not include the stop itself. A failed stop is
  // returned ahead of a clock error and leaves started_ set, so the destructor tries once more.
  auto time = performance_clock_now();
  if (client.started_) {
    auto r = client.audio_client_->stop();
    if (!r) return std::unexpected(with_cause("Stop WASAPI capture", r.error()));
    client.started_ = false;
  }
  return time;
}

}  // namespace qh::audio_toolkit::audio::system_audio
