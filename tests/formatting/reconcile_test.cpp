#include "audio_toolkit/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qh::audio_toolkit {
namespace {

// A small stand-in for the built-in medical vocabulary.
const MedicalTermCatalog& test_catalog() {
  static const MedicalTermCatalog catalog(
      {"Atrial Fibrillation", "Hypertension", "Metformin", "Sinus rhythm", "Heart failure"});
  return catalog;
}

struct Case {
  std::string name;
  std::string baseline;
  std::string medical;
  std::vector<std::string> terms;
  std::string expected;
};

class Reconcile : public ::testing::TestWithParam<Case> {};

TEST_P(Reconcile, Table) {
  const Case& c = GetParam();
  EXPECT_EQ(reconcile_medical_transcript(c.baseline, c.medical, c.terms, test_catalog()), c.expected);
}

std::string words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " w" : "w") + std::to_string(i);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Examples, Reconcile,
    ::testing::Values(
        Case{"TermAcrossTwoBaselineWords",
             "the patient has atrial fib relation",
             "the patient has atrial fibrillation",
             {"atrial fibrillation"},
             "the patient has atrial fibrillation"},
        Case{"MedicalSpellingCaseAndSeparators",
             "Started on mett forming today.",
             "Started on Met-formin today.",
             {"met-formin"},
             "Started on Met-formin today."},
        Case{"KeepsBaselinePunctuationAround",
             "(dapagliflozen), daily",
             "(dapagliflozin) daily",
             {"dapagliflozin"},
             "(dapagliflozin), daily"},
        Case{"IdenticalTexts", "same words", "same words", {"same"}, "same words"},
        Case{"WhiteSpaceBaseline", " \n ", "something", {"something"}, " \n "},
        Case{"MedicalWithoutWords", "hello there", "...", {"hello"}, "hello there"},
        Case{"EmptyTermList",
             "the patient has atrial fib relation",
             "the patient has atrial fibrillation",
             {},
             "the patient has atrial fib relation"},
        Case{"TooManyWords",
             words(401) + " dapagliflozen",
             words(401) + " dapagliflozin",
             {"dapagliflozin"},
             words(401) + " dapagliflozen"},
        Case{"FourHundredWordsStillWork",
             words(399) + " dapagliflozen",
             words(399) + " dapagliflozin",
             {"dapagliflozin"},
             words(399) + " dapagliflozin"},
        Case{"NumberOnBaselineSide",
             "take 10 dapagliflozen",
             "take dapagliflozin",
             {"dapagliflozin"},
             "take 10 dapagliflozen"},
        Case{"FractionOnMedicalSide",
             "take dapagliflozen now",
             "take \u00bddapagliflozin now",
             {"\u00bddapagliflozin"},
             "take dapagliflozen now"},
        Case{"ProtectedWordMg", "mg dapagliflozen", "dapagliflozin", {"dapagliflozin"}, "mg dapagliflozen"},
        Case{"ProtectedWordLeft", "the left ventricle", "the leftventricle", {"leftventricle"}, "the left ventricle"},
        Case{"ProtectedWordTwo", "two dapagliflozen", "dapagliflozin", {"dapagliflozin"}, "two dapagliflozen"},
        Case{"NegationNonKept", "non tender", "untender", {"untender"}, "non tender"},
        Case{"NegationPrefixShared", "non tender", "nontenders", {"nontenders"}, "nontenders"},
        Case{"NegationNoKept", "nodular", "modular", {"modular"}, "nodular"},
        Case{"NegationAddedOnMedicalSideAllowed", "tender ness", "nontenderness", {"nontenderness"}, "nontenderness"},
        Case{"CommaInsideBaselinePhrase", "fib, relation", "fibrillation", {"fibrillation"}, "fib, relation"},
        Case{"LineBreakInsideBaselinePhrase", "fib\nrelation", "fibrillation", {"fibrillation"}, "fib\nrelation"},
        Case{"BaselineIsCatalogTerm", "hypertension", "hypotension", {"hypotension"}, "hypertension"},
        Case{"BaselineWordOfCatalogTerm", "sinus rhythm", "sinus rhythmic", {"rhythmic"}, "sinus rhythm"},
        Case{"TooDissimilar", "apple pie", "dapagliflozin", {"dapagliflozin"}, "apple pie"},
        Case{"TooShortBaseline", "abc", "abcdef", {"abcdef"}, "abc"},
        Case{"TwoWaysToCoverStaysUnchanged",
             "metformen glipizid",
             "metformin glipizide",
             {"metformin", "glipizide", "metformin glipizide"},
             "metformen glipizid"},
        Case{"OneWayToCoverIsApplied",
             "metformen glipizid",
             "metformin glipizide",
             {"metformin", "glipizide"},
             "metformin glipizide"}),
    [](const auto& info) { return info.param.name; });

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
