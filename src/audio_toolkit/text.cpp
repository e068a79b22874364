/*
 * Cleans transcripts and merges two decodes of the same speech. The clean-up functions scan UTF-8
 * text once per step and build a new string. The merge splits both texts into lower-cased words,
 * aligns them by word-level edit distance and treats equal words as anchors. Between two anchors
 * lies a gap, which is replaced only if accepted phrase pairs cover it in exactly one way. Words
 * keep byte offsets into their source text, so the replacements are cut from the medical text and
 * put into the baseline without touching anything else.
 */
#include "audio_toolkit/text.hpp"

#include "audio_toolkit/unicode.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace qh::audio_toolkit {

namespace {

bool is_space_or_tab(char32_t c) { return c == U' ' || c == U'\t'; }

bool is_spacing_punctuation(char32_t c) {
  switch (c) {
    case U',':
    case U'.':
    case U';':
    case U':':
    case U'!':
    case U'?':
    case U'\uFF0C':
    case U'\u3002':
    case U'\uFF01':
    case U'\uFF1F':
    case U'\u3001':
      return true;
    default:
      return false;
  }
}

// Step 1 of the spacing clean-up: spaces and tabs before punctuation.
std::string remove_space_before_punctuation(std::string_view text) {
  using unicode::decode;
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto d = decode(text, i);
    if (!is_space_or_tab(d.cp)) {
      out.append(text.substr(i, d.len));
      i += d.len;
      continue;
    }
    std::size_t run_end = i;
    while (run_end < text.size() && (text[run_end] == ' ' || text[run_end] == '\t')) ++run_end;
    // A run at the very end has no punctuation after it; it is copied as it is, and
    // clean_transcript_spacing trims it later.
    if (run_end == text.size()) {
      out.append(text.substr(i));
      break;
    }
    const auto p = decode(text, run_end);
    if (!is_spacing_punctuation(p.cp)) {
      out.append(text.substr(i, run_end - i));
      i = run_end;
      continue;
    }
    const std::size_t match_end = run_end + p.len;
    bool keep = false;
    // Between two numbers the space before a comma, full stop or colon is kept. In "3 , 4" the run
    // starts at 1 and the comma ends at 3; a digit stands before the run and the next non-space is
    // '4', so " ," is copied whole. "3 ; 4" becomes "3; 4", because the semicolon is not in this
    // test.
    if ((p.cp == U',' || p.cp == U'.' || p.cp == U':') && i > 0 &&
        unicode::is_numeric(unicode::decode_before(text, i).cp)) {
      std::size_t k = match_end;
      while (k < text.size()) {
        const auto n = decode(text, k);
        if (!unicode::is_white_space(n.cp)) break;
        k += n.len;
      }
      keep = k < text.size() && unicode::is_numeric(decode(text, k).cp);
    }
    out.append(keep ? text.substr(i, match_end - i) : text.substr(run_end, p.len));
    i = match_end;
  }
  return out;
}

// Step 2: "(\p{L})[\t ]+(['’])[\t ]*(s|t|re|ve|ll|d|m)\b" becomes "$1$2$3".
std::string join_split_contractions(std::string_view text) {
  using unicode::decode;
  static constexpr std::array<std::string_view, 7> endings = {"s", "t", "re", "ve", "ll", "d", "m"};
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto letter = decode(text, i);
    std::size_t k = i + letter.len;
    bool matched = false;
    // At least one space or tab must follow the letter, so "don' t" is not joined here while "don
    // 't" is.
    if (unicode::is_letter(letter.cp) && k < text.size() && (text[k] == ' ' || text[k] == '\t')) {
      while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
      std::string_view apostrophe;
      if (text.substr(k).starts_with("'"))
        apostrophe = text.substr(k, 1);
      else if (text.substr(k).starts_with("\u2019"))
        apostrophe = text.substr(k, 3);
      if (!apostrophe.empty()) {
        k += apostrophe.size();
        while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
        for (const std::string_view ending : endings) {
          if (!text.substr(k).starts_with(ending)) continue;
          const std::size_t end = k + ending.size();
          // The ending must stop at a word boundary: "'s" in "'still" fails because 't' follows,
          // and the next ending is tried.
          if (end < text.size() && unicode::is_word_char(decode(text, end).cp)) continue;
          out.append(text.substr(i, letter.len)).append(apostrophe).append(ending);
          i = end;
          matched = true;
          break;
        }
      }
    }
    if (!matched) {
      // Copies the source bytes instead of re-encoding the code point, so ill-formed input passes
      // through unchanged.
      out.append(text.substr(i, letter.len));
      i += letter.len;
    }
  }
  return out;
}

// Replaces from left to right without overlaps and does not scan inserted text again. `from` must
// not be empty, since an empty match would never advance `pos`. Without a match the text is left
// untouched.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  bool any = false;
  while (true) {
    const std::size_t found = text.find(from, pos);
    if (found == std::string::npos) break;
    any = true;
    out.append(text, pos, found - pos);
    out.append(to);
    pos = found + from.size();
  }
  if (!any) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// ---- reconciliation -------------------------------------------------------------------------

constexpr std::size_t max_words = 400;
// Limits of the merge. Runs of up to 8 medical words are compared with the given terms; larger
// gaps or pairs than allowed below are not considered, which also bounds the nested loops in
// cover_gap.
constexpr std::size_t max_term_words = 8;
constexpr std::size_t max_gap_baseline = 12;
constexpr std::size_t max_gap_medical = 16;
constexpr std::size_t max_pair_baseline = 4;
constexpr std::size_t max_pair_medical = 8;
constexpr double min_similarity = 0.65;

// One word with its half-open byte range in the source text. Offsets must be used on that text and
// not on `lower`, whose length can differ after lower-casing.
struct Word {
  std::size_t begin;
  std::size_t end;
  std::string lower;
};

// Matches of "[\p{L}\p{N}][\p{L}\p{M}\p{N}]*".
std::vector<Word> find_words(std::string_view text) {
  // A combining mark can continue a word but not start one. Apostrophes and hyphens end a word, so
  // "don't" gives "don" and "t".
  std::vector<Word> words;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto d = unicode::decode(text, i);
    if (!(unicode::is_letter(d.cp) || unicode::is_numeric(d.cp))) {
      i += d.len;
      continue;
    }
    const std::size_t begin = i;
    i += d.len;
    while (i < text.size()) {
      const auto n = unicode::decode(text, i);
      if (!(unicode::is_letter(n.cp) || unicode::is_mark(n.cp) || unicode::is_numeric(n.cp))) break;
      i += n.len;
    }
    words.push_back({begin, i, unicode::to_lower(text.substr(begin, i - begin))});
  }
  return words;
}

// Words that must survive from the baseline, such as negations, sides, numbers and dose units:
// accept refuses any baseline phrase containing one. The set is built on the first call and shared
// afterwards.
const std::unordered_set<std::string>& protected_medical_words() {
  static const std::unordered_set<std::string> words = [] {
    std::unordered_set<std::string> set;
    const std::string_view list =
        "no not without denies never stop start increase decrease left right bilateral positive negative "
        "allergic allergy mg mcg ml units milligrams micrograms milliliters grams once twice daily one two "
        "three four five six seven eight nine ten hundred thousand medication medications medicine medicines "
        "tablet tablets capsule capsules dose dosage continue treatment treatments for to with of and or the "
        "from per";
    for (const auto w : unicode::split_white_space(list)) set.emplace(w);
    return set;
  }();
  return words;
}

// Joins the lower-cased words [from, to). A space as separator gives the form used for term
// lookups; an empty one gives the form used for spelling comparison, where word breaks do not
// count.
std::string phrase(const std::vector<Word>& words, std::size_t from, std::size_t to, std::string_view sep) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out.append(sep);
    out += words[i].lower;
  }
  return out;
}

// Edit distance in code points with unit costs, keeping only two rows of the table. After each
// swap `prev` is the finished row, so the result is read from there; for an empty `a` it is the
// length of `b`.
std::size_t levenshtein(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> prev(b.size() + 1);
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 0; i < a.size(); ++i) {
    row[0] = i + 1;
    for (std::size_t j = 0; j < b.size(); ++j) {
      row[j + 1] = std::min({prev[j] + (a[i] == b[j] ? 0 : 1), prev[j + 1] + 1, row[j] + 1});
    }
    std::swap(prev, row);
  }
  return prev[b.size()];
}

// Punctuation and line breaks that a baseline phrase may not span, because a correction across
// them would swallow the break.
bool breaks_phrase(char32_t c) {
  switch (c) {
    case U',':
    case U'.':
    case U':':
    case U';':
    case U'!':
    case U'?':
    case U'\n':
    case U'\r':
    case U'\v':
    case U'\f':
    case U'\u0085':
    case U'\u2028':
    case U'\u2029':
      return true;
    default:
      return false;
  }
}

// Read-only view of everything one merge needs. It holds references and string views, so it must
// not outlive the caller's data. term_flags runs parallel to med_words and marks words lying
// inside an occurrence of a given term.
struct Reconciler {
  std::string_view baseline;
  std::string_view medical;
  const std::vector<Word>& base_words;
  const std::vector<Word>& med_words;
  const std::unordered_set<std::string>& term_set;
  const std::unordered_set<std::string>& term_words;
  const std::vector<bool>& term_flags;
  const MedicalTermCatalog& catalog;

  // Baseline words [b0, b1) against medical words [m0, m1).
  bool accept(std::size_t b0, std::size_t b1, std::size_t m0, std::size_t m1) const {
    // The medical phrase must be a complete given term, or a single word from an occurrence of
    // one. With "atrial fibrillation" as a term, "atrial" alone can thus correct one baseline
    // word.
    if (!(term_set.contains(phrase(med_words, m0, m1, " ")) || (m1 - m0 == 1 && term_flags[m0]))) return false;
    // A baseline phrase that is already a catalog term is kept, even if the other decode heard a
    // different term.
    if (catalog.terms().contains(phrase(base_words, b0, b1, " "))) return false;
    const auto& protected_words = protected_medical_words();
    for (std::size_t i = b0; i < b1; ++i) {
      const std::string& w = base_words[i].lower;
      if (protected_words.contains(w) || term_words.contains(w) || unicode::contains_numeric(w)) return false;
    }
    const std::string med_concat = phrase(med_words, m0, m1, "");
    if (unicode::contains_numeric(med_concat)) return false;
    const std::string base_concat = phrase(base_words, b0, b1, "");
    // Guards negations that are fused into a word: a baseline starting with one of these prefixes
    // is replaced only by a phrase starting with the same prefix. The test is purely textual, so
    // "normal" is covered too.
    for (const std::string_view prefix : {"no", "not", "non", "without"}) {
      if (base_concat.starts_with(prefix) && !med_concat.starts_with(prefix)) return false;
    }
    // The span includes the text between the words, so a comma between two of them blocks a joint
    // replacement.
    const std::string_view span = baseline.substr(base_words[b0].begin, base_words[b1 - 1].end - base_words[b0].begin);
    for (std::size_t i = 0; i < span.size();) {
      const auto d = unicode::decode(span, i);
      if (breaks_phrase(d.cp)) return false;
      i += d.len;
    }
    const std::u32string a = unicode::to_chars(base_concat);
    const std::u32string b = unicode::to_chars(med_concat);
    // Short strings look alike by chance, so they are refused. This also keeps the divisor below
    // at 6 or more.
    if (a.size() < 4 || b.size() < 6) return false;
    const double longer = static_cast<double>(std::max(a.size(), b.size()));
    // "met forming" against "metformin" compares "metforming" with "metformin": one edit over 10
    // characters gives 0.9 and passes. Four edits over 10 would give 0.6 and fail.
    const double similarity = 1.0 - static_cast<double>(levenshtein(a, b)) / longer;
    return similarity >= min_similarity;
  }

  struct Pair {
    std::size_t b0, b1, m0, m1;
  };

  // The single way to cover the gap with accepted phrase pairs, or nothing.
  std::optional<std::vector<Pair>> cover_gap(std::size_t b_start, std::size_t gb, std::size_t m_start,
                                             std::size_t gm) const {
    const std::size_t width = gm + 1;
    // Cell (bu, mu) counts the ways to cover the first bu baseline and mu medical words of the
    // gap. Each pair takes at least one word from both sides, so a cell is final before it is
    // read.
    std::vector<unsigned> count((gb + 1) * width, 0);
    std::vector<std::vector<Pair>> pairs((gb + 1) * width);
    count[0] = 1;
    for (std::size_t bu = 0; bu < gb; ++bu) {
      for (std::size_t mu = 0; mu < gm; ++mu) {
        const std::size_t from = bu * width + mu;
        if (count[from] == 0) continue;
        for (std::size_t lb = 1; lb <= max_pair_baseline && bu + lb <= gb; ++lb) {
          for (std::size_t lm = 1; lm <= max_pair_medical && mu + lm <= gm; ++lm) {
            const Pair pair{b_start + bu, b_start + bu + lb, m_start + mu, m_start + mu + lm};
            if (!accept(pair.b0, pair.b1, pair.m0, pair.m1)) continue;
            const std::size_t to = (bu + lb) * width + mu + lm;
            // The count stops at 2, which means "ambiguous" and carries over to all cells reached
            // from here. The stored pairs are meaningful only where the count is 1.
            count[to] = std::min(2u, count[to] + count[from]);
            pairs[to] = pairs[from];
            pairs[to].push_back(pair);
          }
        }
      }
    }
    const std::size_t end = gb * width + gm;
    // In a gap of 2 by 2 words, one 2-by-2 pair and two 1-by-1 pairs both end in cell 8. If all
    // are accepted the count is 2 and the gap stays as it was.
    if (count[end] != 1) return std::nullopt;
    return pairs[end];
  }
};

}  // namespace

std::string clean_transcript_spacing(std::string_view text) {
  const std::string spaced = remove_space_before_punctuation(text);
  const std::string joined = join_split_contractions(spaced);
  // The trimmed view points into the local `joined`, so it must be copied before returning.
  return std::string(unicode::trim_white_space(joined));
}

std::string repair_mojibake_punctuation(std::string_view text) {
  // Code points of each damaged sequence in the comments; the literals hold their UTF-8 bytes.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> steps = {{
      {"\xC3\xA2\xE2\x82\xAC\xE2\x84\xA2", "'"},  // U+00E2 U+20AC U+2122
      {"\xC3\xA2\xE2\x82\xAC\xCB\x9C", "'"},      // U+00E2 U+20AC U+02DC
      {"\xC3\xA2\xE2\x82\xAC\xC5\x93", "\""},     // U+00E2 U+20AC U+0153
      {"\xC3\xA2\xE2\x82\xAC\xC2\x9D", "\""},     // U+00E2 U+20AC U+009D
      {"\xC3\xA2\xE2\x82\xAC\xE2\x80\x9C", "-"},  // U+00E2 U+20AC U+201C
      {"\xC3\xA2\xE2\x82\xAC\xE2\x80\x9D", "-"},  // U+00E2 U+20AC U+201D
      {"\xC3\xA2\xE2\x82\xAC\xC2\xA6", "..."},    // U+00E2 U+20AC U+00A6
      {"\xC3\x82\xC2\xA0", " "},                  // U+00C2 U+00A0
      {"\xC3\xA2\xC2\x80\xC2\x98", "'"},          // U+00E2 U+0080 U+0098
      {"\xC3\xA2\xC2\x80\xC2\x99", "'"},          // U+00E2 U+0080 U+0099
      {"\xC3\xA2\xC2\x80\xC2\x9C", "\""},         // U+00E2 U+0080 U+009C
      {"\xC3\xA2\xC2\x80\xC2\x9D", "\""},         // U+00E2 U+0080 U+009D
      {"\xC3\xA2\xC2\x80\xC2\x93", "-"},          // U+00E2 U+0080 U+0093
      {"\xC3\xA2\xC2\x80\xC2\x94", "-"},          // U+00E2 U+0080 U+0094
      {"\xC3\xA2\xC2\x80\xC2\xA6", "..."},        // U+00E2 U+0080 U+00A6
  }};
  std::string out(text);
  // The keys hold only non-ASCII bytes and the replacements only ASCII, so inserted text cannot
  // become part of a later match.
  for (const auto& [from, to] : steps) replace_all(out, from, to);
  return out;
}

MedicalTermCatalog::MedicalTermCatalog(const std::vector<std::string>& entry_texts) {
  for (const std::string& text : entry_texts) {
    std::string lower = unicode::to_lower(text);
    // The words are taken first because the insert below moves `lower` away.
    for (const Word& w : find_words(lower)) {
      if (w.lower.size() >= 4) words_.insert(w.lower);
    }
    terms_.insert(std::move(lower));
  }
}

std::string reconcile_medical_transcript(std::string_view baseline, std::string_view medical,
                                         const std::vector<std::string>& terms, const MedicalTermCatalog& catalog) {
  if (baseline == medical || unicode::trim_white_space(baseline).empty()) return std::string(baseline);
  const std::vector<Word> base_words = find_words(baseline);
  const std::vector<Word> med_words = find_words(medical);
  if (base_words.empty() || med_words.empty() || base_words.size() > max_words || med_words.size() > max_words) {
    return std::string(baseline);
  }

  std::unordered_set<std::string> term_set;
  // Starts from the catalog's words and adds those of the given terms. A baseline word found here
  // is already vocabulary, and accept leaves it alone.
  std::unordered_set<std::string> term_words = catalog.words();
  for (const std::string& term : terms) {
    const std::vector<Word> words = find_words(term);
    if (words.empty()) continue;
    for (const Word& w : words) {
      if (w.lower.size() >= 4) term_words.insert(w.lower);
    }
    // Stored as lower-cased words with single spaces, so "Beta-Blocker" becomes "beta blocker" and
    // matches the form built from the medical words.
    term_set.insert(phrase(words, 0, words.size(), " "));
  }

  const std::size_t nb = base_words.size();
  const std::size_t nm = med_words.size();
  // Tries each run of up to 8 medical words and flags all words of a run that equals a term.
  // Overlapping matches simply add flags.
  std::vector<bool> term_flags(nm, false);
  if (!term_set.empty()) {
    for (std::size_t s = 0; s < nm; ++s) {
      std::string joined;
      for (std::size_t len = 1; len <= max_term_words && s + len <= nm; ++len) {
        if (len > 1) joined.push_back(' ');
        joined += med_words[s + len - 1].lower;
        if (term_set.contains(joined)) {
          for (std::size_t k = s; k < s + len; ++k) term_flags[k] = true;
        }
      }
    }
  }

  // Word-level edit distance of the suffixes: D(i, j) for baseline from i, medical from j.
  const std::size_t width = nm + 1;
  // At most 401 by 401 cells, given the word limit checked above. Filling from the ends lets the
  // walk below run forwards and yield anchors in ascending order.
  std::vector<std::uint32_t> dist((nb + 1) * width);
  const auto D = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return dist[i * width + j]; };
  for (std::size_t j = 0; j <= nm; ++j) D(nb, j) = static_cast<std::uint32_t>(nm - j);
  for (std::size_t i = 0; i <= nb; ++i) D(i, nm) = static_cast<std::uint32_t>(nb - i);
  for (std::size_t i = nb; i-- > 0;) {
    for (std::size_t j = nm; j-- > 0;) {
      if (base_words[i].lower == med_words[j].lower) {
        D(i, j) = D(i + 1, j + 1);
      } else {
        D(i, j) = 1 + std::min({D(i + 1, j + 1), D(i + 1, j), D(i, j + 1)});
      }
    }
  }

  std::vector<std::pair<std::size_t, std::size_t>> anchors;
  for (std::size_t i = 0, j = 0; i < nb && j < nm;) {
    if (base_words[i].lower == med_words[j].lower) {
      anchors.emplace_back(i, j);
      ++i;
      ++j;
    } else if (D(i, j) == D(i + 1, j + 1) + 1) {
      // When several steps are equally cheap, substitution comes first, then skipping a baseline
      // word, then skipping a medical word. This fixed order makes the anchors deterministic.
      ++i;
      ++j;
    } else if (D(i, j) == D(i + 1, j) + 1) {
      ++i;
    } else {
      ++j;
    }
  }
  // An end marker past both word lists, so that the gap after the last equal word is handled by
  // the same loop.
  anchors.emplace_back(nb, nm);

  const Reconciler reconciler{baseline, medical, base_words, med_words, term_set, term_words, term_flags, catalog};
  struct Replacement {
    std::size_t begin, end;
    std::string_view text;
  };
  std::vector<Replacement> replacements;
  std::size_t b_start = 0;
  std::size_t m_start = 0;
  for (const auto& [ai, aj] : anchors) {
    const std::size_t gb = ai - b_start;
    const std::size_t gm = aj - m_start;
    // "takes met forming daily" against "takes metformin daily" has anchors (0,0), (3,2) and the
    // end marker (4,3). The second one leaves a gap of 2 baseline words and 1 medical word. Gaps
    // that are empty on one side are skipped, so words are neither purely inserted nor purely
    // deleted.
    if (gb >= 1 && gb <= max_gap_baseline && gm >= 1 && gm <= max_gap_medical) {
      if (const auto pairs = reconciler.cover_gap(b_start, gb, m_start, gm)) {
        for (const auto& p : *pairs) {
          // Takes the medical text as written, with its case and whatever stands between the
          // words, not the lower-cased copies.
          const std::size_t mb = med_words[p.m0].begin;
          replacements.push_back(
              {base_words[p.b0].begin, base_words[p.b1 - 1].end, medical.substr(mb, med_words[p.m1 - 1].end - mb)});
        }
      }
    }
    b_start = ai + 1;
    m_start = aj + 1;
  }

  std::string result(baseline);
  // The replacements are ascending and disjoint. Applying them from the back keeps the earlier
  // byte offsets valid when lengths change.
  for (auto it = replacements.rbegin(); it != replacements.rend(); ++it) {
    result.replace(it->begin, it->end - it->begin, it->text);
  }
  return result;
}

}  // namespace qh::audio_toolkit
