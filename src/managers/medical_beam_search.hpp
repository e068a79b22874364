/*
 * Holds the tuning constants, the automaton and the record types that the search passes between
 * its steps. A TermTrie is built once and then only read; hypotheses and candidates refer to it by
 * node index, so an index has meaning only with the trie it came from. The helper functions are
 * pure steps over these types, apart from prune_beam, which changes its argument.
 */
#pragma once
// Vocabulary-biased beam search over a TDT decoder: a character automaton of the selected terms
// rewards progress through a term and its completion.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "engines/parakeet/decoder.hpp"
#include "managers/medical_parakeet_decode.hpp"

namespace qh::medical_parakeet {

// Distance below the best token logit within which a token is still considered.
inline constexpr float kCandidateWindow = 8.0f;
inline constexpr std::size_t kTokenExtensions = 4;
inline constexpr std::size_t kBeamWidth = 4;
inline constexpr std::size_t kPassesPerFrame = 10;
// Equals the largest potential, 12 * 1.5, so completing a term never scores below its unfinished
// form.
inline constexpr float kTermEndBonus = 18.0f;
inline constexpr float kPotentialPerChar = 1.5f;
inline constexpr std::size_t kPotentialCap = 12;

struct TrieNode {
  std::map<char32_t, std::size_t> children;
  // Characters from the root, the leading space included.
  std::size_t depth = 0;
  // Index 0 is the root, which makes the default right for the root and its children.
  std::size_t fail = 0;
  bool is_term_end = false;
};

struct TermTrie {
  std::vector<TrieNode> nodes;
  static TermTrie build(const std::vector<std::string>& terms);
  // The node after the leading word boundary, or the root when the trie is empty.
  std::size_t start_node() const;
};

struct BeamHypothesis {
  std::vector<std::int32_t> tokens;
  // State after the last of tokens; a blank leaves both unchanged.
  parakeet::DecoderState decoder_state;
  std::size_t trie_node = 0;
  float score = 0.0f;
};

struct TokenCandidate {
  std::uint32_t token_id = 0;
  std::size_t trie_node = 0;
  float score = 0.0f;
};

float node_potential(const TermTrie& trie, std::size_t node);
std::pair<std::size_t, float> term_bonus(const TermTrie& trie, std::size_t node, std::string_view piece);
std::vector<TokenCandidate> expand_candidates(std::span<const float> token_logits, std::int32_t blank_id,
                                              float max_logit, const TermTrie& trie, std::size_t node,
                                              const Vocabulary& vocabulary, float lse, float duration_log_prob);
void prune_beam(std::vector<BeamHypothesis>& beam);

Result<std::string> biased_beam_search(parakeet::DecoderJoint& decoder, const Vocabulary& vocabulary,
                                       const parakeet::EncoderFrames& encoder, std::size_t length, const TermTrie& trie,
                                       const BaselineDecode& baseline);

}  // namespace qh::medical_parakeet
