#pragma once
// The decoding steps of the medical Parakeet recognizer that do not touch the networks
// themselves: the vocabulary, the greedy TDT decode with its restart points, the text functions
// and the choice of biasing terms.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "engines/parakeet/decoder.hpp"

namespace qh::medical_parakeet {

// Unicode alphabetic or numeric.
bool is_alphanumeric(char32_t c);

// Token ids above this are refused: a real vocabulary has a few thousand entries, and the
// vocabulary is sized by its largest id.
inline constexpr std::uint64_t kMaxTokenId = 1u << 20;
inline constexpr std::size_t kDurationCount = 5;
inline constexpr std::size_t kMaxTokensPerFrame = 10;
inline constexpr std::size_t kCheckpointSpacing = 160;

struct Vocabulary {
  std::vector<std::string> pieces;  // indexed by token id; U+2581 replaced by a space
  std::int32_t blank_id = -1;       // -1 when no "<blk>" line was found
};

// Parses "vocab.txt": the piece is everything before the last space of the line, the id what
// follows it ("+" allowed). Errors: an id that is not an unsigned decimal, an id above the limit,
// "Empty Parakeet vocabulary".
Result<Vocabulary> parse_vocabulary(std::string_view text);

struct DecoderCheckpoint {
  parakeet::DecoderState decoder_state;
  std::size_t frame = 0;
  std::size_t token_count = 0;
};

struct BaselineDecode {
  std::string text;
  std::vector<std::int32_t> tokens;
  std::vector<DecoderCheckpoint> checkpoints;
};

// Checks one step's output and returns its V + 5 values.
Result<std::span<const float>> checked_logits(const parakeet::DecoderLogits& logits, std::size_t vocab_size);

// Index of the largest value in IEEE total order; ties go to the highest index.
std::size_t arg_max(std::span<const float> values);

Result<BaselineDecode> greedy_decode(parakeet::DecoderJoint& decoder, const Vocabulary& vocabulary,
                                     const parakeet::EncoderFrames& encoder, std::size_t length,
                                     const parakeet::DecoderState& initial_state);

std::string detokenize(const Vocabulary& vocabulary, const std::vector<std::int32_t>& tokens);
std::string normalize_term(std::string_view text);
double normalized_similarity(std::string_view a, std::string_view b);
bool span_resembles_term(const std::vector<std::string>& words, std::size_t start, std::size_t end,
                         std::string_view compact_term);
bool term_resembles_baseline(const std::vector<std::string>& words, std::string_view term);
// The terms (in their order) that look like a near miss somewhere in the baseline text.
std::vector<std::string> select_biasing_terms(std::string_view baseline, const std::vector<std::string>& terms);

}  // namespace qh::medical_parakeet
