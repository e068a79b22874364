/*
 * Turns the parts of a dictation into what goes over the wire and reads back what the recognisers
 * answer. Each function works on its arguments alone and keeps no state between calls. Going out,
 * context text is cut to a limit and made fit for a header, samples become a WAV file, and
 * language and word lists feed the Soniox start message. Coming in, JSON becomes pieces, a live
 * message or an error text. Malformed input is reported through the return value, so callers check
 * that before using the text.
 */
#include "managers/cloud_dictation_text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio_toolkit/unicode.hpp"
#include "build_config.hpp"
#include "core/base64url.hpp"
#include "core/decode.hpp"

namespace qh::cloud_dictation {

namespace unicode = audio_toolkit::unicode;

namespace {

// In UTF-8 the bytes after a character's first have the form 10xxxxxx. Skipping them makes a byte
// loop count characters.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Changes A to Z only. Bytes of multi-byte characters pass through untouched, so UTF-8 stays valid
// and the result does not depend on the locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Writes the low byte first whatever the host's byte order, as RIFF files require.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_tag(std::vector<std::uint8_t>& out, std::string_view tag) { out.insert(out.end(), tag.begin(), tag.end()); }

// The primary subtag of a trimmed, ASCII-lower-cased language text.
std::string primary_subtag(std::string_view language) {
  // "pt-BR" and " PT_br " both give "pt"; a text without a separator is kept whole, and a blank
  // one gives an empty string.
  std::string lower = ascii_lower(unicode::trim_white_space(language));
  const auto cut = lower.find_first_of("-_");
  if (cut != std::string::npos) lower.resize(cut);
  return lower;
}

}  // namespace

// Returns a view into the caller's text, which must outlive it.
std::string_view first_chars(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    // The limit is tested at the first byte of the next character, so the kept part ends after all
    // bytes of the last one. With "éa" and limit 1 the cut falls at byte 2, not inside "é".
    if (count == limit) return text.substr(0, i);
    ++count;
  }
  return text;
}

bool is_blank(std::string_view text) { return unicode::trim_white_space(text).empty(); }

std::string trimmed(std::string_view text) { return std::string(unicode::trim_white_space(text)); }

std::optional<std::string> before_cursor_tail(std::string_view text) {
  if (is_blank(text)) return std::nullopt;
  const std::size_t count = unicode::char_count(text);
  std::string_view kept = text;
  if (count > kBeforeCursorLimit) {
    // For 250 characters, `skip` is 10: the loop passes ten first bytes and stops at the eleventh.
    // Because the stop is tested only on first bytes, the tail never begins in the middle of a
    // character.
    std::size_t skip = count - kBeforeCursorLimit;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
      if (is_continuation(text[i])) continue;
      if (skip == 0) break;
      --skip;
    }
    kept = text.substr(i);
  }
  // The whole text may hold words while its last 240 characters are only white space, so the kept
  // part is tested again.
  if (is_blank(kept)) return std::nullopt;
  return std::string(kept);
}

// Trimming comes after the cut, so the result can be shorter than `limit` even for a long text.
// Inner gaps stay: "Café – Notes" becomes "Caf  Notes" with two spaces.
std::optional<std::string> header_value_limited(std::string_view text, std::size_t limit) {
  std::string kept;
  for (char c : text) {
    if (kept.size() == limit) break;
    // Bytes of 0x80 and above fail this test whether `char` is signed (negative) or unsigned
    // (above 0x7E).
    if (c >= 0x20 && c <= 0x7E) kept.push_back(c);
  }
  std::string out = trimmed(kept);
  if (out.empty()) return std::nullopt;
  return out;
}

// The limit counts characters before encoding, so the header value is longer: 4000 characters of 4
// bytes each are 16,000 bytes and 21,334 base64 characters. White space around the prefix is kept.
std::optional<std::string> header_value_base64url(std::string_view text, std::size_t limit) {
  const std::string_view prefix = first_chars(text, limit);
  if (is_blank(prefix)) return std::nullopt;
  return base64url::encode(prefix);
}

// Both kinds of slash separate components on any platform. A path ending in one gives an empty
// stem, and only the last extension goes: "a/b.tar.gz" gives "b.tar".
std::string file_stem(std::string_view path) {
  const auto slash = path.find_last_of("\\/");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::int16_t pcm16_sample(float sample) {
  // NaN would pass through the clamp, and converting it to an integer is undefined, so it is
  // handled first.
  if (std::isnan(sample)) return 0;
  // The scale is 32767 on both sides, so -1.0 gives -32767 and -32768 is never produced; 0.5 gives
  // 16383.5, truncated to 16383.
  const double v = std::clamp(static_cast<double>(sample), -1.0, 1.0) * 32767.0;
  return static_cast<std::int16_t>(std::trunc(v));
}

// Samples past the limit are dropped from the end. The limit also keeps the sizes within 32 bits:
// 28,800,000 samples are 57,600,000 bytes, or 30 minutes at 16 kHz.
std::vector<std::uint8_t> encode_wav_pcm16(std::span<const float> samples, std::uint32_t sample_rate) {
  const std::size_t n = std::min(samples.size(), kSampleLimit);
  const auto data_size = static_cast<std::uint32_t>(n * 2);
  std::vector<std::uint8_t> out;
  out.reserve(44 + data_size);
  put_tag(out, "RIFF");
  // The RIFF size leaves out its own tag and size field: the 44-byte header minus 8 is 36, plus
  // the data.
  put_u32(out, 36 + data_size);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  // The format chunk's body is 16 bytes: format 1 (PCM), one channel, sample rate, bytes per
  // second, bytes per frame and bits per sample. At 16,000 Hz the byte rate is 32,000. These
  // fields must change together if the channel count or sample width ever does.
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, 1);
  put_u32(out, sample_rate);
  put_u32(out, sample_rate * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  put_tag(out, "data");
  put_u32(out, data_size);
  for (std::size_t i = 0; i < n; ++i) put_u16(out, static_cast<std::uint16_t>(pcm16_sample(samples[i])));
  return out;
}

// No language, "auto" and "multi" count as supported, since they leave the choice to the
// recogniser. Otherwise only the primary subtag decides, so "pt-BR" passes and "ja" does not.
bool parakeet_supports_language(std::string_view language) {
  const std::string lower = ascii_lower(unicode::trim_white_space(language));
  if (lower.empty() || lower == "auto" || lower == "multi") return true;
  static constexpr std::string_view kLanguages[] = {"multi", "bg", "hr", "cs", "da", "nl", "en", "et", "fi",
                                                    "fr",    "de", "el", "hu", "it", "lv", "lt", "mt", "pl",
                                                    "pt",    "ro", "ru", "sk", "sl", "es", "sv", "uk"};
  const std::string primary = primary_subtag(lower);
  return std::ranges::find(kLanguages, primary) != std::end(kLanguages);
}

// When `automatic` is set, `code` may still hold "auto", "multi" or nothing, so test the flag
// before using the code as a language.
SonioxLanguage soniox_language_code(std::string_view language) {
  SonioxLanguage out;
  out.code = primary_subtag(language);
  out.automatic = out.code.empty() || out.code == "auto" || out.code == "multi";
  return out;
}

// The first spelling of a term wins, so the order of the calls below is also the order of
// precedence: a custom word keeps its capitals over the same word in the dictionary.
std::vector<std::string> soniox_terms(const std::vector<std::string>& custom_words,
                                      const std::vector<std::string>& medical_dictionary) {
  std::vector<std::string> terms;
  std::vector<std::string> seen;
  auto add = [&](std::string_view candidate) {
    std::string term = trimmed(candidate);
    if (term.empty()) return;
    // Lower-casing covers ASCII only, so "Étude" and "étude" remain two terms.
    std::string key = ascii_lower(term);
    if (std::ranges::find(seen, key) != seen.end()) return;
    seen.push_back(std::move(key));
    terms.push_back(std::move(term));
  };
  add(build::kProductName);
  for (const auto& w : custom_words) add(w);
  for (const auto& w : medical_dictionary) add(w);
  return terms;
}

std::string soniox_start_message(const std::string& api_key, std::string_view language,
                                 const std::vector<std::string>& custom_words,
                                 const std::vector<std::string>& medical_dictionary) {
  const SonioxLanguage lang = soniox_language_code(language);
  json message = json::object();
  message["api_key"] = api_key;
  // The audio is raw samples without a header, so format, channel count and rate stated here must
  // match what the stream sends.
  message["audio_format"] = "pcm_s16le";
  message["context"] = {{"general", json::array({{{"key", "domain"}, {"value", "Healthcare"}}})},
                        {"terms", soniox_terms(custom_words, medical_dictionary)}};
  message["enable_endpoint_detection"] = true;
  message["enable_language_identification"] = lang.automatic;
  // A hint is sent only for a definite language; in the automatic case the code is no language and
  // identification is switched on instead.
  if (!lang.automatic) message["language_hints"] = json::array({lang.code});
  message["model"] = "stt-rt-v4";
  message["num_channels"] = 1;
  message["sample_rate"] = 16000;
  return message.dump();
}

// Pieces are added only after the whole message has been checked, so an outcome with an error
// never carries any. `finished` may already be set when an error is returned, so callers should
// look at the error first.
SonioxMessageOutcome read_soniox_message(std::string_view text) {
  SonioxMessageOutcome out;
  auto fail = [&](const std::string& cause) {
    out.error = "invalid Soniox message: " + cause;
    return out;
  };
  auto parsed = json_strict::parse(text);
  if (!parsed) return fail(parsed.error());
  const json& j = *parsed;
  if (!j.is_object()) return fail(decode::invalid_type(j, "struct SonioxResponse"));
  std::string final_text;
  std::string partial_text;
  // A message without tokens is valid and gives no text. Only the two error fields below may be
  // null; a null `tokens` or `finished` is an error.
  if (auto it = j.find("tokens"); it != j.end()) {
    if (!it->is_array()) return fail(decode::invalid_type(*it, "a sequence"));
    for (const auto& token : *it) {
      if (!token.is_object()) return fail(decode::invalid_type(token, "struct SonioxWord"));
      auto t = token.find("text");
      if (t == token.end()) return fail(decode::missing_field("text"));
      if (!t->is_string()) return fail(decode::invalid_type(*t, "a string"));
      auto f = token.find("is_final");
      if (f == token.end()) return fail(decode::missing_field("is_final"));
      if (!f->is_boolean()) return fail(decode::invalid_type(*f, "a boolean"));
      const std::string& word = t->get_ref<const std::string&>();
      // These tokens are markers of the service, not speech, and would otherwise end up in the
      // dictated text.
      if (word == "<end>" || word == "<fin>") continue;
      (f->get<bool>() ? final_text : partial_text) += word;
    }
  }
  if (auto it = j.find("finished"); it != j.end()) {
    if (!it->is_boolean()) return fail(decode::invalid_type(*it, "a boolean"));
    out.finished = it->get<bool>();
  }
  std::optional<std::int64_t> error_code;
  if (auto it = j.find("error_code"); it != j.end() && !it->is_null()) {
    auto code = decode::value<std::int64_t>(*it);
    if (!code) return fail(code.error());
    error_code = *code;
  }
  std::string error_message;
  if (auto it = j.find("error_message"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return fail(decode::invalid_type(*it, "a string"));
    error_message = it->get<std::string>();
  }
  // Only a code makes this a service error; a message text without one is ignored. Tokens that
  // came with the error are discarded.
  if (error_code) {
    out.error = "Soniox error " + std::to_string(*error_code) + ": " + error_message;
    return out;
  }
  const std::string final_trimmed = trimmed(final_text);
  if (!final_trimmed.empty()) out.pieces.push_back({SonioxPiece::Kind::Final, final_trimmed});
  // The last message yields no partial: provisional text in it is dropped.
  if (out.finished) return out;
  const std::string partial_trimmed = trimmed(partial_text);
  if (!partial_trimmed.empty()) {
    out.pieces.push_back({SonioxPiece::Kind::Partial, partial_trimmed});
  } else if (!final_trimmed.empty()) {
    // An empty partial after final text says that nothing provisional is left.
    out.pieces.push_back({SonioxPiece::Kind::Partial, ""});
  }
  return out;
}

// Finals accumulate, while each partial replaces the one before. Final "take", partial "two",
// final "two daily" leave "take two daily" and an empty partial.
void append_soniox_piece(std::string& transcript, std::string& partial, const SonioxPiece& piece) {
  if (piece.kind == SonioxPiece::Kind::Final) {
    if (!transcript.empty()) transcript.push_back(' ');
    transcript += piece.text;
    partial.clear();
  } else {
    partial = piece.text;
  }
}

// An unknown type is no failure: it gives kind Other, which callers can pass over. A partial or
// final without a string `text` gives none.
std::optional<LiveMessage> read_live_message(std::string_view text) {
  auto parsed = json_strict::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& j = *parsed;
  auto type = j.find("type");
  if (type == j.end() || !type->is_string()) return std::nullopt;
  const std::string& tag = type->get_ref<const std::string&>();
  LiveMessage message;
  if (tag == "ready") {
    message.kind = LiveMessage::Kind::Ready;
  } else if (tag == "end") {
    message.kind = LiveMessage::Kind::End;
  } else if (tag == "partial" || tag == "final") {
    message.kind = tag == "partial" ? LiveMessage::Kind::Partial : LiveMessage::Kind::Final;
    auto t = j.find("text");
    if (t == j.end() || !t->is_string()) return std::nullopt;
    message.text = t->get<std::string>();
  }
  return message;
}

// Carriage return and line feed, which would end the header early, are among the refused bytes, as
// is DEL (0x7F). An empty value passes.
bool is_valid_header_value(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '\t' || (b >= 0x20 && b <= 0x7E) || b >= 0x80) continue;
    return false;
  }
  return true;
}

// The joined value is checked, so a ticket containing a control byte yields none.
std::optional<std::string> live_subprotocol_value(std::string_view ticket) {
  std::string value = std::string(kLiveSubprotocol) + ", ticket." + std::string(ticket);
  if (!is_valid_header_value(value)) return std::nullopt;
  return value;
}

std::string live_stop_message() { return json{{"type", "stop"}}.dump(); }

std::string live_renew_message(const std::string& ticket) { return json{{"ticket", ticket}, {"type", "renew"}}.dump(); }

std::string websocket_close_text(const std::optional<CloseFrame>& frame) {
  if (!frame) return "socket closed";
  return "socket closed (" + std::to_string(frame->code) + " " + frame->reason + ")";
}

std::chrono::milliseconds lease_renewal_delay(std::int64_t lease_expires_at, std::int64_t issued_at) {
  std::int64_t lease = 0;
  // If the difference does not fit in 64 bits, it is set to the nearest end of the range: a
  // positive `issued_at` can only overflow downward, a negative one only upward.
  if (__builtin_sub_overflow(lease_expires_at, issued_at, &lease)) {
    lease = issued_at > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  lease = std::max<std::int64_t>(lease, 0);
  // A lease of 3,600,000 ms gives 3,300,000 (55 minutes). One of 310,000 leaves 10,000 and is
  // raised to 30,000, as are zero and negative leases, so that renewals cannot follow each other
  // without a pause.
  const std::int64_t left = lease > 300'000 ? lease - 300'000 : 0;
  return std::chrono::milliseconds(left > 30'000 ? left : 30'000);
}

}  // namespace qh::cloud_dictation
