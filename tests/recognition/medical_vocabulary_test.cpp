/*
 * Checks the built-in medical catalog and the term lists built from it. The catalog maps a
 * specialty key to entries with a text and a priority, and its sizes and priority runs are pinned,
 * so an edit to the catalog data has to be matched here. From a specialty, a language and the
 * user's words come two lists with different rules: decoder terms are filtered, deduplicated and
 * capped, while prompt terms keep raw words and repeats. The expected lists are mostly rebuilt
 * from the catalog itself.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <set>

#include "audio_toolkit/medical_vocabulary.hpp"
#include "settings.hpp"

namespace mv = qh::medical_vocabulary;

namespace {

// An entry listed under two specialties counts twice.
std::size_t count_entries() {
  std::size_t n = 0;
  for (const auto& [key, list] : mv::builtin_medical_catalog().terms) n += list.size();
  return n;
}

// Takes the entries from "from" up to but not including "to"; "to" must not exceed the list size,
// since the index is not checked.
std::vector<std::string> texts(const std::vector<mv::Entry>& list, std::size_t from, std::size_t to) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < to; ++i) out.push_back(list[i].text);
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

// Entry texts keep repeats, one per entry. The set holds each lower-cased text once, and 1749 -
// 1559 = 190 entries repeat a text that is already there.
TEST(MedicalCatalog, HoldsEveryEntryAndDistinctLowerCasedTexts) {
  EXPECT_EQ(count_entries(), 1749u);
  EXPECT_EQ(mv::catalog_term_set().size(), 1559u);
  EXPECT_EQ(mv::builtin_medical_catalog().terms.size(), 19u);
  EXPECT_EQ(mv::catalog_entry_texts().size(), 1749u);
}

// The specialty setting accepts exactly the catalog's keys.
TEST(MedicalCatalog, ItsKeysAreTheSpecialtiesTheSettingAccepts) {
  // Comparing whole sets catches both a catalog key the setting refuses and a setting value
  // without catalog entries.
  std::set<std::string> keys;
  for (const auto& [key, list] : mv::builtin_medical_catalog().terms) keys.insert(key);
  const std::set<std::string> accepted(qh::settings::kMedicalSpecialties.begin(),
                                       qh::settings::kMedicalSpecialties.end());
  EXPECT_EQ(keys, accepted);
}

// A run is a stretch of neighbouring entries with the same priority, in list order.
struct RunCase {
  const char* key;
  std::vector<std::pair<int, std::size_t>> runs;  // priority, length
};

inline void PrintTo(const RunCase& c, std::ostream* os) { *os << c.key; }

class MedicalCatalogRuns : public ::testing::TestWithParam<RunCase> {};

TEST_P(MedicalCatalogRuns, PrioritiesComeInTheDocumentedRuns) {
  const auto& param = GetParam();
  const auto& list = mv::builtin_medical_catalog().terms.at(param.key);
  std::vector<std::pair<int, std::size_t>> runs;
  for (const auto& e : list) {
    const int p = static_cast<int>(e.priority);
    // Only the previous run is compared, so a priority that comes back later opens a new run, as 6
    // does in "general".
    if (runs.empty() || runs.back().first != p) runs.push_back({p, 0});
    ++runs.back().second;
  }
  EXPECT_EQ(runs, param.runs);
}

// The lengths add up to the 1749 entries counted above, so adding or removing an entry changes a
// run here and the total there. In "general" 16 sixes stand before the 19 eights, so list order
// and priority order differ.
INSTANTIATE_TEST_SUITE_P(
    Keys, MedicalCatalogRuns,
    ::testing::Values(RunCase{"general", {{10, 289}, {6, 16}, {8, 19}, {6, 52}}},
                      RunCase{"cardiology", {{10, 68}, {6, 18}}}, RunCase{"oncology", {{10, 83}, {6, 21}}},
                      RunCase{"neurology", {{10, 91}, {6, 17}}}, RunCase{"gastroenterology", {{10, 31}, {6, 13}}},
                      RunCase{"pulmonology", {{10, 23}, {6, 15}}}, RunCase{"endocrinology", {{10, 80}, {6, 11}}},
                      RunCase{"psychiatry", {{10, 120}, {6, 14}}}, RunCase{"orthopedics", {{10, 31}, {6, 20}}},
                      RunCase{"pediatrics", {{10, 38}, {6, 11}}}, RunCase{"dermatology", {{10, 77}, {6, 15}}},
                      RunCase{"obgyn", {{10, 67}, {6, 18}}}, RunCase{"anesthesiology", {{10, 52}, {6, 22}}},
                      RunCase{"emergency", {{10, 41}, {6, 17}}}, RunCase{"nephrology", {{10, 45}, {6, 20}}},
                      RunCase{"urology", {{10, 37}, {6, 17}}}, RunCase{"ophthalmology", {{10, 46}, {6, 19}}},
                      RunCase{"ent", {{10, 42}, {6, 19}}}, RunCase{"rheumatology", {{10, 96}, {6, 18}}}),
    [](const auto& info) { return std::string(info.param.key); });

// Punctuation survives, unlike in normalize_term: "kt/v" and "h. pylori" must be looked up with
// their slash and full stop.
TEST(MedicalCatalog, TermSetIsLowerCasedOnly) {
  const auto& set = mv::catalog_term_set();
  EXPECT_TRUE(set.contains("afib"));
  EXPECT_TRUE(set.contains("kt/v"));
  EXPECT_FALSE(set.contains("AFib"));
  EXPECT_TRUE(set.contains("h. pylori"));
}

// The decoder list takes the first 35 general entries, then the specialty, then the rest of
// general until 200 are reached. The prompt list has neither that cap nor a duplicate check: 5 +
// 86 + 376 = 467 terms, with the five heads coming up again later.
TEST(BiasingTerms, CardiologyOrderAndCap) {
  const auto terms = mv::biasing_terms_for("cardiology", "en", {});
  const auto& general = mv::builtin_medical_catalog().terms.at("general");
  const auto& cardio = mv::builtin_medical_catalog().terms.at("cardiology");
  ASSERT_EQ(terms.decoder_terms.size(), 200u);
  EXPECT_EQ(std::vector<std::string>(terms.decoder_terms.begin(), terms.decoder_terms.begin() + 35),
            texts(general, 0, 35));
  EXPECT_EQ(terms.decoder_terms[35], "atrial fibrillation");
  EXPECT_EQ(terms.decoder_terms[36], "AFib");
  // Cardiology's own entries (without ones already taken from general) come next, then general by priority.
  std::vector<std::string> expected = texts(general, 0, 35);
  std::set<std::string> taken(expected.begin(), expected.end());
  for (const auto& e : cardio) {
    // insert reports false for a text already taken, so an entry shared with the general head
    // keeps its earlier place.
    if (taken.insert(e.text).second) expected.push_back(e.text);
  }
  // At most 35 + 86 = 121, so the cap of 200 cannot cut into this part.
  const std::size_t after_special = expected.size();
  EXPECT_EQ(std::vector<std::string>(terms.decoder_terms.begin(),
                                     terms.decoder_terms.begin() + static_cast<std::ptrdiff_t>(after_special)),
            expected);
  // Prompt candidates: 5 general heads, all cardiology by priority, all general by priority.
  EXPECT_EQ(terms.prompt_terms.size(), 5 + cardio.size() + general.size());
  EXPECT_EQ(terms.prompt_terms[0], "acetaminophen");
  EXPECT_EQ(terms.prompt_terms[5], "atrial fibrillation");
}

// An unknown specialty falls back to the general list. The searches skip the first five prompt
// terms because those are the general heads, placed there ahead of the priority order.
TEST(BiasingTerms, GeneralByPriorityPutsConditionsBeforeSixes) {
  const auto terms = mv::biasing_terms_for("general", "en", {});
  const auto unknown = mv::biasing_terms_for("no-such-specialty", "en", {});
  EXPECT_EQ(terms.decoder_terms, unknown.decoder_terms);
  // The priority-8 conditions follow the 289 priority-10 entries, ahead of the sixes.
  const auto hyp = std::find(terms.prompt_terms.begin() + 5, terms.prompt_terms.end(), "hypertension");
  const auto apo = std::find(terms.prompt_terms.begin() + 5, terms.prompt_terms.end(), "APO");
  EXPECT_LT(hyp, apo);
}

// The language must be exactly "en"; a region suffix or upper case already empties both lists, and
// the custom word is dropped with them.
TEST(BiasingTerms, OnlyPlainEnglishQualifies) {
  for (const char* lang : {"auto", "fr", "en-US", "EN", ""}) {
    const auto terms = mv::biasing_terms_for("cardiology", lang, {"Foo"});
    EXPECT_TRUE(terms.decoder_terms.empty()) << lang;
    EXPECT_TRUE(terms.prompt_terms.empty()) << lang;
  }
}

// For the decoder, runs of spaces shrink to one and duplicates are found without regard to case,
// so the second "zyx wvu" goes. Words with a tab, slash or colon are left out. The prompt list
// gets all seven words as typed.
TEST(BiasingTerms, CustomWordsAreRespacedFilteredAndDeduplicated) {
  const std::vector<std::string> words = {"  Zyx   Wvu ", "zyx wvu", "tab\there", "a/b", "c:d", "", "Qrs"};
  const auto terms = mv::biasing_terms_for("cardiology", "en", words);
  EXPECT_EQ(terms.decoder_terms[0], "Zyx Wvu");
  EXPECT_EQ(terms.decoder_terms[1], "Qrs");
  EXPECT_EQ(terms.decoder_terms[2], "acetaminophen");
  EXPECT_EQ(std::vector<std::string>(terms.prompt_terms.begin(), terms.prompt_terms.begin() + 7), words);
}

// The decoder takes the first 40 custom words and the prompt the first 8. Numbering starts at 0,
// so 39 and 7 are the last ones in.
TEST(BiasingTerms, CustomWordLimits) {
  std::vector<std::string> words;
  for (int i = 0; i < 50; ++i) words.push_back("customword" + std::to_string(i));
  const auto terms = mv::biasing_terms_for("general", "en", words);
  EXPECT_TRUE(contains(terms.decoder_terms, "customword39"));
  EXPECT_FALSE(contains(terms.decoder_terms, "customword40"));
  EXPECT_TRUE(contains(terms.prompt_terms, "customword7"));
  EXPECT_FALSE(contains(terms.prompt_terms, "customword8"));
}

// As with the custom word "a/b" above, a catalog entry with a slash reaches the prompt but not the
// decoder.
TEST(BiasingTerms, KtVOnlyInPrompt) {
  const auto terms = mv::biasing_terms_for("nephrology", "en", {});
  EXPECT_TRUE(contains(terms.prompt_terms, "Kt/V"));
  EXPECT_FALSE(contains(terms.decoder_terms, "Kt/V"));
}

// The plain < operator treats the two zeros as equal; this order tells them apart, and otherwise
// agrees with it for the values here.
TEST(TotalOrder, NegativeZeroBelowPositiveZero) {
  EXPECT_LT(mv::total_order_compare(-0.0f, 0.0f), 0);
  EXPECT_GT(mv::total_order_compare(1.0f, -1.0f), 0);
  EXPECT_LT(mv::total_order_compare(-2.0f, -1.0f), 0);
  EXPECT_EQ(mv::total_order_compare(3.0f, 3.0f), 0);
}
