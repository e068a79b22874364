/*
 * Renders small Markdown notes and compares the results with exact literals for the three forms a
 * note is copied in: plain text, HTML and RTF. Most tests go through markdown_to_rich_text, which
 * fills the three from one input, while a few call the escaping and block rendering functions
 * directly. The expected strings are assembled from a shared RTF prefix and a builder for
 * paragraph tags, so a test spells out just the numbers it is about. The same layout shows up in
 * different units: HTML uses points, RTF uses twips (20 to the point) for spacing and indents and
 * half-points for font sizes.
 */
#include "markdown_clipboard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qh::markdown_clipboard {
namespace {

const std::string rtf_header =
    "{\\rtf1\\ansi\\ansicpg1252\\uc1\\deff0{\\fonttbl{\\f0\\fnil Helvetica;}{\\f1\\fmodern Courier;}}";

// Builds the opening tag of one block; the caller writes the content and the closing tag, which
// must match tag. The first two numbers are the top and bottom padding in points. The size is a
// string because it can be fractional, and the defaults describe an ordinary body paragraph. A
// changed style order in the renderer breaks the comparisons, since they are made on text.
std::string p_open(int pad_top, int pad_bottom, const std::string& size, int margin_left, int text_indent,
                   const std::string& tag = "p", const std::string& weight = "normal",
                   const std::string& family = "Helvetica,Arial,sans-serif") {
  return "<" + tag + " style=\"margin:0;padding:" + std::to_string(pad_top) + "pt 0 " + std::to_string(pad_bottom) +
         "pt 0;font-family:" + family + ";font-size:" + size +
         "pt;line-height:normal;white-space:pre-wrap;margin-left:" + std::to_string(margin_left) +
         "pt;text-indent:" + std::to_string(text_indent) + "pt;font-weight:" + weight +
         ";font-style:normal;text-align:left\">";
}

// The marker box is 18pt wide, the same amount as the negative text-indent of a list item, so the
// item's text starts exactly at the left margin. text-indent is inherited in CSS, so the box sets
// it back to 0 to keep the marker from being shifted a second time.
const std::string bullet_span = "<span style=\"display:inline-block;width:18pt;text-indent:0\">\u2022 </span>";

// No blocks still gives a well-formed document in each form: an empty div, and an RTF header
// closed at once with no paragraph in it.
TEST(MarkdownRender, EmptyMarkdown) {
  const auto rich = markdown_to_rich_text("");
  ASSERT_TRUE(rich.has_value());
  EXPECT_EQ(rich->plain, "");
  EXPECT_EQ(rich->html, "<div></div>");
  EXPECT_EQ(rich->rtf, rtf_header + "}");
  EXPECT_EQ(markdown_to_plain_text(""), "");
}

// The heading's numbers agree across the forms: \fs32 is 16pt and \sa80 is 4pt of space below.
// \par separates paragraphs and does not end them, so the last one closes without it. In the plain
// text a heading is followed by a single line break, not by a blank line.
TEST(MarkdownRender, HeadingThenParagraph) {
  const auto rich = markdown_to_rich_text("# Title\n\nBody");
  ASSERT_TRUE(rich.has_value());
  EXPECT_EQ(rich->plain, "Title\nBody");
  EXPECT_EQ(rich->rtf, rtf_header +
                           "\\pard\\plain\\f0\\fs32\\ql\\sb0\\sa80\\sl240\\slmult1\\li0\\ri0\\fi0\\tx0 "
                           "{\\b1\\i0\\strike0\\f0 Title}\\par "
                           "\\pard\\plain\\f0\\fs22\\ql\\sb0\\sa120\\sl240\\slmult1\\li0\\ri0\\fi0\\tx0 "
                           "{\\b0\\i0\\strike0\\f0 Body}}");
  EXPECT_EQ(rich->html, "<div>" + p_open(0, 4, "16", 0, 0, "h1", "bold") + "<strong>Title</strong></h1>" +
                            p_open(0, 6, "11", 0, 0) + "Body</p></div>");
}

// Items of a tight list have no space between them, so the first ends with \sa0 and the last
// carries the usual 6pt (\sa120). The hanging indent is \li360 with \fi-360, which is 18pt and
// -18pt in the HTML, and the tab stop at 360 puts the text after the marker on the margin.
TEST(MarkdownRender, TightBulletList) {
  const auto rich = markdown_to_rich_text("- a\n- b");
  ASSERT_TRUE(rich.has_value());
  EXPECT_EQ(rich->plain, "\u2022 a\n\u2022 b");
  EXPECT_EQ(rich->rtf, rtf_header +
                           "\\pard\\plain\\f0\\fs22\\ql\\sb0\\sa0\\sl240\\slmult1\\li360\\ri0\\fi-360\\tx360 "
                           "\\u8226?\\tab {\\b0\\i0\\strike0\\f0 a}\\par "
                           "\\pard\\plain\\f0\\fs22\\ql\\sb0\\sa120\\sl240\\slmult1\\li360\\ri0\\fi-360\\tx360 "
                           "\\u8226?\\tab {\\b0\\i0\\strike0\\f0 b}}");
  EXPECT_EQ(rich->html, "<div>" + p_open(0, 0, "11", 18, -18) + bullet_span + "a</p>" + p_open(0, 6, "11", 18, -18) +
                            bullet_span + "b</p></div>");
}

// Each level adds 18pt to the margin, so the inner item sits at 36pt (\li720), while the hanging
// part stays at -18pt for both levels. Going back to the outer level is still the same list: the
// nested item gets no space below, and only the closing item has 6pt.
TEST(MarkdownRender, NestedList) {
  const auto rich = markdown_to_rich_text("- a\n  1. b\n- c");
  ASSERT_TRUE(rich.has_value());
  EXPECT_EQ(rich->plain, "\u2022 a\n  1. b\n\u2022 c");
  EXPECT_EQ(rich->rtf, rtf_header +
                           "\\pard\\plain\\f0\\fs22\\ql\\sb0\\sa0\\sl240\\slmult1\\li360\\ri0\\fi-360\\tx360 "
                           "\\u8226?\\tab {\\b0\\i0\\strike0\\f0 a}\\par "
                           "\\pard\\plain\\f0\\fs22\\ql\\sb0\\sa0\\sl240\\slmult1\\li720\\ri0\\fi-360\\tx720 "
                           "1.\\tab {\\b0\\i0\\strike0\\f0 b}\\par "
                           "\\pard\\plain\\f0\\fs22\\ql\\sb0\\sa120\\sl240\\slmult1\\li360\\ri0\\fi-360\\tx360 "
                           "\\u8226?\\tab {\\b0\\i0\\strike0\\f0 c}}");
  EXPECT_EQ(rich->html, "<div>" + p_open(0, 0, "11", 18, -18) + bullet_span + "a</p>" + p_open(0, 0, "11", 36, -18) +
                            "<span style=\"display:inline-block;width:18pt;text-indent:0\">1. </span>b</p>" +
                            p_open(0, 6, "11", 18, -18) + bullet_span + "c</p></div>");
}

// Spacing in plain text comes from line breaks alone. Table cells are joined with a tab and rows
// are set apart like paragraphs; a thematic break becomes an em dash. In the last case a bold
// label standing alone is spaced like a heading: a blank line before it, a single break after it.
TEST(MarkdownRender, PlainTextSpacing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"one\n\ntwo", "one\n\ntwo"},                           // paragraphs: a blank line between
      {"- a\n  - b\n- c", "\u2022 a\n  \u2022 b\n\u2022 c"},  // second level: two spaces before the marker
      {"> quoted\n\nafter", "  quoted\n\nafter"},             // quote indent without marker
      {"para\n\n## Head\n\ntext", "para\n\nHead\ntext"},      // a heading always has a blank line before
      {"line one\nline two", "line one\nline two"},           // a soft break is a bare line break
      {"| a | b |\n|---|---|\n| 1 | 2 |", "a\tb\n\n1\t2"},
      {"1. x\n2. y\n\n***", "1. x\n2. y\n\n\u2014"},
      {"**Plan:**\nRest\nFluids", "Plan:\nRest\nFluids"},
      {"Intro\n\n**Plan:**\n\nRest", "Intro\n\nPlan:\nRest"},
  };
  for (const auto& [md, plain] : cases) EXPECT_EQ(markdown_to_plain_text(md), plain) << md;
}

// RTF writes a character outside ASCII as a signed 16-bit number per UTF-16 unit, so units from
// 0x8000 up come out negative. U+1F600 is the pair D83D DE00: 55357 - 65536 = -10179 and 56832 -
// 65536 = -8704. The last row holds both sides of the sign change. Braces and backslashes are RTF
// syntax and get a backslash; a CR LF pair counts as one line break.
TEST(MarkdownRender, RtfEscape) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"caf\u00e9", "caf\\u233?"},
      {"\U0001F600", "\\u-10179?\\u-8704?"},
      {"a{b}\\c", "a\\{b\\}\\\\c"},
      {"\u2014", "\\u8212?"},
      {"a\tb\nc\r\nd", "a\\tab b\\line c\\line d"},
      {"\uFFFF", "\\u-1?"},
      {"\u7fff\u8000", "\\u32767?\\u-32768?"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(rtf_escape(in), out) << in;
}

// The soft break becomes a br element in HTML and a group of its own in RTF, apart from the text
// on either side. The final check shows that html_escape does not look for existing entities: an
// ampersand is escaped even where it already starts one.
TEST(MarkdownRender, HtmlEscapesAndLineBreaks) {
  const auto rich = markdown_to_rich_text("a < b & c \"q\"\nnext");
  ASSERT_TRUE(rich.has_value());
  EXPECT_EQ(rich->html, "<div>" + p_open(0, 6, "11", 0, 0) + "a &lt; b &amp; c &quot;q&quot;<br />next</p></div>");
  EXPECT_NE(rich->rtf.find("{\\b0\\i0\\strike0\\f0 \\line }"), std::string::npos);
  EXPECT_EQ(rich->plain, "a < b & c \"q\"\nnext");
  EXPECT_EQ(html_escape("&lt;"), "&amp;lt;");
}

// A fenced block is set in f1 from the paragraph on, and its inner line break stays within one run
// as \line. The break before the closing fence is not part of the text, so nothing follows the y.
TEST(MarkdownRender, CodeBlockAndInlineCode) {
  const auto block = markdown_to_rich_text("```\nx\ny\n```");
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->rtf, rtf_header +
                            "\\pard\\plain\\f1\\fs22\\ql\\sb0\\sa120\\sl240\\slmult1\\li0\\ri0\\fi0\\tx0 "
                            "{\\b0\\i0\\strike0\\f1 x\\line y}}");
  EXPECT_EQ(block->html, "<div>" + p_open(0, 6, "11", 0, 0, "p", "normal", "Courier,monospace") + "x<br />y</p></div>");

  // For inline code the paragraph itself stays in f0 and only the run in the middle switches to
  // f1. The spaces around it belong to the neighbouring runs, hence the two spaces before "now":
  // the first ends the control word, the second is text.
  const auto inline_code = markdown_to_rich_text("run `ls` now");
  ASSERT_TRUE(inline_code.has_value());
  EXPECT_EQ(inline_code->rtf,
            rtf_header +
                "\\pard\\plain\\f0\\fs22\\ql\\sb0\\sa120\\sl240\\slmult1\\li0\\ri0\\fi0\\tx0 "
                "{\\b0\\i0\\strike0\\f0 run }{\\b0\\i0\\strike0\\f1 ls}{\\b0\\i0\\strike0\\f0  now}}");
  EXPECT_EQ(inline_code->html,
            "<div>" + p_open(0, 6, "11", 0, 0) +
                "run <code style=\"font-family:Courier,monospace;font-size:inherit\">ls</code> now</p></div>");
}

// The HTML nesting is fixed as strong, em, s from the outside in. RTF has no nesting here: one
// group sets the three flags together, and each run states its flags in full, also when they are
// 0.
TEST(MarkdownRender, StylesNestInOrder) {
  const auto rich = markdown_to_rich_text("a ***~~x~~***");
  ASSERT_TRUE(rich.has_value());
  EXPECT_EQ(rich->html, "<div>" + p_open(0, 6, "11", 0, 0) + "a <strong><em><s>x</s></em></strong></p></div>");
  EXPECT_NE(rich->rtf.find("{\\b1\\i1\\strike1\\f0 x}"), std::string::npos);
}

// A paragraph that consists of a bold label is rendered as an h4 of 12pt. The space above comes
// from the label alone: it has 12pt on top (\sb240), and the paragraph before it drops its usual
// 6pt to 0, so the two do not add up.
TEST(MarkdownRender, PromotedLabelAfterParagraph) {
  const auto rich = markdown_to_rich_text("Intro\n\n**Plan:**");
  ASSERT_TRUE(rich.has_value());
  EXPECT_EQ(rich->html, "<div>" + p_open(0, 0, "11", 0, 0) + "Intro</p>" + p_open(12, 3, "12", 0, 0, "h4", "bold") +
                            "<strong>Plan:</strong></h4></div>");
  EXPECT_EQ(rich->rtf, rtf_header +
                           "\\pard\\plain\\f0\\fs22\\ql\\sb0\\sa0\\sl240\\slmult1\\li0\\ri0\\fi0\\tx0 "
                           "{\\b0\\i0\\strike0\\f0 Intro}\\par "
                           "\\pard\\plain\\f0\\fs24\\ql\\sb240\\sa60\\sl240\\slmult1\\li0\\ri0\\fi0\\tx0 "
                           "{\\b1\\i0\\strike0\\f0 Plan:}}");
}

// Table rows are rendered as ordinary paragraphs with a tab run between the cells, and that run
// takes no style from its neighbours: the strikethrough begins only at b. The quote is indented by
// 18pt like a first-level list item, but with a first-line indent of 0 since it has no marker to
// hang.
TEST(MarkdownRender, TableAndStrikethroughAndQuote) {
  const auto rich = markdown_to_rich_text("| a | ~~b~~ |\n|---|---|\n| 1 | 2 |\n\n> note");
  ASSERT_TRUE(rich.has_value());
  EXPECT_EQ(rich->plain, "a\tb\n\n1\t2\n\n  note");
  EXPECT_EQ(rich->rtf, rtf_header +
                           "\\pard\\plain\\f0\\fs22\\ql\\sb0\\sa120\\sl240\\slmult1\\li0\\ri0\\fi0\\tx0 "
                           "{\\b0\\i0\\strike0\\f0 a}{\\b0\\i0\\strike0\\f0 \\tab }{\\b0\\i0\\strike1\\f0 b}\\par "
                           "\\pard\\plain\\f0\\fs22\\ql\\sb0\\sa120\\sl240\\slmult1\\li0\\ri0\\fi0\\tx0 "
                           "{\\b0\\i0\\strike0\\f0 1}{\\b0\\i0\\strike0\\f0 \\tab }{\\b0\\i0\\strike0\\f0 2}\\par "
                           "\\pard\\plain\\f0\\fs22\\ql\\sb0\\sa120\\sl240\\slmult1\\li360\\ri0\\fi0\\tx360 "
                           "{\\b0\\i0\\strike0\\f0 note}}");
  EXPECT_NE(rich->html.find("<s>b</s>"), std::string::npos);
  EXPECT_NE(rich->html.find("margin-left:18pt;text-indent:0pt"), std::string::npos);
}

// A bold label followed by more text in the same paragraph is not promoted, which the closing p
// tag confirms. The emoji stays as it is in plain text and HTML, and is split into two escapes in
// RTF only.
TEST(MarkdownRender, NonBmpCharacters) {
  const auto rich = markdown_to_rich_text("**Mood:** \U0001F600 ok");
  ASSERT_TRUE(rich.has_value());
  EXPECT_EQ(rich->plain, "Mood: \U0001F600 ok");
  EXPECT_NE(rich->rtf.find("{\\b0\\i0\\strike0\\f0  \\u-10179?\\u-8704? ok}"), std::string::npos);
  EXPECT_NE(rich->html.find("\U0001F600 ok</p>"), std::string::npos);
}

// The blocks are built by hand because Markdown syntax has only heading levels 1 to 6. Level 0 is
// raised to h1 and 9 lowered to h6, so the tag name stays valid HTML.
TEST(MarkdownRender, HeadingLevelOutsideRangeIsClamped) {
  MarkdownBlock b;
  b.is_heading = true;
  b.heading_level = 0;
  b.runs = {MarkdownRun{"x"}};
  EXPECT_NE(render_blocks_html({b}).find("<h1 "), std::string::npos);
  b.heading_level = 9;
  EXPECT_NE(render_blocks_html({b}).find("</h6>"), std::string::npos);
}

// font_size counts half-points, so 21 has to print as 10.5 and not be cut to 10 by an integer
// division.
TEST(MarkdownRender, HalfPointFontSize) {
  MarkdownBlock b;
  b.font_size = 21;
  b.runs = {MarkdownRun{"x"}};
  EXPECT_NE(render_blocks_html({b}).find("font-size:10.5pt"), std::string::npos);
}

}  // namespace
}  // namespace qh::markdown_clipboard
