// The small encodings of cloud dictation: header values, the WAV file, language routes, the
// fallback service's start message and messages, the live socket's messages, the lease delay.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/base64url.hpp"
#include "core/json.hpp"
#include "managers/cloud_dictation.hpp"
#include "managers/cloud_dictation_text.hpp"

namespace qh::cloud_dictation {
namespace {

// Reads four bytes, lowest first. The top byte is widened to unsigned before the shift, because a
// value of 128 or more shifted by 24 would not fit a signed int.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
// The cast brings back the sign: the bytes 01 80 make 0x8001, which is -32767.
std::int16_t s16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::int16_t>(b[at] | (b[at + 1] << 8));
}

TEST(HeaderValues, LimitedKeepsPrintableAsciiOnlyAndTrims) {
  // Non-ASCII letters are dropped, not replaced, and spaces at both ends go. When nothing is left
  // the result is nullopt, so the caller can leave the header out.
  EXPECT_EQ(header_value_limited("  word  ", 80), "word");
  EXPECT_EQ(header_value_limited("\t", 80), std::nullopt);
  EXPECT_EQ(header_value_limited("\u00e9\u00e8", 80), std::nullopt);
  EXPECT_EQ(header_value_limited("Caf\u00e9", 80), "Caf");
  EXPECT_EQ(header_value_limited(std::string(100, 'a'), 80), std::string(80, 'a'));
}

TEST(HeaderValues, Base64UrlEncodesThePrefixAsItIs) {
  // Unlike the plain header value, the leading space survives here; text that is entirely blank
  // still gives nullopt.
  EXPECT_EQ(header_value_base64url(" a", 240), base64url::encode(std::string_view(" a")));
  EXPECT_EQ(header_value_base64url("   ", 240), std::nullopt);
  const std::string long_text(300, 'x');
  EXPECT_EQ(header_value_base64url(long_text, 240), base64url::encode(std::string_view(std::string(240, 'x'))));
  // Characters, not bytes: 5 two-byte letters cut after 3.
  EXPECT_EQ(header_value_base64url("\u00e9\u00e9\u00e9\u00e9\u00e9", 3),
            base64url::encode(std::string_view("\u00e9\u00e9\u00e9")));
  // Runs of set bits give the 6-bit groups that ordinary base64 writes as + and /. Neither these
  // nor the = padding may show up.
  const auto encoded = *header_value_base64url("\xff\xfe?>~~~~ subjects??", 240);
  EXPECT_EQ(encoded.find_first_of("+/="), std::string::npos);
}

TEST(HeaderValues, BeforeCursorTailKeepsTheLast240Characters) {
  const std::string text = "A" + std::string(240, 'b');
  EXPECT_EQ(before_cursor_tail(text), std::string(240, 'b'));
  // The cut comes before the test for blank text: the last 240 characters are all spaces, so the
  // ten x's in front do not count.
  EXPECT_EQ(before_cursor_tail(std::string(10, 'x') + std::string(240, ' ')), std::nullopt);
  EXPECT_EQ(before_cursor_tail("Dear Dr. Smith, "), "Dear Dr. Smith, ");
}

TEST(HeaderValues, FileStemDropsOnlyTheLastExtension) {
  // Both kinds of slash separate folders, and a dot at the very start of a name does not begin an
  // extension.
  EXPECT_EQ(file_stem("C:\\Tools\\My.Editor.exe"), "My.Editor");
  EXPECT_EQ(file_stem("/usr/bin/.hidden"), ".hidden");
  EXPECT_EQ(file_stem("/usr/bin/gedit"), "gedit");
}

TEST(Wav, HeaderAndSamplesAsSpecified) {
  std::vector<float> samples(16000, 0.0f);
  samples[0] = 1.5f;
  samples[1] = -1.0f;
  samples[2] = 0.5f;
  samples[3] = std::numeric_limits<float>::quiet_NaN();
  samples[4] = 0.99999f;
  const auto wav = encode_wav_pcm16(samples, 16000);
  ASSERT_EQ(wav.size(), 32044u);
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  // The size field leaves out its own 8 leading bytes: 32044 - 8 = 32036.
  EXPECT_EQ(u32_at(wav, 4), 32036u);
  EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32_at(wav, 16), 16u);
  EXPECT_EQ(u32_at(wav, 24), 16000u);
  // Bytes per second: 16000 samples of two bytes.
  EXPECT_EQ(u32_at(wav, 28), 32000u);
  EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
  EXPECT_EQ(u32_at(wav, 40), 32000u);
  // Samples are clamped to the range -1 to 1, multiplied by 32767 and cut toward zero. So 1.5
  // gives 32767, -1 gives -32767 and not -32768, 0.5 gives 16383 from 16383.5, and 0.99999 gives
  // 32766. NaN becomes silence.
  EXPECT_EQ(s16_at(wav, 44), 32767);
  EXPECT_EQ(s16_at(wav, 46), -32767);
  EXPECT_EQ(s16_at(wav, 48), 16383);
  EXPECT_EQ(s16_at(wav, 50), 0);
  EXPECT_EQ(s16_at(wav, 52), 32766);
}

TEST(LiveAudio, FramesBecomeTheSameSamplesAsTheWavRoute) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Infinities clamp like other values out of range, and NaN of either sign becomes 0.
  const std::vector<float> samples{nan, -nan, inf, -inf, 1.5f, -1.0f, 0.5f, 0.99999f, -0.0f};
  const AudioChunk live = to_pcm16(samples);
  EXPECT_EQ(live, (AudioChunk{0, 0, 32767, -32767, 32767, -32767, 16383, 32766, 0}));
  const auto wav = encode_wav_pcm16(samples, 16000);
  // The samples start after the 44-byte header, two bytes each, so both routes are compared value
  // by value.
  for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(s16_at(wav, 44 + 2 * i), live[i]) << i;
}

TEST(Routes, ClipLanguagesTakeTheDictateRoute) {
  // Case, region and the kind of separator do not matter, and an empty language counts as
  // supported.
  for (const char* yes : {"de-AT", "EN_gb", "MULTI", "auto", "", "multi-xx", "el"}) {
    EXPECT_TRUE(parakeet_supports_language(yes)) << yes;
  }
  // "auto-detect" is refused here although "auto" passes; the start message below does treat it as
  // automatic.
  for (const char* no : {"ja", "zh-CN", "auto-detect"}) EXPECT_FALSE(parakeet_supports_language(no)) << no;
}

TEST(Soniox, StartMessageCarriesLanguageAndTerms) {
  const json en = json::parse(soniox_start_message("key", "en-US", {" cardiology ", "", "Quillharbor", "Cardiology"},
                                                   {"QUILLHARBOR", "Metoprolol"}));
  EXPECT_EQ(en["language_hints"], json::array({"en"}));
  EXPECT_EQ(en["enable_language_identification"], false);
  // Terms are trimmed, empty ones dropped, and repeats that differ only in case removed across
  // both lists, so "Cardiology" and "QUILLHARBOR" vanish. "Quillharbor" comes first although the
  // list has it later.
  EXPECT_EQ(en["context"]["terms"], json::array({"Quillharbor", "cardiology", "Metoprolol"}));
  EXPECT_EQ(en["model"], "stt-rt-v4");
  EXPECT_EQ(en["api_key"], "key");
  // These match after trimming and without regard to case. The service then identifies the
  // language itself, so no hint may be sent.
  for (const char* automatic : {"", "auto", "MULTI", "  multi  ", "Auto-detect"}) {
    const json m = json::parse(soniox_start_message("k", automatic, {}, {}));
    EXPECT_TRUE(m["enable_language_identification"].get<bool>()) << automatic;
    EXPECT_FALSE(m.contains("language_hints")) << automatic;
  }
  // Compact, keys in ascending byte order.
  const std::string text = soniox_start_message("k", "en", {}, {});
  EXPECT_EQ(text.rfind("{\"api_key\":\"k\",\"audio_format\":\"pcm_s16le\",\"context\":{\"general\":[", 0), 0u);
}

TEST(Soniox, MessagesBecomePieces) {
  using K = SonioxPiece::Kind;
  struct Case {
    const char* message;
    std::vector<SonioxPiece> pieces;
    bool finished;
  };
  // Final tokens are joined into one piece, and the rest follow as a trimmed partial, which is
  // sent even when empty. The markers <end> and <fin> are not text, and a message with nothing
  // else gives no pieces. A finished message drops its partial altogether.
  const Case cases[] = {
      {R"({"tokens":[{"text":"Hel","is_final":true},{"text":"lo","is_final":true},{"text":" wor","is_final":false}]})",
       {{K::Final, "Hello"}, {K::Partial, "wor"}},
       false},
      {R"({"tokens":[{"text":"Done","is_final":true}]})", {{K::Final, "Done"}, {K::Partial, ""}}, false},
      {R"({"tokens":[{"text":"<end>","is_final":true},{"text":"<fin>","is_final":false}]})", {}, false},
      {R"({"tokens":[{"text":"last","is_final":true},{"text":"x","is_final":false}],"finished":true})",
       {{K::Final, "last"}},
       true},
  };
  for (const auto& c : cases) {
    const auto outcome = read_soniox_message(c.message);
    EXPECT_FALSE(outcome.error) << c.message;
    EXPECT_EQ(outcome.pieces, c.pieces) << c.message;
    EXPECT_EQ(outcome.finished, c.finished) << c.message;
  }
  // A missing error message leaves the text after the colon empty.
  EXPECT_EQ(read_soniox_message(R"({"error_code":401})").error, "Soniox error 401: ");
  EXPECT_TRUE(read_soniox_message("not json").error->starts_with("invalid Soniox message: "));
  // A token without is_final makes the whole message invalid; it is not taken as partial.
  EXPECT_TRUE(read_soniox_message(R"({"tokens":[{"text":"x"}]})").error->starts_with("invalid Soniox message: "));
}

TEST(LiveSocket, MessagesAreReadByTheirExactTag) {
  using K = LiveMessage::Kind;
  EXPECT_EQ(read_live_message(R"({"type":"ready","extra":1})")->kind, K::Ready);
  // The tag is case-sensitive, and an unknown one is a message of kind Other, not a failure.
  EXPECT_EQ(read_live_message(R"({"type":"Ready"})")->kind, K::Other);
  EXPECT_FALSE(read_live_message(R"({"type":1})"));
  EXPECT_FALSE(read_live_message(R"({"text":"x"})"));
  EXPECT_FALSE(read_live_message(R"({"type":"final"})"));
  // A repeated key is refused, so the meaning of a message cannot depend on which copy a parser
  // keeps.
  EXPECT_FALSE(read_live_message(R"({"type":"ready","type":"end"})"));
  const auto final = read_live_message(R"({"type":"final","text":"","n":3})");
  ASSERT_TRUE(final);
  EXPECT_EQ(final->kind, K::Final);
  // An empty text is accepted; only a final message with no text field at all is refused.
  EXPECT_EQ(final->text, "");
  EXPECT_EQ(live_stop_message(), R"({"type":"stop"})");
  EXPECT_EQ(live_renew_message("t1"), R"({"ticket":"t1","type":"renew"})");
  EXPECT_EQ(live_subprotocol_value("abc"), "quillharbor-live.v1, ticket.abc");
  // A line break must not get into a header value, so such a ticket gives no value at all.
  EXPECT_EQ(live_subprotocol_value("a\nb"), std::nullopt);
  EXPECT_EQ(websocket_close_text(CloseFrame{4001, "expired"}), "socket closed (4001 expired)");
  // The space after the code stays even when the reason is empty.
  EXPECT_EQ(websocket_close_text(CloseFrame{1000, ""}), "socket closed (1000 )");
  EXPECT_EQ(websocket_close_text(std::nullopt), "socket closed");
}

TEST(LiveSocket, LeaseRenewalDelay) {
  using std::chrono::milliseconds;
  // Renewal is due 300000 ms before the lease ends, but no sooner than 30000 ms from now. A lease
  // of 330500 ms gives 30500; from 330000 down the lower bound applies.
  EXPECT_EQ(lease_renewal_delay(3'600'000, 0), milliseconds(3'300'000));
  EXPECT_EQ(lease_renewal_delay(600'000, 0), milliseconds(300'000));
  EXPECT_EQ(lease_renewal_delay(330'500, 0), milliseconds(30'500));
  for (std::int64_t lease : {330'000, 100'000, 0}) EXPECT_EQ(lease_renewal_delay(lease, 0), milliseconds(30'000));
  // The difference of these two does not fit into 64 bits. If it wrapped around, it would turn
  // into a positive delay, so the expected result is the lower bound.
  EXPECT_EQ(lease_renewal_delay(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()),
            milliseconds(30'000));
}

}  // namespace
}  // namespace qh::cloud_dictation
