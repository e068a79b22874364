/*
 * Checks the greedy Parakeet decode and the text functions around it: reading the vocabulary,
 * checking decoder scores, turning tokens into text and choosing which terms to bias towards. The
 * decode runs on a scripted decoder that gets the frame and the tokens so far and returns token
 * scores followed by duration scores. Its state values grow with each emitted token, so a test can
 * tell from a recorded state how many emissions came before it. Bad vocabularies and bad scores
 * are expected to come back as error values with fixed texts.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <limits>

#include "managers/medical_parakeet_decode.hpp"
#include "scripted_decoder.hpp"

using namespace qh::medical_parakeet;
using qh::test::pick;
using qh::test::ScriptedDecoder;

namespace {

// Skips the parser, so pieces are given with plain spaces, as they look after parsing.
Vocabulary vocab(std::vector<std::string> pieces, std::int32_t blank) { return Vocabulary{std::move(pieces), blank}; }

}  // namespace

// A case with an error leaves pieces and blank unchecked; the error only has to occur somewhere in
// the message.
struct VocabCase {
  const char* name;
  std::string text;
  std::vector<std::string> pieces;
  std::int32_t blank;
  const char* error;  // nullptr when it parses
};

inline void PrintTo(const VocabCase& c, std::ostream* os) { *os << c.name; }

class VocabularyParse : public ::testing::TestWithParam<VocabCase> {};

TEST_P(VocabularyParse, FollowsTheLineFormat) {
  const auto& c = GetParam();
  const auto parsed = parse_vocabulary(c.text);
  if (c.error) {
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
    return;
  }
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->pieces, c.pieces);
  EXPECT_EQ(parsed->blank_id, c.blank);
}

// The id is what follows the last space, after trailing blanks are cut: "a b 1" names piece "a b",
// while "a 1 x" fails on "x". The list is as long as the highest id needs, so "<blk> 3" alone
// makes four slots, and the id limit keeps one line from forcing a huge allocation. 4000000000 is
// a readable number and fails on that limit; the longer one already fails as a number. A repeated
// <blk> keeps both pieces, and the last one sets the blank id. Without any <blk> the blank id is
// -1.
INSTANTIATE_TEST_SUITE_P(
    Lines, VocabularyParse,
    ::testing::Values(
        VocabCase{"basic", "<unk> 0\n\xE2\x96\x81the 1\nre 2\n<blk> 3\n", {"<unk>", " the", "re", "<blk>"}, 3, nullptr},
        VocabCase{"crlf_and_trailing_space", "a 0\r\nb 1  \r\n<blk> 2", {"a", "b", "<blk>"}, 2, nullptr},
        VocabCase{"piece_with_space", "a b 1\n<blk> 0\n", {"<blk>", "a b"}, 0, nullptr},
        VocabCase{"gap_is_empty", "a 0\n<blk> 3\n", {"a", "", "", "<blk>"}, 3, nullptr},
        VocabCase{"later_line_wins", "a 0\nb 0\n<blk> 1\n<blk> 2\n", {"b", "<blk>", "<blk>"}, 2, nullptr},
        VocabCase{"plus_sign", "a +0\n<blk> +1\n", {"a", "<blk>"}, 1, nullptr},
        VocabCase{"no_space_line_ignored", "junk\na 0\n", {"a"}, -1, nullptr},
        VocabCase{"third_field_is_the_id", "a 1 x\n", {}, -1, "invalid digit"},
        VocabCase{"lone_sign", "a +\n", {}, -1, "invalid digit"},
        VocabCase{"negative", "a -1\n", {}, -1, "invalid digit"},
        VocabCase{"overflow", "a 99999999999999999999999\n", {}, -1, "too large"},
        VocabCase{"huge_id_refused", "a 4000000000\n<blk> 0\n", {}, -1, "exceeds the limit"},
        VocabCase{"empty", "\n\nnothing\n", {}, -1, "Empty Parakeet vocabulary"}),
    [](const auto& info) { return std::string(info.param.name); });

// The path is frame 0 (" a", stay), frame 0 ("b", +1), frame 1 (blank, +3), frame 4 (" c", +2),
// which reaches the length of 6. The space before "a" is dropped from the text, the one before "c"
// stays.
TEST(GreedyDecode, EmitsTokensAndCarriesStateOnlyOnEmissions) {
  // 0 "<blk>", 1 " a", 2 "b", 3 " c"
  const auto v = vocab({"<blk>", " a", "b", " c"}, 0);
  ScriptedDecoder dec([](std::size_t t, const std::vector<std::int32_t>& tokens) {
    if (t == 0 && tokens.empty()) return pick(4, 1, 0);  // " a", stay
    if (t == 0) return pick(4, 2, 1);                    // "b", advance 1
    if (t == 1) return pick(4, 0, 3);                    // blank, advance 3
    return pick(4, 3, 2);
  });
  const auto result = greedy_decode(dec, v, ScriptedDecoder::frames(6), 6, ScriptedDecoder::zero_state());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->tokens, (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(result->text, "ab c");
  ASSERT_EQ(dec.steps.size(), 4u);
  EXPECT_EQ(dec.steps[0].frame, 0u);
  EXPECT_EQ(dec.steps[1].frame, 0u);
  EXPECT_EQ(dec.steps[2].frame, 1u);
  EXPECT_EQ(dec.steps[3].frame, 4u);
  // The blank step left the state as it was: step 3 sees the state of the second emission.
  EXPECT_EQ(dec.steps[3].state.first.values[0], 2.0f);
  // Two tokens were emitted before the blank step, so it already sees 2; the step after it must
  // see the same value.
  EXPECT_EQ(dec.steps[2].state.first.values[0], 2.0f);
  // " c" also starts a word, but only 4 frames after the first checkpoint.
  ASSERT_EQ(result->checkpoints.size(), 1u);
  EXPECT_EQ(result->checkpoints[0].frame, 0u);
}

// Duration 0 would keep the decoder on one frame forever. After the tenth token the frame moves on
// anyway, so two frames give 20 tokens, with step 9 still on frame 0 and step 10 on frame 1.
TEST(GreedyDecode, TenTokensOnOneFrameForceAnAdvance) {
  const auto v = vocab({"<blk>", "x"}, 0);
  ScriptedDecoder dec([](std::size_t, const std::vector<std::int32_t>&) { return pick(2, 1, 0); });
  const auto result = greedy_decode(dec, v, ScriptedDecoder::frames(2), 2, ScriptedDecoder::zero_state());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->tokens.size(), 20u);
  EXPECT_EQ(dec.steps[9].frame, 0u);
  EXPECT_EQ(dec.steps[10].frame, 1u);
}

// Measured from the last checkpoint, frame 100 is too near to 0 and frame 200 too near to 170.
// Frame 340 is 170 frames on but inside a word, so the next checkpoint waits for the word start at
// 350.
TEST(GreedyDecode, CheckpointsAtWordStartsAtLeast160FramesApart) {
  // 0 blank, 1 " w" (word start), 2 "x" (inside a word)
  const auto v = vocab({"<blk>", " w", "x"}, 0);
  ScriptedDecoder dec([](std::size_t t, const std::vector<std::int32_t>&) {
    switch (t) {
      case 0:
      case 100:
      case 170:
      case 200:
      case 350:
        return pick(3, 1, 1);
      case 340:
        return pick(3, 2, 1);
      default:
        return pick(3, 0, 1);
    }
  });
  dec.record = false;
  const auto result = greedy_decode(dec, v, ScriptedDecoder::frames(400), 400, ScriptedDecoder::zero_state());
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->checkpoints.size(), 3u);
  EXPECT_EQ(result->checkpoints[1].frame, 170u);
  // Tokens of frames 0 and 100. The token at the checkpoint itself is not counted, so a search
  // restarting here decodes it again.
  EXPECT_EQ(result->checkpoints[1].token_count, 2u);
  EXPECT_EQ(result->checkpoints[1].decoder_state.first.values[0], 2.0f);  // state before the token
  EXPECT_EQ(result->checkpoints[2].frame, 350u);
  // Emissions at 0, 100, 170, 200 and 340.
  EXPECT_EQ(result->checkpoints[2].token_count, 5u);
}

// The script would emit "x" at once, so an empty result shows that the length of 0 is checked
// before the first decoder call.
TEST(GreedyDecode, ZeroLengthGivesNothing) {
  const auto v = vocab({"<blk>", "x"}, 0);
  ScriptedDecoder dec([](std::size_t, const std::vector<std::int32_t>&) { return pick(2, 1, 1); });
  const auto result = greedy_decode(dec, v, ScriptedDecoder::frames(3), 0, ScriptedDecoder::zero_state());
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->tokens.empty());
  EXPECT_EQ(result->text, "");
  EXPECT_EQ(dec.calls, 0u);
}

// Tokens 1 and 2 tie at 5.0, and durations 1 and 2 tie at 2.0. Taking the higher index gives token
// 2 and a step of 2, so four frames yield two tokens; the lower index would give four times token
// 1.
TEST(GreedyDecode, TiesGoToTheHighestIndex) {
  const auto v = vocab({"<blk>", "a", "b"}, 0);
  ScriptedDecoder dec([](std::size_t, const std::vector<std::int32_t>&) {
    return std::vector<float>{1.0f, 5.0f, 5.0f, 0.0f, 2.0f, 2.0f, 0.0f, 0.0f};
  });
  const auto result = greedy_decode(dec, v, ScriptedDecoder::frames(4), 4, ScriptedDecoder::zero_state());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->tokens, (std::vector<std::int32_t>{2, 2}));  // duration index 2 each time
}

// The logits are given as shape, values and a flag that is false for noncontiguous data.
struct LogitCase {
  const char* name;
  qh::parakeet::DecoderLogits logits;
  const char* error;
};

inline void PrintTo(const LogitCase& c, std::ostream* os) { *os << c.name; }

class LogitChecks : public ::testing::TestWithParam<LogitCase> {};

// With a vocabulary of 2 the decoder has to answer 2 + 5 = 7 scores.
TEST_P(LogitChecks, RefuseBadDecoderOutput) {
  const auto r = checked_logits(GetParam().logits, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), GetParam().error);
}

// The infinity sits in the last duration score, so the finite check has to cover the durations as
// well as the tokens. The shape with a leading 1 fails on its value, not on its shape.
INSTANTIATE_TEST_SUITE_P(
    Outputs, LogitChecks,
    ::testing::Values(
        LogitCase{"zero_dim", {{}, {1.0f}, true}, "Unsupported Parakeet TDT duration head"},
        LogitCase{"wrong_size", {{6}, std::vector<float>(6, 0.0f), true}, "Unsupported Parakeet TDT duration head"},
        LogitCase{"noncontiguous", {{7}, std::vector<float>(7, 0.0f), false}, "Noncontiguous decoder output"},
        LogitCase{"nan", {{7}, {0, 0, std::nanf(""), 0, 0, 0, 0}, true}, "Nonfinite Parakeet logits"},
        LogitCase{"inf",
                  {{1, 7}, {0, 0, 0, 0, 0, 0, std::numeric_limits<float>::infinity()}, true},
                  "Nonfinite Parakeet logits"}),
    [](const auto& info) { return std::string(info.param.name); });

// Punctuation separates words, runs of separators become one space and the ends are trimmed.
// Lower-casing and separators go beyond ASCII: "Ä" becomes "ä" and the long dash splits like a
// hyphen.
TEST(TextFunctions, NormalizeAndDetokenize) {
  EXPECT_EQ(normalize_term("Heart-Failure (CHF)"), "heart failure chf");
  EXPECT_EQ(normalize_term("  Kt/V "), "kt v");
  EXPECT_EQ(normalize_term("ÄRZTE–Brief"), "ärzte brief");
  const auto v = vocab({"<blk>", " hello", "", " world"}, 0);
  EXPECT_EQ(detokenize(v, {1, 2, 3}), "hello world");
}

struct SelectCase {
  const char* name;
  const char* baseline;
  const char* term;
  bool selected;
};

inline void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.name; }

class TermSelection : public ::testing::TestWithParam<SelectCase> {};

TEST_P(TermSelection, PicksNearMissesOnly) {
  const auto& c = GetParam();
  const auto chosen = select_biasing_terms(c.baseline, {c.term});
  EXPECT_EQ(!chosen.empty(), c.selected);
}

// Neighbouring words are joined before comparing, so "hydro chloro thiazid" is one letter short of
// its term and gets selected. When the joined words equal the term, nothing is selected.
// "metformin" is as close to its term as "abcde fghi" (one edit in ten, 0.9) and is still refused;
// the case name puts that down to the catalog.
INSTANTIATE_TEST_SUITE_P(
    Cases, TermSelection,
    ::testing::Values(SelectCase{"split_and_short", "take hydro chloro thiazid daily", "hydrochlorothiazide", true},
                      SelectCase{"split_but_exact", "abcde fghij", "abcdefghij", false},
                      SelectCase{"split_one_short", "abcde fghi", "abcdefghij", true},
                      SelectCase{"short_term", "lasics twice", "Lasix", false},
                      SelectCase{"catalog_span", "metformin", "metforminn", false},
                      SelectCase{"far_away", "the patient walked home", "hydrochlorothiazide", false},
                      SelectCase{"empty_baseline", "", "hydrochlorothiazide", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Similarity is 1 minus edits divided by the longer length. In "äbc" the first letter takes two
// bytes but counts as one character, so one edit in three remains; counting bytes would give 0.5.
TEST(TermSelection, SimilarityIsOverCharacters) {
  EXPECT_DOUBLE_EQ(normalized_similarity("", ""), 1.0);
  EXPECT_DOUBLE_EQ(normalized_similarity("abcd", "abce"), 0.75);
  EXPECT_DOUBLE_EQ(normalized_similarity("äbc", "abc"), 1.0 - 1.0 / 3.0);
}
