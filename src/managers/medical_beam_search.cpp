/*
 * Re-decodes encoded audio with a small beam whose scores rise when the text moves along one of
 * the given terms. The terms become a character automaton with failure links, and each hypothesis
 * carries its node there beside its tokens and decoder state. The search runs segment by segment
 * between the baseline's checkpoints, and inside a segment hypotheses wait in buckets keyed by the
 * frame they have reached. The baseline must come from the same encoder frames and length, since
 * its checkpoints supply the start states and segment bounds.
 */
#include "managers/medical_beam_search.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include "audio_toolkit/medical_vocabulary.hpp"
#include "audio_toolkit/unicode.hpp"

namespace qh::medical_parakeet {

namespace unicode = audio_toolkit::unicode;

namespace {

constexpr std::size_t kRoot = 0;

// A missing edge yields the root as well as found == false, so a caller standing at the root can
// take the result without testing found.
std::size_t child_of(const TermTrie& trie, std::size_t node, char32_t c, bool& found) {
  const auto& children = trie.nodes[node].children;
  const auto it = children.find(c);
  found = it != children.end();
  return found ? it->second : kRoot;
}

// Compares in total order rather than with >, which gives the sort a consistent order even for a
// NaN.
bool higher_score(const BeamHypothesis& a, const BeamHypothesis& b) {
  return medical_vocabulary::total_order_compare(a.score, b.score) > 0;
}

}  // namespace

TermTrie TermTrie::build(const std::vector<std::string>& terms) {
  TermTrie trie;
  trie.nodes.push_back(TrieNode{});
  for (const auto& term : terms) {
    // The space on both sides ties a match to whole words: "Foo-Bar" is stored as " foo bar ", and
    // the node of the last space is the one marked as term end.
    std::string spaced(1, ' ');
    spaced.append(normalize_term(term)).push_back(' ');
    const auto key = unicode::to_chars(spaced);
    std::size_t node = kRoot;
    for (char32_t c : key) {
      bool found = false;
      const std::size_t next = child_of(trie, node, c, found);
      if (found) {
        node = next;
        continue;
      }
      TrieNode fresh;
      fresh.depth = trie.nodes[node].depth + 1;
      trie.nodes.push_back(std::move(fresh));
      // push_back may move the nodes, so the parent is reached again by index and no reference to
      // it is kept across the call.
      const std::size_t index = trie.nodes.size() - 1;
      trie.nodes[node].children.emplace(c, index);
      node = index;
    }
    trie.nodes[node].is_term_end = true;
  }
  // Breadth first, because a node's failure link is found through links of shallower nodes.
  // Children of the root keep the default link 0, the root.
  std::deque<std::size_t> queue;
  for (const auto& [c, child] : trie.nodes[kRoot].children) queue.push_back(child);
  while (!queue.empty()) {
    const std::size_t f = queue.front();
    queue.pop_front();
    for (const auto& [c, x] : trie.nodes[f].children) {
      // Looks for the longest proper suffix that is also a path from the root. For a lone term "
      // ab ", the final space links to the node of the leading space, so one space can end a term
      // and begin the next.
      std::size_t m = trie.nodes[f].fail;
      for (;;) {
        bool found = false;
        const std::size_t next = child_of(trie, m, c, found);
        if (m == kRoot) {
          trie.nodes[x].fail = found ? next : kRoot;
          break;
        }
        if (found) {
          trie.nodes[x].fail = next;
          break;
        }
        m = trie.nodes[m].fail;
      }
      queue.push_back(x);
    }
  }
  return trie;
}

std::size_t TermTrie::start_node() const {
  bool found = false;
  const std::size_t node = child_of(*this, kRoot, U' ', found);
  return found ? node : kRoot;
}

// Reward for an unfinished term: 1.5 per character after the leading space, up to 12 characters.
// Depth 5 gives 6.0, depth 13 or more gives 18.0. A finished term holds no potential, since the
// end bonus has taken its place.
float node_potential(const TermTrie& trie, std::size_t node) {
  const auto& n = trie.nodes[node];
  if (n.is_term_end) return 0.0f;
  const std::size_t chars = n.depth == 0 ? 0 : n.depth - 1;
  return kPotentialPerChar * static_cast<float>(std::min(chars, kPotentialCap));
}

// Adds the difference of potentials, so a broken match gives back what it had earned. For the term
// "aspirin", the piece "asp" from the start node earns 4.5; "irin " then earns 18 - 4.5 = 13.5,
// together 18. If the word goes astray after "asp", the 4.5 is taken away again.
std::pair<std::size_t, float> term_bonus(const TermTrie& trie, std::size_t node, std::string_view piece) {
  const float p0 = node_potential(trie, node);
  float bonus = 0.0f;
  for (char32_t ch : unicode::to_chars(unicode::to_lower(piece))) {
    // Punctuation counts as a word boundary, as it does in the stored terms, so "aspirin,"
    // finishes the term too.
    if (!is_alphanumeric(ch)) ch = U' ';
    bool found = false;
    // Follows failure links until some suffix of the text can continue with ch; at the root the
    // lookup below either starts a new match or stays there.
    while (node != kRoot) {
      child_of(trie, node, ch, found);
      if (found) break;
      node = trie.nodes[node].fail;
    }
    node = child_of(trie, node, ch, found);
    // Tested after each character, because a piece can pass a term end before its last character.
    if (trie.nodes[node].is_term_end) bonus += kTermEndBonus;
  }
  return {node, bonus + node_potential(trie, node) - p0};
}

std::vector<TokenCandidate> expand_candidates(std::span<const float> token_logits, std::int32_t blank_id,
                                              float max_logit, const TermTrie& trie, std::size_t node,
                                              const Vocabulary& vocabulary, float lse, float duration_log_prob) {
  std::vector<TokenCandidate> out;
  // The window applies to the raw logit, before any bonus: with a best logit of 5.0, a token below
  // -3.0 is dropped however well it would fit a term.
  const float threshold = max_logit + (-kCandidateWindow);
  for (std::size_t i = 0; i < token_logits.size(); ++i) {
    if (static_cast<std::int64_t>(i) == blank_id) continue;
    // Written as a negation so that a NaN logit is skipped as well.
    if (!(token_logits[i] >= threshold)) continue;
    const auto [next, bonus] = term_bonus(trie, node, vocabulary.pieces[i]);
    out.push_back(
        TokenCandidate{static_cast<std::uint32_t>(i), next, (bonus + (token_logits[i] - lse)) + duration_log_prob});
  }
  return out;
}

// Leaves at most kBeamWidth hypotheses, best first, with distinct token lists. Sorting comes
// before the duplicate test, so of several paths to the same tokens the best scored one survives.
void prune_beam(std::vector<BeamHypothesis>& beam) {
  std::stable_sort(beam.begin(), beam.end(), higher_score);
  std::vector<BeamHypothesis> kept;
  for (auto& h : beam) {
    if (kept.size() == kBeamWidth) break;
    const bool duplicate =
        std::any_of(kept.begin(), kept.end(), [&](const BeamHypothesis& k) { return k.tokens == h.tokens; });
    if (!duplicate) kept.push_back(std::move(h));
  }
  beam = std::move(kept);
}

Result<std::string> biased_beam_search(parakeet::DecoderJoint& decoder, const Vocabulary& vocabulary,
                                       const parakeet::EncoderFrames& encoder, std::size_t length, const TermTrie& trie,
                                       const BaselineDecode& baseline) {
  const std::size_t v = vocabulary.pieces.size();
  std::vector<std::int32_t> output;
  const std::size_t start_node = trie.start_node();

  for (std::size_t k = 0; k < baseline.checkpoints.size(); ++k) {
    const auto& checkpoint = baseline.checkpoints[k];
    const std::size_t s = checkpoint.frame;
    // With checkpoints at frames 0 and 200 and a length of 450, the segments are [0, 200) and
    // [200, 450).
    const std::size_t e = k + 1 < baseline.checkpoints.size() ? baseline.checkpoints[k + 1].frame : length;
    const std::size_t prefix_len = std::min(checkpoint.token_count, baseline.tokens.size());
    std::vector<std::int32_t> prefix(baseline.tokens.begin(),
                                     baseline.tokens.begin() + static_cast<std::ptrdiff_t>(prefix_len));

    std::vector<std::vector<BeamHypothesis>> buckets(e + 1);
    // Each segment restarts from the baseline's tokens and state, not from the previous segment's
    // winner, so a biased choice cannot spread past the next checkpoint.
    buckets[s].push_back(BeamHypothesis{prefix, checkpoint.decoder_state, start_node, 0.0f});
    auto push = [&](std::size_t frame, BeamHypothesis h) {
      // A step past the segment end lands in the last bucket: frame 198 plus 4 with e = 200 goes
      // to 200.
      auto& bucket = buckets[std::min(e, frame)];
      bucket.push_back(std::move(h));
      prune_beam(bucket);
    };

    for (std::size_t w = s; w < e; ++w) {
      // Pushes advance by at least one frame, so nothing is added to this bucket once it has been
      // taken.
      std::vector<BeamHypothesis> list = std::move(buckets[w]);
      buckets[w].clear();
      prune_beam(list);
      for (std::size_t pass = 1; pass <= kPassesPerFrame; ++pass) {
        std::vector<BeamHypothesis> same_frame;
        for (const auto& h : list) {
          auto step = decoder.run_decoder_joint(encoder.frame(w), h.tokens, h.decoder_state);
          if (!step) return std::unexpected(step.error());
          auto values = checked_logits(step->logits, v);
          if (!values) return std::unexpected(values.error());
          const auto token_logits = values->subspan(0, v);
          const auto durations = values->subspan(v, kDurationCount);

          const std::size_t d = arg_max(durations);
          float z = 0.0f;
          for (float x : durations) z += std::exp(x - durations[d]);
          // The chosen duration has the largest logit, so its log probability is -ln_z. Five equal
          // logits give z = 5 and about -1.61.
          const float ln_z = std::log(z);

          float m = -std::numeric_limits<float>::infinity();
          for (float x : token_logits) {
            if (!std::isnan(x) && x > m) m = x;
          }
          float sum = 0.0f;
          for (float x : token_logits) sum += std::exp(x - m);
          // Log of the summed exponentials, with the maximum taken out first so that exp cannot
          // overflow. An empty vocabulary leaves m at minus infinity and is refused by the next
          // check.
          const float lse = m + std::log(sum);
          if (!std::isfinite(lse)) return std::unexpected("Nonfinite decoder scores");

          const float blank_logit = vocabulary.blank_id >= 0 && static_cast<std::size_t>(vocabulary.blank_id) < v
                                        ? token_logits[static_cast<std::size_t>(vocabulary.blank_id)]
                                        : -std::numeric_limits<float>::infinity();
          // A blank adds no token, so state and trie node stay as they were. It must move on by at
          // least one frame, or the same input would be decoded again.
          push(w + std::max<std::size_t>(d, 1),
               BeamHypothesis{h.tokens, h.decoder_state, h.trie_node, h.score + ((blank_logit - lse) - ln_z)});

          auto candidates =
              expand_candidates(token_logits, vocabulary.blank_id, m, trie, h.trie_node, vocabulary, lse, -ln_z);
          std::stable_sort(candidates.begin(), candidates.end(), [](const TokenCandidate& a, const TokenCandidate& b) {
            return medical_vocabulary::total_order_compare(a.score, b.score) > 0;
          });
          if (candidates.size() > kTokenExtensions) candidates.resize(kTokenExtensions);

          for (const auto& c : candidates) {
            // A duration of 0 keeps the hypothesis on this frame for another token; the last pass
            // forces a step forward and so bounds the tokens per frame.
            const std::size_t advance = pass == kPassesPerFrame ? std::max<std::size_t>(d, 1) : d;
            BeamHypothesis next{h.tokens, step->state, c.trie_node, h.score + c.score};
            next.tokens.push_back(static_cast<std::int32_t>(c.token_id));
            if (advance != 0) {
              push(w + advance, std::move(next));
            } else {
              same_frame.push_back(std::move(next));
            }
          }
        }
        // Up to four parents with four extensions each compete here for the next pass.
        prune_beam(same_frame);
        if (same_frame.empty()) break;
        list = std::move(same_frame);
      }
    }

    prune_beam(buckets[e]);
    if (buckets[e].empty()) return std::unexpected("Medical decoder returned no hypothesis");
    const auto& best = buckets[e].front();
    // Hypotheses only ever grow at the end, so the first prefix_len tokens are the baseline's and
    // are left out. A segment without frames adds nothing.
    output.insert(output.end(), best.tokens.begin() + static_cast<std::ptrdiff_t>(prefix_len), best.tokens.end());
  }
  return detokenize(vocabulary, output);
}

}  // namespace qh::medical_parakeet
