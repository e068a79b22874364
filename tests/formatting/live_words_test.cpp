/*
 * Tests the live word tracker, the language code lookup and the user macros, mostly with tables of
 * input and expected output. In the tracker tests, partial transcripts go through diff_live_words,
 * which returns words once two partials in a row agree on them, and the final text goes through
 * flush_live_words, which returns the rest and resets the tracker. The tracker keeps the last
 * partial's words and the count already committed, so the order of calls decides each result.
 */
#include "audio_toolkit/dictation_format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qh::audio_toolkit {
namespace {

struct Step {
  bool final;
  std::string text;
  std::string expected;
};

void run(const std::vector<Step>& steps) {
  // One tracker serves all steps, so each expected text depends on the steps before it.
  LiveWordTracker tracker;
  for (const auto& s : steps) {
    const std::string got = s.final ? flush_live_words(tracker, s.text) : diff_live_words(tracker, s.text);
    EXPECT_EQ(got, s.expected) << (s.final ? "final " : "partial ") << s.text;
  }
}

// The second partial confirms "the" and the third "patient"; with two words committed, the final
// text yields its words from the third on.
TEST(LiveWords, GrowingUtterance) {
  run({{false, "the", ""},
       {false, "the patient", "the"},
       {false, "the patient is", "patient"},
       {true, "the patient is stable.", "is stable."}});
}

// The partials differ in their first word, so nothing is committed and the final text comes out
// whole.
TEST(LiveWords, NoCommonStart) {
  run({{false, "the patient", ""}, {false, "a patient was", ""}, {true, "a patient was seen", "a patient was seen"}});
}

TEST(LiveWords, WhiteSpacePartialLeavesTrackerAlone) {
  LiveWordTracker tracker;
  EXPECT_EQ(diff_live_words(tracker, "one two"), "");
  EXPECT_EQ(diff_live_words(tracker, "  \n "), "");
  EXPECT_EQ(tracker.words, (std::vector<std::string>{"one", "two"}));
  // Had the blank partial replaced the stored words, there would be nothing to agree with here and
  // the result would be empty.
  EXPECT_EQ(diff_live_words(tracker, "one two three"), "one two");
}

// Three words are committed when "two" turns into "too". The common start is then only one word,
// so the partial yields nothing, and the final text continues after the third word without
// correcting the second.
TEST(LiveWords, RevisedWordIsNeverPassedOnAgain) {
  run({{false, "one two three", ""},
       {false, "one two three four", "one two three"},
       {false, "one too three four five", ""},
       {true, "one too three four five", "four five"}});
}

TEST(LiveWords, FlushResetsForNextUtterance) {
  LiveWordTracker tracker;
  diff_live_words(tracker, "a b c");
  EXPECT_EQ(diff_live_words(tracker, "a b c d"), "a b c");
  EXPECT_EQ(flush_live_words(tracker, "a"), "");  // fewer words than committed
  EXPECT_EQ(tracker.committed, 0u);
  EXPECT_TRUE(tracker.words.empty());
  // After the reset this counts as a first partial, so it is held back again.
  EXPECT_EQ(diff_live_words(tracker, "x y"), "");
  EXPECT_EQ(diff_live_words(tracker, "x y z"), "x y");
}

TEST(CloudLanguageCode, Table) {
  // Blank, "auto" and "multi" all mean "multi"; otherwise case, outer spaces and the part after
  // "-" or "_" are dropped. Codes outside the accepted set, and an empty part before the hyphen,
  // give nullopt.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", "multi"},        {"   ", "multi"},     {"AUTO", "multi"},     {"Multi", "multi"}, {"EN", "en"},
      {"en-US", "en"},      {"en_gb", "en"},      {"zh-Hans", "zh"},     {"pt-BR", "pt"},    {" no ", "no"},
      {"el", std::nullopt}, {"xx", std::nullopt}, {"-en", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cloud_language_code(in), out) << "'" << in << "'";
}

TEST(UserMacros, Table) {
  const auto m = [](std::string id, std::string trigger, std::string replacement, bool enabled = true) {
    return DictationMacro{std::move(id), std::move(trigger), std::move(replacement), enabled, std::nullopt};
  };
  struct Case {
    std::string text;
    std::vector<DictationMacro> macros;
    std::string expected;
  };
  // Triggers match whole words in any letter case, accented letters included, and are taken
  // literally: "a.b" does not match "axb", and "$1" is inserted as it stands. The longer "follow
  // up visit" wins although it is listed second. Blank or disabled triggers and built-in ids
  // change nothing.
  const std::vector<Case> cases = {
      {"thanks sig", {m("u", "sig", "Kind regards")}, "thanks Kind regards"},
      {"SIG.", {m("u", "sig", "Kind regards")}, "Kind regards."},
      {"signal", {m("u", "sig", "Kind regards")}, "signal"},
      {"a.b axb", {m("u", "a.b", "X")}, "X axb"},
      {"follow up visit and follow up", {m("1", "follow up", "F/U"), m("2", "follow up visit", "FUV")}, "FUV and F/U"},
      {"new paragraph", {m("builtin-new-paragraph", "new paragraph", "\n\n")}, "new paragraph"},
      {"sig", {m("u", "sig", "Kind regards", false)}, "sig"},
      {"sig", {m("u", "   ", "Kind regards")}, "sig"},
      {"cost", {m("u", "cost", "$1 total")}, "$1 total"},
      {"  spaced   sig  ", {m("u", " sig ", "S")}, "  spaced   S  "},
      {"", {m("u", "sig", "S")}, ""},
      {"sig sig", {}, "sig sig"},
      {"\u00c9T\u00c9 \u00e9t\u00e9", {m("u", "\u00e9t\u00e9", "summer")}, "summer summer"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_user_macros(c.text, c.macros), c.expected) << c.text;
}

TEST(UserMacros, SelectionKeepsListOrder) {
  const std::vector<DictationMacro> macros = {
      {"b", "two", "2", true, std::nullopt},  {"builtin-x", "x", "y", true, std::nullopt},
      {"a", "one", "1", true, std::nullopt},  {"c", "", "3", true, std::nullopt},
      {"d", "off", "4", false, std::nullopt},
  };
  // Built-in, empty and disabled entries drop out. "b" stays before "a", so the result is not
  // sorted by id.
  const auto selected = select_user_macros(macros);
  ASSERT_EQ(selected.size(), 2u);
  EXPECT_EQ(selected[0].id, "b");
  EXPECT_EQ(selected[1].id, "a");
}

}  // namespace
}  // namespace qh::audio_toolkit
