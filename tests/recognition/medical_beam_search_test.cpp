/*
 * Checks the term-biased beam search for Parakeet, from its parts up to whole runs. Terms go into
 * a trie, text pieces walk it and earn bonuses, candidates are cut to a score window and the beam
 * is pruned. The whole searches run on a scripted decoder whose scores follow from the frame and
 * the tokens so far. Each search takes a baseline, from a greedy decode or made by hand, whose
 * checkpoints say where its segments start.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <cmath>

#include "managers/medical_beam_search.hpp"
#include "scripted_decoder.hpp"

using namespace qh::medical_parakeet;
using qh::test::pick;
using qh::test::ScriptedDecoder;

namespace {

// Node 0 is the trie root, so tests that do not look at term progress can leave the node out.
BeamHypothesis hyp(std::vector<std::int32_t> tokens, float score, std::size_t node = 0) {
  return BeamHypothesis{std::move(tokens), ScriptedDecoder::zero_state(), node, score};
}

}  // namespace

// Keys are normalized and wrapped in spaces, so "Diabetes!" gives " diabetes " again and adds no
// node. That leaves the root, 10 nodes for " diabetes " and 6 more for " betes ", which shares the
// leading space: 17 in all.
TEST(TermTrie, SharedPathsAndFailureLinks) {
  const auto trie = TermTrie::build({"diabetes", "Diabetes!", "betes"});
  // " diabetes " and " betes ": root, then the shared leading space.
  const std::size_t start = trie.start_node();
  // The walk begins behind the leading space, not at the root, so a term can match at the very
  // start of a text.
  EXPECT_NE(start, 0u);
  EXPECT_EQ(trie.nodes.size(), 1u + 10u + 6u);
  // The node after " dia" + "betes" fails over to the path of " betes"? Only when a key continues
  // from a suffix: "b" after " dia" has no such path (keys begin with a space), so it fails to root.
  std::size_t node = start;
  for (char c : std::string("diab")) node = trie.nodes[node].children.at(static_cast<char32_t>(c));
  // One for the leading space and four for the letters.
  EXPECT_EQ(trie.nodes[node].depth, 5u);
  EXPECT_EQ(trie.nodes[node].fail, 0u);
}

// The shorter term ends on the way to the longer one, so the walk passes two term ends and earns
// 18 at each. The trailing space in the text matters: a key ends with a space, and without it the
// second term would stay incomplete.
TEST(TermBonus, CompletingTwoNestedTermsEarnsTwice) {
  const auto trie = TermTrie::build({"diabetes", "diabetes mellitus"});
  const auto [node, bonus] = term_bonus(trie, trie.start_node(), "diabetes mellitus ");
  EXPECT_TRUE(trie.nodes[node].is_term_end);
  EXPECT_FLOAT_EQ(bonus, 36.0f);
}

struct BonusCase {
  const char* name;
  std::vector<std::string> pieces;
  float total;
};

// GoogleTest finds this by the type's namespace and prints the name in failure messages, instead
// of the raw bytes.
inline void PrintTo(const BonusCase& c, std::ostream* os) { *os << c.name; }

class TermBonusWalk : public ::testing::TestWithParam<BonusCase> {};

TEST_P(TermBonusWalk, PotentialAndCompletion) {
  const auto trie = TermTrie::build({"metoprolol", "AFib"});
  std::size_t node = trie.start_node();
  float total = 0.0f;
  // The node carries over from piece to piece, so "meto" and "prolol" count as one word;
  // restarting it would lose the match.
  for (const auto& piece : GetParam().pieces) {
    const auto [next, bonus] = term_bonus(trie, node, piece);
    node = next;
    total += bonus;
  }
  EXPECT_FLOAT_EQ(total, GetParam().total);
}

// Each matched letter is worth 1.5, so "meto" gives 6 and nine letters 13.5. The end of the word
// brings the total to 18 whatever the term's length, so the comma after "metoprolol" adds only 3
// to the 15 already paid. A mismatch takes the partial credit back: 6 for "meto", then -6 for "x".
INSTANTIATE_TEST_SUITE_P(Walks, TermBonusWalk,
                         ::testing::Values(BonusCase{"partial", {"meto"}, 6.0f},
                                           BonusCase{"complete_on_comma", {"meto", "prolol", ","}, 18.0f},
                                           BonusCase{"complete_on_full_stop", {"afib."}, 18.0f},
                                           BonusCase{"no_completion_at_end", {"metoprolol"}, 15.0f},
                                           BonusCase{"capped_potential", {"metoprolo"}, 13.5f},
                                           BonusCase{"lost_progress_taken_back", {"meto", "x"}, 0.0f},
                                           BonusCase{"comma_then_word", {"afib", ",", " afib"}, 18.0f + 6.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

// By score the order is 2, 3, 5, 1, 1, 4, 6. Tokens 2 and 3 tie at 3.0 and keep their push order.
// The two entries with token 1 count as duplicates although their trie nodes differ.
TEST(PruneBeam, SortsStablyDeduplicatesAndKeepsFour) {
  std::vector<BeamHypothesis> beam = {hyp({1}, 1.0f, 7), hyp({2}, 3.0f), hyp({1}, 1.0f, 9), hyp({3}, 3.0f),
                                      hyp({4}, 0.5f),    hyp({5}, 2.0f), hyp({6}, -1.0f)};
  prune_beam(beam);
  ASSERT_EQ(beam.size(), 4u);
  EXPECT_EQ(beam[0].tokens, std::vector<std::int32_t>{2});
  EXPECT_EQ(beam[1].tokens, std::vector<std::int32_t>{3});
  EXPECT_EQ(beam[2].tokens, std::vector<std::int32_t>{5});
  EXPECT_EQ(beam[3].tokens, std::vector<std::int32_t>{1});
  EXPECT_EQ(beam[3].trie_node, 7u);  // the first pushed of two equal ones wins
}

// The window is 8 wide and includes its edge: "a" at 1.0 is exactly 8 below the blank's 9.0 and
// stays. The blank sets the top but is not returned as a candidate. The result is in id order, so
// "a" comes before the better "c".
TEST(ExpandCandidates, WindowBlankAndOrder) {
  const Vocabulary v{{"<blk>", "a", "b", "c"}, 0};
  const auto trie = TermTrie::build({});
  const std::vector<float> logits = {9.0f, 1.0f, 0.9f, 2.0f};
  const auto c = expand_candidates(logits, 0, 9.0f, trie, 0, v, 10.0f, -0.5f);
  ASSERT_EQ(c.size(), 2u);  // "b" is 8.1 below the top (the blank counts for the top)
  EXPECT_EQ(c[0].token_id, 1u);
  EXPECT_EQ(c[1].token_id, 3u);
  EXPECT_FLOAT_EQ(c[1].score, (0.0f + (2.0f - 10.0f)) + -0.5f);
}

namespace {

// 0 "<blk>", 1 " hydrochlorothiazid", 2 "e", 3 "."
const Vocabulary kNearMissVocab{{"<blk>", " hydrochlorothiazid", "e", "."}, 0};

// Four token scores are followed by five duration scores, whose index is the number of frames to
// advance. The -20 filler keeps the other entries from winning.
std::vector<float> near_miss_script(std::size_t t, const std::vector<std::int32_t>& tokens) {
  std::vector<float> v(4 + 5, -20.0f);
  v[4 + 1] = 5.0f;  // advance one frame
  // No token has the id -1, so it can mark a decode that has emitted nothing yet.
  const std::int32_t last = tokens.empty() ? -1 : tokens.back();
  if (t == 0 && last < 0) {
    v[1] = 5.0f;
  } else if (t == 1 && last == 1) {
    v[0] = 2.0f;  // the blank beats the missing letter by 2
    v[2] = 0.0f;
  } else if (t == 2 && (last == 1 || last == 2)) {
    // Both readings, with and without the "e", must go on to the full stop; otherwise the
    // corrected hypothesis would never complete its term.
    v[3] = 3.0f;
  } else {
    v[0] = 5.0f;
  }
  return v;
}

}  // namespace

// Greedy decoding takes the blank at frame 1 because it leads the "e" by 2. In the biased search
// the bonus for the whole term outweighs that gap.
TEST(BiasedBeamSearch, RecoversTheNearMissTerm) {
  ScriptedDecoder dec(near_miss_script);
  const auto enc = ScriptedDecoder::frames(4);
  const auto baseline = greedy_decode(dec, kNearMissVocab, enc, 4, ScriptedDecoder::zero_state());
  ASSERT_TRUE(baseline.has_value());
  EXPECT_EQ(baseline->text, "hydrochlorothiazid.");
  const auto terms = select_biasing_terms(baseline->text, {"hydrochlorothiazide", "metoprolol"});
  ASSERT_EQ(terms, std::vector<std::string>{"hydrochlorothiazide"});
  const auto biased = biased_beam_search(dec, kNearMissVocab, enc, 4, TermTrie::build(terms), *baseline);
  ASSERT_TRUE(biased.has_value()) << biased.error();
  EXPECT_EQ(*biased, "hydrochlorothiazide.");
  // Without the term the search agrees with the greedy text.
  const auto plain = biased_beam_search(dec, kNearMissVocab, enc, 4, TermTrie::build({}), *baseline);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, "hydrochlorothiazid.");
}

// The single frame always asks to stay, so the limit of ten tokens per frame is what ends the
// loop: ten times "x".
TEST(BiasedBeamSearch, DurationZeroEveryPassIsForcedOnInTheTenth) {
  const Vocabulary v{{"<blk>", "x"}, 0};
  ScriptedDecoder dec([](std::size_t, const std::vector<std::int32_t>&) { return pick(2, 1, 0); });
  BaselineDecode baseline;
  baseline.checkpoints.push_back({ScriptedDecoder::zero_state(), 0, 0});
  const auto result = biased_beam_search(dec, v, ScriptedDecoder::frames(1), 1, TermTrie::build({}), baseline);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, "xxxxxxxxxx");
}

// The length argument decides, not the size of the encoder output: one frame is there, but the
// decoder is not called.
TEST(BiasedBeamSearch, EmptySegmentKeepsItsStart) {
  const Vocabulary v{{"<blk>", "x"}, 0};
  ScriptedDecoder dec([](std::size_t, const std::vector<std::int32_t>&) { return pick(2, 1, 1); });
  BaselineDecode baseline;
  baseline.checkpoints.push_back({ScriptedDecoder::zero_state(), 0, 0});
  const auto result = biased_beam_search(dec, v, ScriptedDecoder::frames(1), 0, TermTrie::build({}), baseline);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "");
  EXPECT_EQ(dec.calls, 0u);
}

TEST(BiasedBeamSearch, SegmentsRestartFromTheGreedyCheckpoint) {
  // Two checkpoints: the second segment starts from the greedy prefix and state.
  const Vocabulary v{{"<blk>", " a", " b"}, 0};
  ScriptedDecoder dec([](std::size_t t, const std::vector<std::int32_t>& tokens) {
    if (t == 0 && tokens.empty()) return pick(3, 1, 1);
    // " b" is answered only after exactly one earlier token. A second segment that started without
    // the greedy prefix would get a blank here and lose the word.
    if (t == 200 && tokens.size() == 1) return pick(3, 2, 1);
    return pick(3, 0, 1);
  });
  dec.record = false;
  const auto enc = ScriptedDecoder::frames(210);
  const auto baseline = greedy_decode(dec, v, enc, 210, ScriptedDecoder::zero_state());
  ASSERT_TRUE(baseline.has_value());
  // One at frame 0 and one at frame 200, where " b" starts a word more than 160 frames later.
  ASSERT_EQ(baseline->checkpoints.size(), 2u);
  const auto result = biased_beam_search(dec, v, enc, 210, TermTrie::build({}), *baseline);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "a b");
}

struct FailureCase {
  const char* name;
  std::vector<float> logits;
  const char* error;
};

inline void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class BeamSearchFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(BeamSearchFailures, EndTheSearch) {
  const Vocabulary v{{"<blk>", "x"}, 0};
  const auto logits = GetParam().logits;
  ScriptedDecoder dec([logits](std::size_t, const std::vector<std::int32_t>&) { return logits; });
  BaselineDecode baseline;
  baseline.checkpoints.push_back({ScriptedDecoder::zero_state(), 0, 0});
  const auto result = biased_beam_search(dec, v, ScriptedDecoder::frames(2), 2, TermTrie::build({}), baseline);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), GetParam().error);
}

// Two pieces and five durations make 7 scores. Three scores fail on the count; the second case has
// the right count and fails on its first value.
INSTANTIATE_TEST_SUITE_P(
    Steps, BeamSearchFailures,
    ::testing::Values(FailureCase{"wrong_size", {0, 0, 0}, "Unsupported Parakeet TDT duration head"},
                      FailureCase{"nan", {std::nanf(""), 0, 0, 0, 0, 0, 0}, "Nonfinite Parakeet logits"}),
    [](const auto& info) { return std::string(info.param.name); });
