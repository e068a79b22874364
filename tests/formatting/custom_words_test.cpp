#include "audio_toolkit/dictation_format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qh::audio_toolkit {
namespace {

TEST(PhoneticKey, Examples) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"physician", "fisisian"},
      {"accident", "aksident"},
      {"psychology", "sikhologi"},
      {"knee", "ne"},
      {"Xavier", "ksavier"},
      {"wrist", "rist"},
      {"Quillharbor", "kuilharbor"},
      {"", ""},
      {"123 --", ""},
      {"Dravo Lintex", "dravolinteks"},
      {"cycle", "sikle"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(phonetic_key(in), out) << in;
  EXPECT_EQ(phonetic_key("zoo"), "so");
  EXPECT_EQ(phonetic_key("k"), "k");
  EXPECT_EQ(phonetic_key("kn"), "n");
}

TEST(ConsonantSkeleton, Examples) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fisisian", "fsn"}, {"aksident", "aksdnt"}, {"sikhologi", "sklg"}, {"misisipi", "msp"}, {"", ""}, {"a", "a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(consonant_skeleton(in), out) << in;
}

TEST(BoundedEditDistance, Examples) {
  struct Case {
    std::string a, b;
    std::uint32_t bound, expected;
  };
  const std::vector<Case> cases = {
      {"", "ab", 1, 2},      // lengths differ by more than the bound
      {"abc", "abd", 0, 1},  // a row above the bound
      {"ab", "bxxa", 2, 4},  // no row exceeds the bound: exact distance
      {"kitten", "sitting", 5, 3},
      {"same", "same", 0, 0},
      {"caf\u00e9", "cafe", 1, 1},  // characters, not bytes
      {"", "", 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(bounded_edit_distance(c.a, c.b, c.bound), c.expected) << c.a << "/" << c.b;
}

TEST(AsciiLettersLowercase, DropsEverythingElse) { EXPECT_EQ(ascii_letters_lowercase("A-b 3\u00fcC!"), "abc"); }

TEST(MatchCustomWord, LengthWindowAndScores) {
  const std::vector<PhoneticWord> candidates = {
      {"Seven", "abcdefg", "abcdfg"},  // n = 7: keys of 4 to 9 letters
  };
  EXPECT_EQ(match_custom_word(candidates, "abcdefg", "abcdfg"), std::optional<std::string>("Seven"));
  EXPECT_EQ(match_custom_word(candidates, "abcdefghi", "abcdfg"), std::optional<std::string>("Seven"));
  EXPECT_EQ(match_custom_word(candidates, "abcdefghij", "abcdfg"), std::nullopt);  // 10 > 9
  EXPECT_EQ(match_custom_word(candidates, "abcd", "abcdfg"), std::nullopt);        // key under 5 letters
  EXPECT_EQ(match_custom_word(candidates, "abcdefg", "ab"), std::nullopt);         // skeleton under 3 letters
  EXPECT_EQ(match_custom_word(candidates, "xbcdefg", "xbcdfg"), std::nullopt);     // first two letters differ

  // Skeleton distance 2 needs a skeleton of at least 7 letters and a key distance of at most 3.
  const std::vector<PhoneticWord> seven = {{"Seven", "bcdfgjkl", "bcdfgjk"}};
  EXPECT_EQ(match_custom_word(seven, "bcdfgxyl", "bcdfgxy"), std::optional<std::string>("Seven"));
  EXPECT_EQ(match_custom_word(seven, "bcdfgxyoo", "bcdfgxy"), std::nullopt);  // key distance 4
  const std::vector<PhoneticWord> six = {{"Six", "bcdfgjal", "bcdfgj"}};
  EXPECT_EQ(match_custom_word(six, "bcdfxyal", "bcdfxy"), std::nullopt);

  // Lowest score wins; among equal scores the earliest.
  const std::vector<PhoneticWord> ranked = {
      {"First", "abcdefx", "abcdfx"},
      {"Second", "abcdefg", "abcdfg"},
      {"Third", "abcdefg", "abcdfg"},
  };
  EXPECT_EQ(match_custom_word(ranked, "abcdefg", "abcdfg"), std::optional<std::string>("Second"));
}

class CorrectCustomWord : public ::testing::Test {
 protected:
  std::string correct(const std::vector<std::string>& words, const std::string& token) {
    const DictationFormatter f = build_dictation_formatter({}, words);
    return correct_custom_word(f, token);
  }
};

TEST_F(CorrectCustomWord, Table) {
  struct Case {
    std::vector<std::string> words;
    std::string token, expected;
  };
  const std::vector<Case> cases = {
      {{}, "\u2014", "\u2014"},
      {{}, "...", "..."},
      {{}, "\u00e9\u00e9", "\u00e9\u00e9"},
      {{}, "quillharbor.", "Quillharbor."},
      {{}, "QUILARBOR", "Quillharbor"},
      {{"Water"}, "water,", "Water,"},               // exact match beats the stop list
      {{"Waterx"}, "water", "water"},                // a stop word is never corrected otherwise
      {{"Zentrafil"}, "zentrafill,", "Zentrafil,"},  // near spelling keeps the affixes
      {{"Zentrafil"}, "(ZENTRAFIL)", "(Zentrafil)"},
      {{"Dravelin", "Dravelon"}, "dravelan", "Dravelin"},  // equal distances: the earlier word
      {{"abcdefg"}, "abcdexy", "abcdexy"},                 // 7 bytes at distance 2: refused
      {{"abcdefgh"}, "abcdefxy", "abcdefgh"},              // 8 bytes at distance 2: accepted
      {{"Abcd"}, "abce", "abce"},                          // under 5 bytes: exact match only
      {{"Abcd"}, "ABCD", "Abcd"},
      {{"Dravo Lintex"}, "dravolintex", "Dravo Lintex"},  // sound-alike
      {{"Philadelphia"}, "filadelfia", "Philadelphia"},
  };
  for (const auto& c : cases) EXPECT_EQ(correct(c.words, c.token), c.expected) << c.token;
}

TEST(CustomWordFields, DuplicateLowerCaseFormKeepsFirstSpelling) {
  const DictationFormatter f = build_dictation_formatter({}, {"Zentrafil", "ZENTRAFIL"});
  EXPECT_EQ(f.exact_words.at("zentrafil"), "Zentrafil");
  EXPECT_EQ(correct_custom_word(f, "zentrafil"), "Zentrafil");
}

}  // namespace
}  // namespace qh::audio_toolkit
