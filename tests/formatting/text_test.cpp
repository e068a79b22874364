/*
 * Covers two independent clean-up steps for transcript text, each driven by tables of input and
 * expected output. The first closes gaps before punctuation and inside contractions and trims the
 * ends; the second turns wrongly decoded UTF-8 punctuation back into plain ASCII. Many rows are
 * inputs that must come back unchanged, because both steps work on patterns that also resemble
 * ordinary text.
 */
#include "audio_toolkit/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qh::audio_toolkit {
namespace {

// The gap before a comma or colon stays when numerals stand on both sides, as in "3 , 4", but a
// semicolon is closed up even there: "10 ; 12" becomes "10; 12". An apostrophe is joined only
// between a letter and a known ending, so "Rock 'n roll" keeps its space.
TEST(CleanTranscriptSpacing, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hello , world !", "hello, world!"},
      {"Really \uff1f", "Really\uff1f"},
      {"a \u3002 b \u3001 c \uff0c d \uff01", "a\u3002 b\u3001 c\uff0c d\uff01"},
      {"3 , 4 and 5", "3 , 4 and 5"},
      {"3 , and", "3, and"},
      {"it costs 5 .", "it costs 5."},
      {"1 : 2", "1 : 2"},
      {"10 ; 12", "10; 12"},
      {"3 ,\u00a0\n 4", "3 ,\u00a0\n 4"},      // white space of any kind before the next digit
      {"\u0663 , \u00bd", "\u0663 , \u00bd"},  // Unicode numerics (Nd, No)
      {"x\t\t, y", "x, y"},
      {"a\n, b", "a\n, b"},     // a line break is not a space or tab
      {" , hello", ", hello"},  // a match at the start is always replaced
      {"don ' t", "don't"},
      {"don 't", "don't"},
      {"it \u2019s", "it\u2019s"},
      {"we 're", "we're"},
      {"I 'm", "I'm"},
      {"they '  ll go", "they'll go"},
      {"don't", "don't"},
      {"Rock 'n roll", "Rock 'n roll"},
      {"it 'sy", "it 'sy"},  // the ending must end at a word boundary
      {"1 's", "1 's"},      // a digit is not a letter
      {"caf\u00e9 's", "caf\u00e9's"},
      {"  padded  ", "padded"},
      {"\u3000\u00a0", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_transcript_spacing(in), out) << in;
}

// The fifteen damaged sequences, by code point, with what each becomes.
struct MojibakeRow {
  // UTF-8 bytes of the damaged text. Where \xc2 and a second byte are spelled out, they encode one
  // control character, such as U+009D.
  const char* sequence;
  const char* replacement;
};

// Each sequence is placed twice, in the middle and at the very end, so a repair that stops after
// the first hit fails. Several share their first two characters, so the third one decides the
// result.
TEST(RepairMojibakePunctuation, AllFifteenSequences) {
  const std::vector<MojibakeRow> rows = {
      {"\u00e2\u20ac\u2122", "'"},      {"\u00e2\u20ac\u02dc", "'"},
      {"\u00e2\u20ac\u0153", "\""},     {"\u00e2\u20ac\xc2\x9d", "\""},
      {"\u00e2\u20ac\u201c", "-"},      {"\u00e2\u20ac\u201d", "-"},
      {"\u00e2\u20ac\u00a6", "..."},    {"\u00c2\u00a0", " "},
      {"\u00e2\xc2\x80\xc2\x98", "'"},  {"\u00e2\xc2\x80\xc2\x99", "'"},
      {"\u00e2\xc2\x80\xc2\x9c", "\""}, {"\u00e2\xc2\x80\xc2\x9d", "\""},
      {"\u00e2\xc2\x80\xc2\x93", "-"},  {"\u00e2\xc2\x80\xc2\x94", "-"},
      {"\u00e2\xc2\x80\u00a6", "..."},
  };
  ASSERT_EQ(rows.size(), 15u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string in = std::string("x") + rows[i].sequence + "y" + rows[i].sequence;
    const std::string out = std::string("x") + rows[i].replacement + "y" + rows[i].replacement;
    EXPECT_EQ(repair_mojibake_punctuation(in), out) << "step " << (i + 1);
  }
}

// Only a complete sequence is repaired. Correct curly quotes, dashes and a real no-break space
// survive, and so do the lead characters standing alone; the no-break space becomes a plain space
// only when U+00C2 comes before it.
TEST(RepairMojibakePunctuation, Examples) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"don\u00e2\u20ac\u2122t", "don't"},
      {"\u00e2\u20ac\u0153yes\u00e2\u20ac\xc2\x9d", "\"yes\""},
      {"wait \u00e2\u20ac\u201d now", "wait - now"},
      {"and\u00e2\u20ac\u00a6", "and..."},
      {"10\u00c2\u00a0mg", "10 mg"},
      {"10\u00a0mg", "10\u00a0mg"},
      {"don\u2019t", "don\u2019t"},
      {"\u201cyes\u201d \u2018a\u2019 \u2013 \u2014 \u2026", "\u201cyes\u201d \u2018a\u2019 \u2013 \u2014 \u2026"},
      {"\u00e2 \u00c2 \u20ac", "\u00e2 \u00c2 \u20ac"},
      {"plain text", "plain text"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(repair_mojibake_punctuation(in), out) << in;
}

}  // namespace
}  // namespace qh::audio_toolkit
