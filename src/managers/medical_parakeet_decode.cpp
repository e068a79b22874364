/*
 * Turns vocabulary text into token pieces, decoder output into tokens, and tokens into text, and
 * picks the terms worth a second decode. The greedy decode walks the encoder frames, carrying the
 * decoder state from token to token, and records checkpoints from which a later search can
 * restart. Term selection reduces both the text and the terms to lower-case words and compares
 * short runs of words by edit distance.
 */
#include "managers/medical_parakeet_decode.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "audio_toolkit/medical_vocabulary.hpp"
#include "audio_toolkit/unicode.hpp"

namespace qh::medical_parakeet {

namespace unicode = audio_toolkit::unicode;

namespace {

constexpr std::string_view kWordStart = "\xE2\x96\x81";  // U+2581

std::string replace_word_start(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  std::size_t i = 0;
  while (i < piece.size()) {
    // Near the end substr returns fewer bytes, which cannot match, so no read passes the end.
    if (piece.substr(i, kWordStart.size()) == kWordStart) {
      out.push_back(' ');
      i += kWordStart.size();
    } else {
      out.push_back(piece[i++]);
    }
  }
  return out;
}

Result<std::uint64_t> parse_token_id(std::string_view text) {
  std::string_view digits = text;
  // from_chars accepts no plus sign, so one is removed by hand: "+12" gives 12, while "++12" and
  // "-1" are refused.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return std::unexpected("number too large to fit in target type");
  // The pointer test refuses trailing characters, as in "12a".
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return std::unexpected("invalid digit found in string");
  }
  return value;
}

}  // namespace

Result<Vocabulary> parse_vocabulary(std::string_view text) {
  // Ordered by id, so the last key gives the size needed below; when an id occurs twice, the later
  // line wins.
  std::map<std::uint64_t, std::string> pieces;
  std::int64_t blank = -1;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    line = unicode::trim_end_white_space(line);  // trailing white space, a "\r" included
    // The last space splits the line, so a piece may contain spaces: "a b 7" is the piece "a b"
    // with id 7. Lines without a space are skipped.
    const std::size_t space = line.rfind(' ');
    if (space == std::string_view::npos) continue;
    const auto id = parse_token_id(line.substr(space + 1));
    if (!id) return std::unexpected(id.error());
    // Refused before the resize below, which would otherwise allocate for whatever id the file
    // names.
    if (*id > kMaxTokenId) {
      return std::unexpected("Vocabulary token id " + std::to_string(*id) + " exceeds the limit of " +
                             std::to_string(kMaxTokenId));
    }
    std::string piece(line.substr(0, space));
    if (piece == "<blk>") blank = static_cast<std::int64_t>(*id);
    pieces[*id] = replace_word_start(piece);
  }
  if (pieces.empty()) return std::unexpected("Empty Parakeet vocabulary");
  Vocabulary vocabulary;
  // Ids that the file leaves out become empty pieces: ids 0 and 3 give four entries, with 1 and 2
  // empty.
  vocabulary.pieces.resize(static_cast<std::size_t>(pieces.rbegin()->first) + 1);
  for (auto& [id, piece] : pieces) vocabulary.pieces[static_cast<std::size_t>(id)] = std::move(piece);
  vocabulary.blank_id = static_cast<std::int32_t>(blank);
  return vocabulary;
}

// The returned span points into logits.values, so the decoder step must outlive it. With 1000
// pieces the shape must multiply to 1005. Negative extents count as 0, and the layout is only
// tested when no extent is empty, so an empty output gets the size error.
Result<std::span<const float>> checked_logits(const parakeet::DecoderLogits& logits, std::size_t vocab_size) {
  if (logits.shape.empty()) return std::unexpected("Unsupported Parakeet TDT duration head");
  std::size_t total = 1;
  bool all_non_zero = true;
  for (auto extent : logits.shape) {
    if (extent <= 0) all_non_zero = false;
    total *= static_cast<std::size_t>(std::max<std::int64_t>(extent, 0));
  }
  if (all_non_zero && !logits.standard_layout) return std::unexpected("Noncontiguous decoder output");
  if (total != vocab_size + kDurationCount || logits.values.size() != total) {
    return std::unexpected("Unsupported Parakeet TDT duration head");
  }
  for (float v : logits.values) {
    if (!std::isfinite(v)) return std::unexpected("Nonfinite Parakeet logits");
  }
  return std::span<const float>(logits.values);
}

// An empty span also gives 0, so the caller must know that there is a value before using the
// index.
std::size_t arg_max(std::span<const float> values) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (medical_vocabulary::total_order_compare(values[i], values[best]) >= 0) best = i;
  }
  return best;
}

Result<BaselineDecode> greedy_decode(parakeet::DecoderJoint& decoder, const Vocabulary& vocabulary,
                                     const parakeet::EncoderFrames& encoder, std::size_t length,
                                     const parakeet::DecoderState& initial_state) {
  const std::size_t v = vocabulary.pieces.size();
  BaselineDecode out;
  parakeet::DecoderState state = initial_state;
  // The first checkpoint stands at frame 0 before any token, so a successful decode has at least
  // one.
  out.checkpoints.push_back(DecoderCheckpoint{initial_state, 0, 0});
  std::size_t t = 0;
  std::size_t emitted_on_frame = 0;
  while (t < length) {
    auto step = decoder.run_decoder_joint(encoder.frame(t), out.tokens, state);
    if (!step) return std::unexpected(step.error());
    auto values = checked_logits(step->logits, v);
    if (!values) return std::unexpected(values.error());
    const auto token_logits = values->subspan(0, v);
    const auto duration_logits = values->subspan(v, kDurationCount);
    const std::size_t d = arg_max(duration_logits);
    const std::size_t k = v <= 1 ? 0 : arg_max(token_logits);
    const bool blank = static_cast<std::int64_t>(k) == vocabulary.blank_id;
    if (!blank) {
      const auto& piece = vocabulary.pieces[k];
      // A checkpoint needs the first token on this frame, 160 frames since the last one, and a
      // piece that begins a word. A restart there cannot cut a word in two.
      const bool due = emitted_on_frame == 0 && t - out.checkpoints.back().frame >= kCheckpointSpacing &&
                       !piece.empty() && piece.front() == ' ';
      // Saved before the token and its state are taken over, so a restart decides this word anew.
      // At frame 170 with 42 tokens written, it stores frame 170 and count 42.
      if (due) out.checkpoints.push_back(DecoderCheckpoint{state, t, out.tokens.size()});
      out.tokens.push_back(static_cast<std::int32_t>(k));
      state = std::move(step->state);
      ++emitted_on_frame;
    }
    std::size_t advance = d;
    // A blank with duration 0 would repeat the same input forever, and a run of zero-duration
    // tokens could do so too; both are made to move one frame.
    if (blank || emitted_on_frame >= kMaxTokensPerFrame) advance = std::max<std::size_t>(d, 1);
    if (advance != 0) emitted_on_frame = 0;
    t += advance;
  }
  out.text = detokenize(vocabulary, out.tokens);
  return out;
}

std::string detokenize(const Vocabulary& vocabulary, const std::vector<std::int32_t>& tokens) {
  std::string text;
  // at throws for an id outside the vocabulary.
  for (auto id : tokens) text += vocabulary.pieces.at(static_cast<std::size_t>(id));
  // Pieces that begin a word carry a space, so the first would leave one in front.
  return std::string(unicode::trim_white_space(text));
}

bool is_alphanumeric(char32_t c) { return unicode::is_alphabetic(c) || unicode::is_numeric(c); }

std::string normalize_term(std::string_view text) {
  // Every character that is not a letter or digit separates words (white space included).
  std::string out;
  bool pending_space = false;
  for (char32_t c : unicode::to_chars(unicode::to_lower(text))) {
    if (!is_alphanumeric(c)) {
      // Separators are only remembered and written before the next letter or digit, so none
      // appears at either end: " Foo--bar! " becomes "foo bar".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    unicode::append_utf8(out, c);
  }
  return out;
}

// One minus the edit distance over the longer length, both in characters. "ibuprofin" against
// "ibuprofen" has distance 1 and length 9, so about 0.89. Two empty texts count as equal.
double normalized_similarity(std::string_view a, std::string_view b) {
  const auto x = unicode::to_chars(a);
  const auto y = unicode::to_chars(b);
  const std::size_t longest = std::max(x.size(), y.size());
  if (longest == 0) return 1.0;
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    // One row stands for the whole distance table: before the overwrite row[j] is the value above,
    // row[j - 1] the one to the left, and diagonal keeps the upper left value.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return 1.0 - static_cast<double>(row[y.size()]) / static_cast<double>(longest);
}

bool span_resembles_term(const std::vector<std::string>& words, std::size_t start, std::size_t end,
                         std::string_view compact_term) {
  std::string joined;
  std::string spaced;
  for (std::size_t i = start; i < end; ++i) {
    joined += words[i];
    if (!spaced.empty()) spaced.push_back(' ');
    spaced += words[i];
  }
  // Words that already spell a catalog term are taken as heard correctly, even if they resemble
  // another term.
  if (medical_vocabulary::catalog_term_set().contains(spaced)) return false;
  if (joined.size() < 4) return false;
  // Equal without spaces means that just the word breaks differ, so "meto prolol" is no near miss
  // of "metoprolol".
  if (joined == compact_term) return false;
  return normalized_similarity(joined, compact_term) >= 0.65;
}

bool term_resembles_baseline(const std::vector<std::string>& words, std::string_view term) {
  std::string compact = normalize_term(term);
  std::erase(compact, ' ');
  // Short terms resemble too many ordinary words by chance.
  if (compact.size() < 6) return false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // j is an exclusive end, so runs of one to four words are tried; a term heard as several words
    // can still be found.
    for (std::size_t j = i + 1; j <= std::min(i + 4, words.size()); ++j) {
      if (span_resembles_term(words, i, j, compact)) return true;
    }
  }
  return false;
}

std::vector<std::string> select_biasing_terms(std::string_view baseline, const std::vector<std::string>& terms) {
  const std::string normalized = normalize_term(baseline);
  std::vector<std::string> words;
  for (auto word : unicode::split_white_space(normalized)) words.emplace_back(word);
  std::vector<std::string> selected;
  for (const auto& term : terms) {
    // Keeps the term as it was given, not its normalized form.
    if (term_resembles_baseline(words, term)) selected.push_back(term);
  }
  return selected;
}

}  // namespace qh::medical_parakeet
