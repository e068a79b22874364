/*
 * Turns a JSON catalog of medical terms into two word lists that bias speech recognition: a loose
 * prompt list and a strictly filtered decoder list. The catalog is parsed once, on first use, into
 * a shared object that the later lookups read and do not modify. A request for biasing terms picks
 * the general list and one specialty list, sorts pointers to their entries by priority, and merges
 * them with the caller's custom words. The prompt list takes this merge as it is, while the
 * decoder list goes through normalising, character checks, de-duplication and two size caps. Order
 * matters throughout, because the decoder caps cut off whatever comes last.
 */
#include "audio_toolkit/medical_vocabulary.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "audio_toolkit/unicode.hpp"

namespace qh::medical_vocabulary {

namespace unicode = audio_toolkit::unicode;

namespace {

// The limits on custom words apply to the input position, before any filtering: a custom word that
// is later rejected for the decoder still uses up one of its 40 places, and word 41 is not looked
// at.
constexpr std::size_t kPromptCustomWords = 8;
// Number of general entries, taken in document order, that go ahead of the specialty terms in the
// prompt list.
constexpr std::size_t kPromptGeneralHead = 5;
constexpr std::size_t kDecoderCustomWords = 40;
// The same idea for the decoder list: these general entries come before the specialty terms, so
// the caps cannot let a long specialty list push them out.
constexpr std::size_t kDecoderGeneralHead = 35;
// The term count and the byte total are checked together, and whichever limit is reached first
// ends the decoder list. At 200 terms the byte limit leaves 35 bytes each, so it bites first only
// when terms average more than 31 bytes plus the overhead of 4.
constexpr std::size_t kMaxDecoderTerms = 200;
constexpr std::size_t kMaxDecoderBytes = 7000;
// Measured in UTF-8 bytes after whitespace is normalised, not in characters, so accented or
// non-Latin text reaches the limit with fewer letters. A term of exactly 80 bytes is kept.
constexpr std::size_t kMaxTermBytes = 80;
// Added to the byte count of each accepted term: "metformin" costs 9 + 4 = 13 bytes of the total.
constexpr std::size_t kPerTermOverhead = 4;

// Builds the catalog strictly: malformed JSON, a missing "terms", "text" or "priority", or a value
// of the wrong type throws out of this function instead of giving a partial catalog. Other members
// of the document are not read.
Catalog parse_catalog(std::string_view document) {
  const auto doc = nlohmann::json::parse(document);
  Catalog catalog;
  // The loop walks references into doc, so doc has to stay a named local that outlives the loop.
  for (const auto& [key, list] : doc.at("terms").items()) {
    // Indexing creates the key even when its list is empty, so an empty specialty is still present
    // in the map.
    auto& entries = catalog.terms[key];
    for (const auto& item : list) {
      // Entries are appended in document order. Callers depend on this, both for the head of the
      // general list and for breaking ties between equal priorities.
      entries.push_back(Entry{item.at("text").get<std::string>(), item.at("priority").get<float>()});
    }
  }
  return catalog;
}

// Returns pointers into the given list, highest priority first, without copying the strings. The
// list must outlive the result and must not be resized while the pointers are in use.
std::vector<const Entry*> by_priority(const std::vector<Entry>& list) {
  std::vector<const Entry*> out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(&e);
  // The sort is stable so that equal priorities keep their document order, which matters because
  // the catalog uses few distinct priorities. In the general list the 8s, such as "hypertension",
  // move ahead of the 6s, such as "APO", that precede them in the document. The total order also
  // keeps the comparison consistent for NaN, where a plain > would break what the sort requires.
  std::stable_sort(out.begin(), out.end(),
                   [](const Entry* a, const Entry* b) { return total_order_compare(a->priority, b->priority) > 0; });
  return out;
}

// True when the text holds a C0 control, DEL, a C1 control, a slash or a colon. The check works on
// decoded code points, because the bytes 0x80 to 0x9F also occur inside ordinary multi-byte UTF-8
// characters.
bool has_refused_character(std::string_view text) {
  for (char32_t c : unicode::to_chars(text)) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U'/' || c == U':') return true;
  }
  return false;
}

// Joins the whitespace-separated pieces with single spaces, which also drops leading and trailing
// space: "  blood   pressure " becomes "blood pressure". Text made only of whitespace gives an
// empty string, which the caller uses to skip it.
std::string respace(std::string_view text) {
  std::string out;
  for (const auto piece : unicode::split_white_space(text)) {
    if (!out.empty()) out.push_back(' ');
    out += piece;
  }
  return out;
}

}  // namespace

// Maps each float to a signed integer whose ordinary order is the wanted float order, then
// compares the integers. Unlike the built-in operators, this gives a definite answer for NaN and
// tells -0 from +0.
int total_order_compare(float a, float b) {
  auto key = [](float f) {
    // The bits of non-negative floats already rise with their value: 6.0 is 0x40C00000 and 10.0 is
    // 0x41200000. For negative ones, -0 is 0x80000000 and becomes 0xFFFFFFFF, which is -1 and so
    // sits just below the 0 of +0. Likewise -2.0 becomes 0xBFFFFFFF, below the 0xC07FFFFF of -1.0.
    auto bits = std::bit_cast<std::int32_t>(f);
    // Negative values: flip the magnitude bits so that larger magnitudes order lower.
    return bits < 0 ? bits ^ std::int32_t{0x7FFFFFFF} : bits;
  };
  const auto ka = key(a);
  const auto kb = key(b);
  // Compares rather than subtracts, since the difference of two keys of opposite sign can overflow
  // a 32-bit integer.
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

// The function-local static is initialised once even if several threads arrive together, and the
// reference stays valid until static destruction. If parsing throws, the static stays
// uninitialised, so the exception reaches the caller and the next call parses again.
const Catalog& builtin_medical_catalog() {
  static const Catalog catalog = parse_catalog(kBuiltinCatalogDocument);
  return catalog;
}

// Built once from the shared catalog. Terms that differ only in case or appear under several
// specialties collapse into one: "Augmentin" in the general list and "augmentin" under pediatrics
// give a single element. A lookup has to lower-case its text in the same way to match.
const std::unordered_set<std::string>& catalog_term_set() {
  static const std::unordered_set<std::string> set = [] {
    std::unordered_set<std::string> out;
    for (const auto& [key, list] : builtin_medical_catalog().terms) {
      for (const auto& entry : list) out.insert(unicode::to_lower(entry.text));
    }
    return out;
  }();
  return set;
}

// Builds a new vector on each call and keeps the original spelling. Key order comes from the
// sorted map, so anesthesiology comes first and the general list falls between gastroenterology
// and nephrology, although it opens the document.
std::vector<std::string> catalog_entry_texts() {
  std::vector<std::string> out;
  for (const auto& [key, list] : builtin_medical_catalog().terms) {
    for (const auto& entry : list) out.push_back(entry.text);
  }
  return out;
}

// Both lists draw on the same sources in the same order: custom words, the head of the general
// list, the specialty by priority, then the whole general list by priority. Only the limits and
// the filtering differ. An unknown specialty is not an error and simply adds no terms of its own.
BiasingTerms biasing_terms_for(std::string_view specialty, std::string_view language,
                               const std::vector<std::string>& custom_words) {
  BiasingTerms result;
  // The match is exact, so "en-US" or "EN" also returns two empty lists. Custom words are dropped
  // too in that case.
  if (language != "en") return result;

  const auto& catalog = builtin_medical_catalog();
  // Stands in for a missing list. Being a static object, it lets the conditional expressions below
  // bind a reference to either list without copying a vector.
  static const std::vector<Entry> kEmpty;
  const auto general_it = catalog.terms.find("general");
  const auto& general = general_it != catalog.terms.end() ? general_it->second : kEmpty;
  // The key must match the catalog spelling exactly, including case. Passing "general" makes both
  // references point to the same list, which then appears twice among the candidates; the decoder
  // list removes the repeats and the prompt list keeps them.
  const auto special_it = catalog.terms.find(std::string(specialty));
  const auto& special = special_it != catalog.terms.end() ? special_it->second : kEmpty;

  const auto special_by_priority = by_priority(special);
  const auto general_by_priority = by_priority(general);

  // Prompt candidates: unfiltered, in this order.
  for (std::size_t i = 0; i < std::min(kPromptCustomWords, custom_words.size()); ++i) {
    result.prompt_terms.push_back(custom_words[i]);
  }
  // This reads the list in document order, not by priority, so moving entries at the top of the
  // general list changes which terms lead the prompt. At present these are "acetaminophen" to
  // "lisinopril".
  for (std::size_t i = 0; i < std::min(kPromptGeneralHead, general.size()); ++i) {
    result.prompt_terms.push_back(general[i].text);
  }
  for (const Entry* e : special_by_priority) result.prompt_terms.push_back(e->text);
  // The whole general list is added, including the head entries already placed above, so the
  // prompt list holds repeats. No length limit is applied to it here.
  for (const Entry* e : general_by_priority) result.prompt_terms.push_back(e->text);

  // Decoder candidates: filtered, de-duplicated, capped.
  std::vector<std::string_view> candidates;
  // The candidates are views into the caller's words and the shared catalog. Both outlive this
  // loop, so strings are built only for the candidates themselves as they are examined.
  for (std::size_t i = 0; i < std::min(kDecoderCustomWords, custom_words.size()); ++i) {
    candidates.push_back(custom_words[i]);
  }
  for (std::size_t i = 0; i < std::min(kDecoderGeneralHead, general.size()); ++i) {
    candidates.push_back(general[i].text);
  }
  // Specialty terms go in before the bulk of the general list because position decides what
  // survives the caps.
  for (const Entry* e : special_by_priority) candidates.push_back(e->text);
  for (const Entry* e : general_by_priority) candidates.push_back(e->text);

  // Holds the lower-cased, respaced form of the terms seen so far. The first spelling wins: a
  // custom word "lasix" keeps its form and the catalog's "Lasix" is skipped later.
  std::unordered_set<std::string> taken;
  std::size_t total = 0;
  for (std::string_view candidate : candidates) {
    std::string spaced = respace(candidate);
    // A term that is blank or too long is skipped without ending the loop and without being
    // recorded as taken, so it costs nothing against the caps.
    if (spaced.empty() || spaced.size() > kMaxTermBytes) continue;
    // The raw candidate is checked, not the respaced one. A tab or line break inside a word
    // therefore rejects the term, where checking afterwards would find it already turned into a
    // space. "Kt/V" from the nephrology list is refused here because of its slash, yet it stays in
    // the prompt list.
    if (has_refused_character(candidate)) continue;
    if (!taken.insert(unicode::to_lower(spaced)).second) continue;
    // The first term that does not fit ends the list, and later, shorter ones are not tried, so
    // the result stays a strict priority prefix. With a total of 6980, a 16-byte term fits exactly
    // (6980 + 16 + 4 = 7000) and a 17-byte term stops the loop. The general list has more than 200
    // entries of priority 10, so its entries of priority 8 and 6 fall beyond the term cap.
    if (total + spaced.size() + kPerTermOverhead > kMaxDecoderBytes ||
        result.decoder_terms.size() >= kMaxDecoderTerms) {
      break;
    }
    // The size has to be added before the next statement moves the string away.
    total += spaced.size() + kPerTermOverhead;
    result.decoder_terms.push_back(std::move(spaced));
  }
  return result;
}

}  // namespace qh::medical_vocabulary
