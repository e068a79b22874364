// Hostile and malformed input for every function that parses text: random bytes, invalid UTF-8,
// control characters, unbalanced Markdown, deep nesting and very long texts. Nothing may crash or
// hang, and the documented invariants must still hold. The inputs come from a fixed seed, so a
// failure reproduces.

#include "audio_toolkit/dictation_format.hpp"
#include "audio_toolkit/text.hpp"
#include "audio_toolkit/unicode.hpp"
#include "markdown_clipboard.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <string>
#include <vector>

namespace qh {
namespace {

using namespace audio_toolkit;
using markdown_clipboard::markdown_to_plain_text;
using markdown_clipboard::markdown_to_rich_text;

// Number of texts hostile_inputs() makes per call.
constexpr int kRounds = 4000;

// Fragments that mean something to at least one parser, so that random joins come close to valid
// syntax far more often than random bytes do. The ill-formed UTF-8 covers different faults:
// \xc0\x80 is an overlong NUL, \xe2\x80 a cut-off sequence, \xed\xa0\x80 a surrogate and
// \xf4\x90\x80\x80 lies above U+10FFFF. The NUL is built with a length, since a plain "\0" literal
// would become an empty string.
const std::vector<std::string>& pieces() {
  static const std::vector<std::string> p = {
      "*",
      "**",
      "_",
      "__",
      "`",
      "```",
      "~~",
      "~",
      "|",
      "|---|",
      "---",
      "***",
      "\n",
      "\n\n",
      "> ",
      "- ",
      "+ ",
      "1. ",
      "99999999999999999999. ",
      "#",
      "###### ",
      "[",
      "](",
      ")",
      "![",
      "<",
      ">",
      "<div>",
      "</div>",
      "<!--",
      "&amp;",
      "&#",
      "&#x1F600;",
      "&#0;",
      "&bogus;",
      "\\",
      " ",
      "  ",
      "\t",
      "word",
      "Plan:",
      "{",
      "}",
      "{period}",
      "comma",
      "new",
      "paragraph",
      "question",
      "mark",
      "quill",
      "harbor",
      std::string(1, '\0'),
      "\x01",
      "\x7f",
      "\xff",
      "\xc0\x80",
      "\xe2\x80",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      "\u00e2\u20ac\u2122",
      "\u00c2\u00a0",
      "\u2019",
      "'",
      " 's",
      " , ",
      "3",
      "\u00bd",
      "\u0663",
      "\U0001F600",
      "\u0301",
      "\u3000",
      "\r\n",
      "\u2028",
      "caf\u00e9",
      "Dr.Smith",
      "file.docx",
      "yes,sir",
      "e.g.",
      "non",
      "mg",
      "atrial",
      "fibrillation",
      "fib",
      "relation",
  };
  return p;
}

std::string random_bytes(std::mt19937& rng, std::size_t max_len) {
  std::uniform_int_distribution<std::size_t> len(0, max_len);
  // Drawn as int because the standard does not allow uniform_int_distribution over char types.
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(len(rng), '\0');
  for (char& c : s) c = static_cast<char>(byte(rng));
  return s;
}

std::string random_pieces(std::mt19937& rng, std::size_t max_pieces) {
  const auto& p = pieces();
  std::uniform_int_distribution<std::size_t> count(0, max_pieces);
  // The range is closed at both ends, so the upper bound is the last index, not the size.
  std::uniform_int_distribution<std::size_t> pick(0, p.size() - 1);
  std::string s;
  for (std::size_t n = count(rng); n > 0; --n) s += p[pick(rng)];
  return s;
}

std::vector<std::string> hostile_inputs() {
  // A local generator gives each test the same inputs, whichever tests run before it. The engine's
  // sequence is fixed by the standard, but the distributions may differ between standard
  // libraries.
  std::mt19937 rng(20240611);
  std::vector<std::string> inputs;
  for (int i = 0; i < kRounds; ++i) {
    // Indices 0, 3, 6 and so on take raw bytes: 1,334 of the 4,000 texts, against 2,666 made of
    // pieces.
    inputs.push_back(i % 3 == 0 ? random_bytes(rng, 300) : random_pieces(rng, 80));
  }
  return inputs;
}

std::string many_words(std::size_t n) {
  std::string s;
  // The nine words average six bytes, seven with the separator, so eight per word avoids regrowth.
  s.reserve(n * 8);
  const char* words[] = {"the", "patient", "quill", "harbor", "comma", "new", "paragraph", "period.", "zentrafil"};
  for (std::size_t i = 0; i < n; ++i) {
    // Words 97, 194 and so on start a new line; the others follow a space.
    if (i) s += (i % 97 == 0) ? "\n" : " ";
    s += words[i % 9];
  }
  return s;
}

// A short note (28 KB) whose table has a 6,000-column header over 2,000 one-cell rows: the parser
// completes every row to the header's width.
std::string wide_table_note() {
  std::string s;
  for (int i = 0; i < 6000; ++i) s += "|a";
  s += "|\n";
  for (int i = 0; i < 6000; ++i) s += "|-";
  s += "|\n";
  for (int r = 0; r < 2000; ++r) s += "|x\n";
  return s;
}

// Long and deeply nested texts that stress the parsers' worst cases.
std::vector<std::string> big_inputs() {
  return {
      many_words(100000),
      std::string(20000, '>') + " deep",
      std::string(20000, '[') + "x" + std::string(20000, ']'),
      std::string(20000, '*') + "x",
      [] {
        std::string s;
        // Each marker stands before a letter and after a space or the start, so it can open
        // emphasis but not close it: 10,000 openers stay unmatched.
        for (int i = 0; i < 5000; ++i) s += "*a _b ";
        return s;
      }(),
      [] {
        std::string s;
        // The indent climbs from 0 to 39 spaces and drops back to 0, which happens 125 times over
        // the 5,000 lines.
        for (int i = 0; i < 5000; ++i) s += std::string(i % 40, ' ') + "- item\n";
        return s;
      }(),
      [] {
        std::string s = "|";
        for (int i = 0; i < 2000; ++i) s += "a|";
        s += "\n|";
        for (int i = 0; i < 2000; ++i) s += "-|";
        s += "\n";
        // Two cells under a header of 2,000 columns.
        for (int r = 0; r < 50; ++r) s += "|x|y|\n";
        return s;
      }(),
      wide_table_note(),
      [] {
        std::string s;
        // No tag is ever closed, so a parser that searched for ">" anew from each "<" would take
        // quadratic time.
        for (int i = 0; i < 20000; ++i) s += "<a ";
        return s;
      }(),
      [] {
        std::string s;
        for (int i = 0; i < 20000; ++i) s += "&#";
        return s;
      }(),
      std::string(100000, '\xff'),
      std::string(100000, ' '),
  };
}

// Feeds the text and then its first half to one formatter, so words held back from the first call
// meet new text in the second. The half is cut by bytes and can split a character. After the
// finish, the returned pieces must equal the full output and no word may still be pending.
void check_formatter(const std::string& text) {
  static const std::vector<std::string> custom = {"Zentrafil", "Dravo Lintex", "quill harbor", "x"};
  std::vector<DictationMacro> macros = default_dictation_macros();
  macros.push_back({"u1", "sign off", "Kind regards", true, std::nullopt});
  macros.push_back({"u2", "close", ")", true, std::nullopt});
  DictationFormatter f = build_dictation_formatter(macros, custom);
  std::string appended = format_dictation(f, text);
  appended += format_dictation(f, text.substr(0, text.size() / 2));
  appended += finish_dictation_format(f);
  EXPECT_EQ(appended, f.output);
  EXPECT_TRUE(f.pending_words.empty());
}

// Only the two cleaning functions have a checked result, that they never lengthen a text; the
// other calls pass if they return without a crash.
void check_text_functions(const std::string& text) {
  const std::string cleaned = clean_transcript_spacing(text);
  EXPECT_LE(cleaned.size(), text.size());
  const std::string repaired = repair_mojibake_punctuation(text);
  EXPECT_LE(repaired.size(), text.size());
  separate_joined_sentences(text);
  correct_custom_word(build_dictation_formatter({}, {"Zentrafil"}), text);
  phonetic_key(text);
  consonant_skeleton(phonetic_key(text));
  // For an empty text the second start is 0, which equals the size and is still valid for substr.
  bounded_edit_distance(text.substr(0, 200), text.substr(text.size() / 2, 200), 3);
  cloud_language_code(text);
  LiveWordTracker tracker;
  diff_live_words(tracker, text);
  // Extending the same partial makes the words of the first call a common start, so the commit
  // path runs as well.
  diff_live_words(tracker, text + " more");
  flush_live_words(tracker, text);
  const std::vector<DictationMacro> macros = {{"u", "sig", "Kind $1 regards", true, std::nullopt},
                                              {"v", "a.b", "", true, std::nullopt},
                                              {"w", text.substr(0, 5), "T", true, std::nullopt}};
  apply_user_macros(text, macros);
}

void check_reconcile(const std::string& baseline, const std::string& medical) {
  static const MedicalTermCatalog catalog({"atrial fibrillation", "hypertension"});
  // The empty term and the one cut at 12 bytes stand beside real terms to show that odd entries do
  // no harm.
  const std::vector<std::string> terms = {"atrial fibrillation", "fibrillation", medical.substr(0, 12), ""};
  reconcile_medical_transcript(baseline, medical, terms, catalog);
  // With two equal texts there is nothing to reconcile, so the baseline must come back byte for
  // byte whatever the terms are.
  EXPECT_EQ(reconcile_medical_transcript(baseline, baseline, terms, catalog), baseline);
}

void check_markdown(const std::string& md) {
  const auto rich = markdown_to_rich_text(md);
  // ASSERT leaves only this helper, which is enough to avoid reading an empty result; the calling
  // loop goes on with the next input.
  ASSERT_TRUE(rich.has_value());
  EXPECT_EQ(rich->plain, markdown_to_plain_text(md));
  EXPECT_TRUE(rich->rtf.starts_with("{\\rtf1"));
  EXPECT_TRUE(rich->rtf.ends_with("}"));
  EXPECT_TRUE(rich->html.starts_with("<div>"));
  EXPECT_TRUE(rich->html.ends_with("</div>"));
  // Every character outside ASCII is escaped in RTF.
  for (const char c : rich->rtf) ASSERT_GE(static_cast<unsigned char>(c), 0u) << "unreachable";
  for (const char c : rich->rtf) EXPECT_LT(static_cast<unsigned char>(c), 0x80u);
}

TEST(HostileInput, DictationFormatter) {
  for (const auto& in : hostile_inputs()) check_formatter(in);
}

TEST(HostileInput, TextFunctions) {
  for (const auto& in : hostile_inputs()) check_text_functions(in);
}

TEST(HostileInput, Reconciliation) {
  const auto inputs = hostile_inputs();
  // Neighbouring inputs are paired, giving 3,999 pairs of mostly unrelated texts. Writing i + 1 on
  // the left avoids the wrap that size() - 1 would give for an empty list.
  for (std::size_t i = 0; i + 1 < inputs.size(); ++i) check_reconcile(inputs[i], inputs[i + 1]);
  // Near-identical texts with many gaps, at the word limit.
  std::string a, b;
  // Of the 400 rounds, 134 put two words in a against one in b, so the texts have 534 and 400
  // words and differ at every third round.
  for (int i = 0; i < 400; ++i) {
    a += (i % 3 == 0) ? "fib relation " : "word ";
    b += (i % 3 == 0) ? "fibrillation " : "word ";
  }
  check_reconcile(a, b);
}

TEST(HostileInput, Markdown) {
  for (const auto& in : hostile_inputs()) check_markdown(in);
}

TEST(HostileInput, LongAndNestedTexts) {
  for (const auto& in : big_inputs()) {
    check_markdown(in);
    check_formatter(in);
    check_text_functions(in);
    // The second text differs only by a word at the end, so nearly all of a very long input is
    // common to both.
    check_reconcile(in, in + " x");
  }
}

// The conversion's work follows the note's text, not its table's header width times its rows.
TEST(HostileInput, WideTableHeaderCostsWhatItsTextCosts) {
  const std::string note = wide_table_note();
  const auto rich = markdown_to_rich_text(note);
  ASSERT_TRUE(rich.has_value());
  // Filling up every row would mean 6,000 x 2,000 = 12 million cells, while 20 times the note is
  // only about 600,000 bytes.
  EXPECT_LT(rich->rtf.size(), 20 * note.size());
  EXPECT_LT(rich->html.size(), 20 * note.size());
  EXPECT_LT(rich->plain.size(), 2 * note.size());
  EXPECT_NE(rich->plain.find("|a|a|"), std::string::npos);  // the text is kept, as text
}

// The shared tables (parser extensions, case map, protected words) are built once and then only
// read: calls from several threads give the same results as calls from one.
TEST(HostileInput, ConcurrentCallsAgree) {
  static const MedicalTermCatalog catalog({"atrial fibrillation"});
  const std::vector<std::string> inputs = {"# T\n\n- a\n- **b**\n\n| x | y |\n|---|---|\n| 1 | 2 |",
                                           "\u00c9TAT  , d'\u00e9t\u00e9 ' s", "the patient has atrial fib relation"};
  // Joins the results into one string, so a single comparison covers all the functions called
  // here.
  const auto compute = [&](const std::string& in) {
    const auto rich = markdown_to_rich_text(in);
    return rich->rtf + rich->html + clean_transcript_spacing(in) + unicode::to_lower(in) +
           reconcile_medical_transcript(in, "the patient has atrial fibrillation", {"atrial fibrillation"}, catalog);
  };
  // Computed on this thread before any other starts, as the reference for the threads.
  std::vector<std::string> expected;
  for (const auto& in : inputs) expected.push_back(compute(in));
  std::vector<int> mismatches(4, 0);
  {
    // The inner scope matters: jthread joins in its destructor, so all threads have ended before
    // mismatches is read. Each thread writes only its own element of a vector that no longer
    // grows, so no lock is needed. t is captured by value because the loop variable changes while
    // the threads run.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 50; ++round) {
          for (std::size_t i = 0; i < inputs.size(); ++i) mismatches[t] += compute(inputs[i]) != expected[i];
        }
      });
    }
  }
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(HostileInput, UnicodeWrapperNeverReadsPastTheEnd) {
  const std::vector<std::string> cases = {"\xe2", "\xe2\x82", "\xf0\x9f\x98", "a\x80", "\x80\x80\x80\x80", "\xc3"};
  for (const auto& s : cases) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < s.size();) {
      const auto d = unicode::decode(s, i);
      // A length of zero would keep the loop from ending, hence the ASSERT.
      ASSERT_GE(d.len, 1u);
      i += d.len;
      total += d.len;
    }
    // Lengths that reached past the end would show here: if "\xe2" were decoded as the three bytes
    // its lead promises, the total would be 3 against a size of 1.
    EXPECT_EQ(total, s.size());
    EXPECT_EQ(unicode::trim_white_space(s + " "), s);
    EXPECT_EQ(unicode::to_lower(s).size(), s.size()) << "ill-formed bytes are copied";
  }
}

}  // namespace
}  // namespace qh
