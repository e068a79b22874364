/*
 * Checks how a baseline transcript takes over spellings from a second, medical transcript of the
 * same speech. The baseline is the text that is kept: a stretch of it is replaced only when the
 * medical text has a listed term in that place and no guard objects. Most rows of the table
 * therefore expect the baseline back unchanged, each for a different reason. A separate test
 * covers the catalog that the guards consult for words that are already correct.
 */
#include "audio_toolkit/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qh::audio_toolkit {
namespace {

// A small stand-in for the built-in medical vocabulary.
const MedicalTermCatalog& test_catalog() {
  // Built on first use and shared by all cases, which is sound because it is const. The entries
  // are in mixed case while the baselines in the table are in lower case, so the lookups depend on
  // the catalog folding case.
  static const MedicalTermCatalog catalog(
      {"Atrial Fibrillation", "Hypertension", "Metformin", "Sinus rhythm", "Heart failure"});
  return catalog;
}

// One row of the table. The name becomes part of the test's name, so it has to be unique and made
// of letters and digits. terms lists what may be taken from the medical text; a difference outside
// that list is ignored.
struct ReconcileCase {
  std::string name;
  std::string baseline;
  std::string medical;
  std::vector<std::string> terms;
  std::string expected;
};

class Reconcile : public ::testing::TestWithParam<ReconcileCase> {};

TEST_P(Reconcile, Table) {
  const ReconcileCase& c = GetParam();
  EXPECT_EQ(reconcile_medical_transcript(c.baseline, c.medical, c.terms, test_catalog()), c.expected);
}

// Gives n different words, "w0 w1 w2" for n = 3, so both transcripts line up in just one way.
// Callers append one more word: words(399) makes a text of 400 words, which is still reconciled,
// and words(401) makes one of 402, which is returned as it came.
std::string words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " w" : "w") + std::to_string(i);
  return s;
}

// A replacement can span words: "fib relation" gives way to "fibrillation", while punctuation
// around it stays the baseline's. Numbers, units, sides and negations are protected because a
// wrong swap would change the meaning. "non tender" may become "nontenders", which keeps the
// "non", but not "untender"; "nodular" is held back merely because it starts with "no". In the
// ambiguous row the two words can be covered by two single terms or by one two-word term, so
// neither is applied; without the two-word term the same text is corrected.
INSTANTIATE_TEST_SUITE_P(
    Examples, Reconcile,
    ::testing::Values(
        ReconcileCase{"TermAcrossTwoBaselineWords",
                      "the patient has atrial fib relation",
                      "the patient has atrial fibrillation",
                      {"atrial fibrillation"},
                      "the patient has atrial fibrillation"},
        ReconcileCase{"MedicalSpellingCaseAndSeparators",
                      "Started on mett forming today.",
                      "Started on Met-formin today.",
                      {"met-formin"},
                      "Started on Met-formin today."},
        ReconcileCase{"KeepsBaselinePunctuationAround",
                      "(dapagliflozen), daily",
                      "(dapagliflozin) daily",
                      {"dapagliflozin"},
                      "(dapagliflozin), daily"},
        ReconcileCase{"IdenticalTexts", "same words", "same words", {"same"}, "same words"},
        ReconcileCase{"WhiteSpaceBaseline", " \n ", "something", {"something"}, " \n "},
        ReconcileCase{"MedicalWithoutWords", "hello there", "...", {"hello"}, "hello there"},
        ReconcileCase{"EmptyTermList",
                      "the patient has atrial fib relation",
                      "the patient has atrial fibrillation",
                      {},
                      "the patient has atrial fib relation"},
        ReconcileCase{"TooManyWords",
                      words(401) + " dapagliflozen",
                      words(401) + " dapagliflozin",
                      {"dapagliflozin"},
                      words(401) + " dapagliflozen"},
        ReconcileCase{"FourHundredWordsStillWork",
                      words(399) + " dapagliflozen",
                      words(399) + " dapagliflozin",
                      {"dapagliflozin"},
                      words(399) + " dapagliflozin"},
        ReconcileCase{"NumberOnBaselineSide",
                      "take 10 dapagliflozen",
                      "take dapagliflozin",
                      {"dapagliflozin"},
                      "take 10 dapagliflozen"},
        ReconcileCase{"FractionOnMedicalSide",
                      "take dapagliflozen now",
                      "take \u00bddapagliflozin now",
                      {"\u00bddapagliflozin"},
                      "take dapagliflozen now"},
        ReconcileCase{"ProtectedWordMg", "mg dapagliflozen", "dapagliflozin", {"dapagliflozin"}, "mg dapagliflozen"},
        ReconcileCase{
            "ProtectedWordLeft", "the left ventricle", "the leftventricle", {"leftventricle"}, "the left ventricle"},
        ReconcileCase{"ProtectedWordTwo", "two dapagliflozen", "dapagliflozin", {"dapagliflozin"}, "two dapagliflozen"},
        ReconcileCase{"NegationNonKept", "non tender", "untender", {"untender"}, "non tender"},
        ReconcileCase{"NegationPrefixShared", "non tender", "nontenders", {"nontenders"}, "nontenders"},
        ReconcileCase{"NegationNoKept", "nodular", "modular", {"modular"}, "nodular"},
        ReconcileCase{
            "NegationAddedOnMedicalSideAllowed", "tender ness", "nontenderness", {"nontenderness"}, "nontenderness"},
        ReconcileCase{"CommaInsideBaselinePhrase", "fib, relation", "fibrillation", {"fibrillation"}, "fib, relation"},
        ReconcileCase{
            "LineBreakInsideBaselinePhrase", "fib\nrelation", "fibrillation", {"fibrillation"}, "fib\nrelation"},
        ReconcileCase{"BaselineIsCatalogTerm", "hypertension", "hypotension", {"hypotension"}, "hypertension"},
        ReconcileCase{"BaselineWordOfCatalogTerm", "sinus rhythm", "sinus rhythmic", {"rhythmic"}, "sinus rhythm"},
        ReconcileCase{"TooDissimilar", "apple pie", "dapagliflozin", {"dapagliflozin"}, "apple pie"},
        ReconcileCase{"TooShortBaseline", "abc", "abcdef", {"abcdef"}, "abc"},
        ReconcileCase{"TwoWaysToCoverStaysUnchanged",
                      "metformen glipizid",
                      "metformin glipizide",
                      {"metformin", "glipizide", "metformin glipizide"},
                      "metformen glipizid"},
        ReconcileCase{"OneWayToCoverIsApplied",
                      "metformen glipizid",
                      "metformin glipizide",
                      {"metformin", "glipizide"},
                      "metformin glipizide"}),
    [](const auto& info) { return info.param.name; });

// Terms are stored whole and also split into words, both in lower case, including letters outside
// ASCII. Short words are left out of the word set, and length is counted in bytes: "écg" has three
// letters but four bytes and is kept, while "cd" with two is not.
TEST(MedicalTermCatalog, TermsAndWords) {
  const MedicalTermCatalog catalog({"Atrial Fibrillation", "\u00c9CG", "Ab cd"});
  EXPECT_TRUE(catalog.terms().contains("atrial fibrillation"));
  EXPECT_TRUE(catalog.terms().contains("\u00e9cg"));
  EXPECT_TRUE(catalog.words().contains("atrial"));
  EXPECT_TRUE(catalog.words().contains("\u00e9cg"));  // 4 bytes
  EXPECT_FALSE(catalog.words().contains("cd"));
}

}  // namespace
}  // namespace qh::audio_toolkit
