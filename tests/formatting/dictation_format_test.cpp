/*
 * Feeds text to the dictation formatter and compares what each call appends with what has
 * collected in `output`. Whole-text cases go through `format_all`, which builds a formatter,
 * passes the pieces in order and finishes it. The live-piece tests drive the formatter by hand,
 * because a word that may begin a macro or a two-word name waits in `pending_words` until a later
 * piece or the finishing call settles it. The remaining tests check the lookup tables and text
 * helpers directly. A formatter carries state between calls, so unrelated cases each build their
 * own.
 */
#include "audio_toolkit/dictation_format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qh::audio_toolkit {
namespace {

// Leaving `no_leading_space` unset lets the replacement text decide the spacing; UserMacroSpacing
// shows all three settings.
DictationMacro macro(std::string id, std::string trigger, std::string replacement, bool enabled = true,
                     std::optional<bool> no_leading_space = std::nullopt) {
  return {std::move(id), std::move(trigger), std::move(replacement), enabled, no_leading_space};
}

// Formats the pieces one after the other with one formatter, then finishes it.
std::string format_all(const std::vector<std::string>& pieces, const std::vector<DictationMacro>& macros,
                       const std::vector<std::string>& custom_words = {}) {
  DictationFormatter f = build_dictation_formatter(macros, custom_words);
  std::string appended;
  for (const auto& piece : pieces) appended += format_dictation(f, piece);
  // Finishing can still add text: words held back as a possible macro start, and a closing period.
  appended += finish_dictation_format(f);
  // The returned parts must join up to exactly `output`, so a caller that only appends them never
  // has to take text back.
  EXPECT_EQ(appended, f.output);
  EXPECT_TRUE(f.pending_words.empty());
  return f.output;
}

std::string format_defaults(const std::string& text, const std::vector<std::string>& custom_words = {}) {
  return format_all({text}, default_dictation_macros(), custom_words);
}

TEST(DictationMacros, DefaultListHasTenBuiltinsEightEnabled) {
  // The list is also checked by position, so inserting or reordering builtins moves the indexes
  // used below. Ten entries less the two disabled ones at the end leave eight.
  const auto macros = default_dictation_macros();
  ASSERT_EQ(macros.size(), 10u);
  int enabled = 0;
  for (const auto& m : macros) {
    EXPECT_TRUE(m.id.starts_with("builtin-")) << m.id;
    EXPECT_EQ(m.noLeadingSpace, std::optional<bool>(true)) << m.id;
    enabled += m.enabled ? 1 : 0;
  }
  EXPECT_EQ(enabled, 8);
  EXPECT_EQ(macros[0].replacement, "\n\n");
  EXPECT_EQ(macros[2].replacement, "\n\u2022 ");
  EXPECT_FALSE(macros[8].enabled);  // period
  EXPECT_FALSE(macros[9].enabled);  // colon
}

// `name` becomes part of the test's name, so it must be unique and made of letters and digits.
struct Case {
  std::string name;
  std::string input;
  std::string expected;
};

class WholeDictation : public ::testing::TestWithParam<Case> {};

TEST_P(WholeDictation, FormatsWithDefaultMacros) { EXPECT_EQ(format_defaults(GetParam().input), GetParam().expected); }

// Expected texts combine several rules. In "home.Then yes,sir one.two" the joined parts are
// separated first, and the new period then raises "two". A pending capital goes to the first ASCII
// letter of the next word that has one, so "3rd" becomes "3Rd" after "go.", but stays as it is
// when "hello" has already taken the capital. Short inputs get no closing period, which is why
// most rows end without one. A line break from a macro does not prevent it: "this morning new
// line" ends in "\n.".
INSTANTIATE_TEST_SUITE_P(
    Examples, WholeDictation,
    ::testing::Values(
        Case{"SpokenPunctuation", "hello comma how are you question mark new paragraph thanks",
             "hello, how are you?\n\nThanks"},
        Case{"CommaNotDoubled", "yes comma comma sure", "yes, sure"},
        Case{"MacroIgnoresCaseAndEdgePunctuation", "done New Paragraph, next", "done\n\nNext"},
        Case{"PunctuationOfConsumedWordDropped", "really question mark. yes", "really? Yes"},
        Case{"DisabledBuiltinsStayWords", "the period and colon", "the period and colon"},
        Case{"NewLineDoesNotCapitalise", "one new line two", "one\ntwo"},
        Case{"BulletPoint", "list bullet point eggs", "list\n\u2022 eggs"},
        Case{"FullStopCapitalises", "stop full stop go", "stop. Go"},
        Case{"SemicolonAttaches", "a semicolon b", "a; b"},
        Case{"ExclamationMark", "wow exclamation mark yes", "wow! Yes"},
        Case{"BraceTokens", "done{Period} next{PERIOD} {foo}ok", "done. Next. Ok"},
        Case{"BraceGroupsKeptAsWritten", "{foo bar} {} {1} {note", "{foo bar} {} {1} {note"},
        Case{"SentenceEndCapitalises", "first. second", "first. Second"},
        Case{"CapitaliseSkipsPunctuationAndDigits", "go. \u201chello 3rd", "go. \u201cHello 3rd"},
        Case{"CapitaliseRaisesFirstAsciiLetterAfterDigits", "go. 3rd", "go. 3Rd"},
        Case{"FirstWordNotCapitalised", "hello there", "hello there"},
        Case{"LineBreaksBecomeSpaces", "one\n\ttwo   three", "one two three"},
        Case{"JoinedSentencesSeparated", "home.Then yes,sir one.two", "home. Then yes, sir one. Two"},
        Case{"ProductMisspelling", "quilharbor", "Quillharbor"},
        Case{"ProductSpokenAsTwoWords", "quill harbor notes", "Quillharbor notes"},
        Case{"ProductNotJoinedOverComma", "quill, harbor", "quill, harbor"},
        Case{"ClosingPeriodAdded", "we drove to the clinic this morning", "we drove to the clinic this morning."},
        Case{"NoPeriodAfterFunctionWord", "we drove the patient over to the", "we drove the patient over to the"},
        Case{"NoPeriodForShortSentence", "drove to clinic now", "drove to clinic now"},
        Case{"NoPeriodAfterQuestion", "why did we drive to the clinic?", "why did we drive to the clinic?"},
        Case{"NoPeriodAfterParenthesis", "we drove to the clinic (this morning)",
             "we drove to the clinic (this morning)"},
        Case{"PeriodAfterLineBreakMacro", "we drove to the clinic this morning new line",
             "we drove to the clinic this morning\n."}),
    [](const auto& info) { return info.param.name; });

// White space between pieces must not settle a pending word: "question" waits through it, and
// "mark" still completes the macro.
TEST(DictationFormatter, WhiteSpaceOnlyPieceAddsNothing) {
  DictationFormatter f = build_dictation_formatter(default_dictation_macros(), {});
  EXPECT_EQ(format_dictation(f, "question"), "");
  EXPECT_EQ(f.pending_words.size(), 1u);
  EXPECT_EQ(format_dictation(f, " \n\t "), "");
  EXPECT_EQ(f.pending_words.size(), 1u);
  EXPECT_EQ(format_dictation(f, "mark"), "?");
}

TEST(DictationFormatter, LivePiecesHoldBackPossibleMacroStart) {
  for (const std::string word : {"new", "question"}) {
    DictationFormatter f = build_dictation_formatter(default_dictation_macros(), {});
    EXPECT_EQ(format_dictation(f, "it is " + word), "it is");
    EXPECT_EQ(f.pending_words.size(), 1u) << word;
    // A held word gets its space only when it is written, so the space arrives here and the
    // earlier piece ends in "is" without one.
    EXPECT_EQ(finish_dictation_format(f), " " + word);
    EXPECT_EQ(f.output, "it is " + word);
  }
}

// "hello" comes back without a trailing space. Had one been sent, the line breaks of "new
// paragraph" could not attach directly to the word. The capital of "Thanks" comes from the macro
// completed in the same call.
TEST(DictationFormatter, LivePiecesCompleteMacroAcrossCalls) {
  DictationFormatter f = build_dictation_formatter(default_dictation_macros(), {});
  EXPECT_EQ(format_dictation(f, "hello new"), "hello");
  EXPECT_EQ(format_dictation(f, "paragraph thanks"), "\n\nThanks");
  EXPECT_EQ(finish_dictation_format(f), "");
  EXPECT_EQ(f.output, "hello\n\nThanks");
}

// "quill" begins no macro here; it is held as the possible first half of "quill harbor". With the
// second half it becomes one corrected word, and without it the finishing call writes it
// unchanged.
TEST(DictationFormatter, LivePieceEndingInProductPrefixIsHeld) {
  DictationFormatter f = build_dictation_formatter(default_dictation_macros(), {});
  EXPECT_EQ(format_dictation(f, "open quill"), "open");
  EXPECT_EQ(f.pending_words, std::deque<std::string>{"quill"});
  EXPECT_EQ(format_dictation(f, "harbor today"), " Quillharbor today");
  EXPECT_EQ(finish_dictation_format(f), "");

  DictationFormatter g = build_dictation_formatter(default_dictation_macros(), {});
  EXPECT_EQ(format_dictation(g, "open quill"), "open");
  EXPECT_EQ(finish_dictation_format(g), " quill");
}

// With the flag unset, "Best regards" gets a space and ")" does not. False behaves like ordinary
// text, not as a forced space: "X" is spaced after "a" but not after "(". True attaches even after
// a letter, giving "aY".
TEST(DictationFormatter, UserMacroSpacing) {
  const std::vector<DictationMacro> macros = {
      macro("u1", "sign off", "Best regards"),
      macro("u2", "close paren", ")"),
      macro("u3", "glued", "X", true, false),
      macro("u4", "attach", "Y", true, true),
  };
  EXPECT_EQ(format_all({"thanks sign off"}, macros), "thanks Best regards");
  // The second "close paren" adds nothing because the output already ends in ")".
  EXPECT_EQ(format_all({"(see above close paren close paren"}, macros), "(see above)");
  EXPECT_EQ(format_all({"a glued b"}, macros), "a X b");
  EXPECT_EQ(format_all({"( glued"}, macros), "(X");
  EXPECT_EQ(format_all({"a attach b"}, macros), "aY b");
}

// Case, extra spaces and edge punctuation are removed from triggers, so both spellings lead to the
// same trie node and the later replacement overwrites the earlier. Separate paths would need 1 + 2
// + 2 = 5 nodes instead of 3.
TEST(DictationFormatter, LaterMacroWithSameTriggerWins) {
  const std::vector<DictationMacro> macros = {
      macro("a", "Full stop", "[first]"),
      macro("b", "full  stop.", "[second]"),
  };
  DictationFormatter f = build_dictation_formatter(macros, {});
  ASSERT_EQ(f.macro_trie.size(), 3u);  // root, "full", "stop": one shared path
  EXPECT_EQ(format_all({"x full stop"}, macros), "x [second]");
}

TEST(DictationFormatter, DisabledMacroNeverApplied) {
  const std::vector<DictationMacro> macros = {macro("a", "sig", "Kind regards", false)};
  EXPECT_EQ(format_all({"thanks sig"}, macros), "thanks sig");
}

TEST(DictationFormatter, CustomWordsEnterFields) {
  // Covers four kinds of entry: one with outer spaces, which are trimmed; a duplicate differing
  // only in case, where the first spelling stays; a two-word name; and a blank, which is dropped.
  DictationFormatter f = build_dictation_formatter({}, {" Zentrafil ", "ZENTRAFIL", "Dravo Lintex", "   "});
  EXPECT_EQ(f.exact_words.at("zentrafil"), "Zentrafil");
  EXPECT_EQ(f.exact_words.at("quilharbor"), "Quillharbor");
  EXPECT_EQ(f.exact_words.at("quillharbor"), "Quillharbor");
  // A name with a space is not stored under its spaced form, since tokens are single words. It is
  // found through its phonetic key, which has no space.
  EXPECT_FALSE(f.exact_words.contains("dravo lintex"));
  ASSERT_EQ(f.fuzzy_words.size(), 2u);
  EXPECT_EQ(f.fuzzy_words[1], (std::pair<std::string, std::string>{"zentrafil", "Zentrafil"}));
  // Quillharbor, Zentrafil and Dravo Lintex; the upper-case duplicate has the same key.
  ASSERT_EQ(f.phonetic_words.size(), 3u);
  EXPECT_EQ(f.phonetic_words[2].spelling, "Dravo Lintex");
  // The final x turns into "ks" in the key. The skeleton keeps the consonants d, r, v, l, n, t, k,
  // s, and the prefix set holds the key's first two letters.
  EXPECT_EQ(f.phonetic_words[2].key, "dravolinteks");
  EXPECT_EQ(f.phonetic_words[2].skeleton, "drvlntks");
  EXPECT_TRUE(f.phonetic_prefixes.contains("dr"));
  EXPECT_EQ(f.stop_words.size(), 44u);
}

TEST(DictationFormatter, CustomWordSpokenAsTwoWords) {
  EXPECT_EQ(format_defaults("start dravo lintex today", {"Dravo Lintex"}), "start Dravo Lintex today");
  // The bracket before the first word and the marks after the second are kept around the joined
  // name. A comma between the two words would prevent the join, as in ProductNotJoinedOverComma.
  EXPECT_EQ(format_defaults("(quill harbor), yes"), "(Quillharbor), yes");
}

// A period followed by a file extension such as docx or PDF is left alone, while the unknown "xyz"
// is split off. Periods in "U.S.A" and "e.g." also stay, though "a;b" shows that single letters
// are split at a semicolon. Nothing is capitalised at this step, and runs of white space shrink to
// one space.
TEST(SeparateJoinedSentences, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Send summary.docx today", "Send summary.docx today"},
      {"Report.PDF, attached", "Report.PDF, attached"},
      {"file.xyz", "file. xyz"},
      {"Dr.Smith", "Dr. Smith"},
      {"U.S.A", "U.S.A"},
      {"3.5", "3.5"},
      {"e.g.", "e.g."},
      {"1,000", "1,000"},
      {"yes,sir", "yes, sir"},
      {"a;b", "a; b"},
      {"end.", "end."},
      {".Start", ".Start"},
      {"wait!Go", "wait! Go"},
      {"  a \n b  ", "a b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(separate_joined_sentences(in), out) << in;
}

TEST(TextHelpers, TrimNormalizeSplit) {
  EXPECT_EQ(trim_non_alphanumeric("(Hello!)"), "Hello");
  EXPECT_EQ(trim_non_alphanumeric("\u2014"), "");
  EXPECT_EQ(normalize_word("New,"), "new");
  const auto parts = split_affixes("(Zentrafil),");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->leading, "(");
  EXPECT_EQ(parts->core, "Zentrafil");
  EXPECT_EQ(parts->trailing, "),");
  EXPECT_FALSE(split_affixes("...").has_value());
  const auto uber = split_affixes("\u00fcber");
  ASSERT_TRUE(uber);
  EXPECT_EQ(uber->leading, "\u00fc");
  EXPECT_EQ(uber->core, "ber");
}

// The arguments are the text so far, the addition and the no-space flag. No space is added at the
// very start, or after an opening bracket, a slash or white space, including the no-break space.
// An empty addition stays empty, so no stray space is written.
TEST(TextHelpers, WithLeadingSpace) {
  EXPECT_EQ(with_leading_space("(", "x", false), "x");
  EXPECT_EQ(with_leading_space("a/", "x", false), "x");
  EXPECT_EQ(with_leading_space("a[", "x", false), "x");
  EXPECT_EQ(with_leading_space("a\n", "x", false), "x");
  EXPECT_EQ(with_leading_space("a\u00a0", "x", false), "x");
  EXPECT_EQ(with_leading_space("a", "x", false), " x");
  EXPECT_EQ(with_leading_space("a", "x", true), "x");
  EXPECT_EQ(with_leading_space("", "x", false), "x");
  EXPECT_EQ(with_leading_space("a", "", false), "");
}

// The checks build on each other: `output` and `capitalize_next` carry over from one call to the
// next, so their order matters.
TEST(TextHelpers, AppendWordClosingPunctuation) {
  DictationFormatter f = build_dictation_formatter({}, {});
  f.output = "done,";
  EXPECT_EQ(append_word(f, ","), "");
  EXPECT_FALSE(f.capitalize_next);
  f.output = "done.";
  // The repeated period is dropped but still ends the sentence, so the flag is set although
  // nothing is written.
  EXPECT_EQ(append_word(f, "."), "");
  EXPECT_TRUE(f.capitalize_next);
  // Closing punctuation neither uses nor clears the flag.
  EXPECT_EQ(append_word(f, ")"), ")");
  EXPECT_TRUE(f.capitalize_next);
  EXPECT_EQ(append_word(f, "next"), " Next");
  EXPECT_FALSE(f.capitalize_next);
  // Three dots are spaced like a word, unlike a single closing mark, yet they still ask for a
  // capital next.
  EXPECT_EQ(append_word(f, "..."), " ...");
  EXPECT_TRUE(f.capitalize_next);
  EXPECT_EQ(append_word(f, "\u2014"), " \u2014");
  EXPECT_FALSE(f.capitalize_next);  // cleared by a word without an ASCII letter
}

}  // namespace
}  // namespace qh::audio_toolkit
