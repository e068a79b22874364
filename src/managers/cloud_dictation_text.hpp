#pragma once
// The small pure pieces of cloud dictation: bounded and encoded header values of the dictation
// context, the WAV file of a clip, the language tests of the clip and fallback routes, the start
// message and term list of the fallback service, the messages of the live socket, and the lease
// renewal delay. Text limits count Unicode scalar values.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace qh::cloud_dictation {

inline constexpr std::size_t kAppNameLimit = 80;
inline constexpr std::size_t kFieldKindLimit = 24;
inline constexpr std::size_t kBeforeCursorLimit = 240;
inline constexpr std::size_t kSelectedTextLimit = 4000;

inline constexpr std::uint32_t kWavSampleRate = 16000;
inline constexpr std::size_t kSampleLimit = 28'800'000;

// The first `limit` characters of `text` (whole UTF-8 sequences).
std::string_view first_chars(std::string_view text, std::size_t limit);
// Whether the text is empty after removing Unicode white space at both ends.
bool is_blank(std::string_view text);
std::string trimmed(std::string_view text);

// The last 240 characters of `text`, not trimmed; none when the text or what is kept is blank.
std::optional<std::string> before_cursor_tail(std::string_view text);
// Printable ASCII only (other characters dropped before counting), at most `limit`, trimmed; none
// when empty.
std::optional<std::string> header_value_limited(std::string_view text, std::size_t limit);
// The first `limit` characters as URL-safe base64 of their UTF-8 bytes without padding; none when
// that prefix is blank.
std::optional<std::string> header_value_base64url(std::string_view text, std::size_t limit);
// The last path component without its last extension ("My.Editor" of "C:\Tools\My.Editor.exe";
// a name whose only dot is its first character is kept whole).
std::string file_stem(std::string_view path);

// One float sample as signed 16-bit PCM: clamped to [-1, 1], times 32767, truncated toward zero
// (NaN gives 0).
std::int16_t pcm16_sample(float sample);
// A 44-byte PCM header (mono, 16-bit) and at most 28,800,000 samples.
std::vector<std::uint8_t> encode_wav_pcm16(std::span<const float> samples, std::uint32_t sample_rate);

// Languages of the cloud clip recogniser.
bool parakeet_supports_language(std::string_view language);

// ---- The fallback service ----
struct SonioxLanguage {
  std::string code;
  bool automatic = false;
};
SonioxLanguage soniox_language_code(std::string_view language);
// The product name, then the custom words, then the server's dictionary: trimmed, empty ones and
// case-insensitive repeats (ASCII) skipped.
std::vector<std::string> soniox_terms(const std::vector<std::string>& custom_words,
                                      const std::vector<std::string>& medical_dictionary);
// The compact start message (keys in ascending byte order).
std::string soniox_start_message(const std::string& api_key, std::string_view language,
                                 const std::vector<std::string>& custom_words,
                                 const std::vector<std::string>& medical_dictionary);

struct SonioxPiece {
  enum class Kind { Final, Partial } kind = Kind::Final;
  std::string text;
  bool operator==(const SonioxPiece&) const = default;
};
// What one message of the service means: pieces to deliver, a normal end, or an error text.
struct SonioxMessageOutcome {
  std::vector<SonioxPiece> pieces;
  bool finished = false;
  std::optional<std::string> error;
};
SonioxMessageOutcome read_soniox_message(std::string_view text);
// A clip transcript assembled from the pieces of the stream.
void append_soniox_piece(std::string& transcript, std::string& partial, const SonioxPiece& piece);

// Tab, visible ASCII and space, or bytes of 0x80 and above; no other control byte.
bool is_valid_header_value(std::string_view value);

// ---- The live dictation socket ----
inline constexpr std::string_view kLiveSubprotocol = "quillharbor-live.v1";

struct LiveMessage {
  enum class Kind { Ready, Partial, Final, End, Other } kind = Kind::Other;
  std::string text;
};
// None for an invalid message.
std::optional<LiveMessage> read_live_message(std::string_view text);
// "quillharbor-live.v1, ticket.<ticket>", or none when that is not a valid header value.
std::optional<std::string> live_subprotocol_value(std::string_view ticket);
std::string live_stop_message();
std::string live_renew_message(const std::string& ticket);

struct CloseFrame {
  std::uint16_t code = 0;
  std::string reason;
};
// "socket closed", or "socket closed (<code> <reason>)".
std::string websocket_close_text(const std::optional<CloseFrame>& frame);

// When to renew a lease of `lease_expires_at - issued_at` milliseconds: 5 minutes before it ends,
// never sooner than 30 s.
std::chrono::milliseconds lease_renewal_delay(std::int64_t lease_expires_at, std::int64_t issued_at);

}  // namespace qh::cloud_dictation
