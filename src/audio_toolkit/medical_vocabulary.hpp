#pragma once
// The built-in catalog of medical terms per specialty, and the term lists that bias local
// recognition towards them.
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qh::medical_vocabulary {

struct Entry {
  std::string text;
  float priority = 0.0f;
};

struct Catalog {
  std::map<std::string, std::vector<Entry>> terms;
};

struct BiasingTerms {
  std::vector<std::string> decoder_terms;
  std::vector<std::string> prompt_terms;
};

// The catalog document compiled into the program.
extern const std::string_view kBuiltinCatalogDocument;

// The shared, read-only catalog, parsed on first use.
const Catalog& builtin_medical_catalog();

// The lower-cased text of every entry of every list.
const std::unordered_set<std::string>& catalog_term_set();

// The text of every entry of every list, in key order and then document order (duplicates kept);
// what the medical reconciliation of recognised text builds its term catalog from.
std::vector<std::string> catalog_entry_texts();

// Decoder and prompt term lists for a specialty, language and the user's custom words.
BiasingTerms biasing_terms_for(std::string_view specialty, std::string_view language,
                               const std::vector<std::string>& custom_words);

// Orders floats by IEEE 754 total order (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
int total_order_compare(float a, float b);

}  // namespace qh::medical_vocabulary
