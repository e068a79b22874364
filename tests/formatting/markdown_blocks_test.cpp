/*
 * Pins down how Markdown becomes a flat list of blocks, each with styled text runs, an indent,
 * spacing and sometimes a list marker. Nesting survives only as indent, in steps of 360. Spacing
 * depends on the neighbours: a block before a heading loses its space after, and the last item of
 * an outer list gains some. Most tests parse a short note and check the blocks; one calls
 * list_item_block directly to check how it uses up a list's state.
 */
#include "markdown_clipboard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qh::markdown_clipboard {
namespace {

MarkdownRun run(std::string text) { return MarkdownRun{std::move(text)}; }
MarkdownRun bold(std::string text) { return MarkdownRun{std::move(text), true}; }

// Drops the styles, for tests that care only about where the runs are split.
std::vector<std::string> texts(const MarkdownBlock& b) {
  std::vector<std::string> out;
  for (const auto& r : b.runs) out.push_back(r.text);
  return out;
}

TEST(MarkdownBlocks, EmptyInputGivesNoBlocks) { EXPECT_TRUE(parse_markdown_blocks("").empty()); }

TEST(MarkdownBlocks, TightBulletList) {
  const auto blocks = parse_markdown_blocks("- a\n- b");
  ASSERT_EQ(blocks.size(), 2u);
  for (const auto& b : blocks) {
    EXPECT_EQ(b.marker, std::optional<std::string>("\u2022"));
    EXPECT_EQ(b.indent, 360);
    EXPECT_EQ(b.space_before, 0);
    EXPECT_FALSE(b.is_heading);
    EXPECT_EQ(b.font_size, 22);
  }
  EXPECT_EQ(texts(blocks[0]), std::vector<std::string>{"a"});
  // Items of a tight list follow each other without a gap; only the item that ends the list gets
  // 120.
  EXPECT_EQ(blocks[0].space_after, 0);
  EXPECT_EQ(blocks[1].space_after, 120);
}

TEST(MarkdownBlocks, OrderedListKeepsStartNumber) {
  const auto blocks = parse_markdown_blocks("3. x\n4. y");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].marker, std::optional<std::string>("3."));
  EXPECT_EQ(blocks[1].marker, std::optional<std::string>("4."));
}

// Each level adds 360, and the inner numbering leaves the outer bullets alone: "d" gets a bullet
// again.
TEST(MarkdownBlocks, NestedListIndentAndSpacing) {
  const auto blocks = parse_markdown_blocks("- a\n  1. b\n  2. c\n- d");
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0].indent, 360);
  EXPECT_EQ(blocks[1].indent, 720);
  EXPECT_EQ(blocks[1].marker, std::optional<std::string>("1."));
  EXPECT_EQ(blocks[2].marker, std::optional<std::string>("2."));
  EXPECT_EQ(blocks[2].space_after, 0);  // ending a nested list changes no spacing
  EXPECT_EQ(blocks[3].marker, std::optional<std::string>("\u2022"));
  EXPECT_EQ(blocks[3].space_after, 120);
}

// The blank line splits the item into two paragraphs. The first takes the marker; the second keeps
// the indent but has none, so it reads as a continuation.
TEST(MarkdownBlocks, LooseListItem) {
  const auto blocks = parse_markdown_blocks("- a\n\n  b");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].marker, std::optional<std::string>("\u2022"));
  EXPECT_EQ(blocks[0].space_after, 120);
  EXPECT_EQ(blocks[1].marker, std::nullopt);
  EXPECT_EQ(blocks[1].indent, 360);
  EXPECT_EQ(texts(blocks[1]), std::vector<std::string>{"b"});
}

TEST(MarkdownBlocks, BlockQuote) {
  const auto blocks = parse_markdown_blocks("> quoted");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].indent, 360);
  EXPECT_EQ(blocks[0].marker, std::nullopt);
  EXPECT_EQ(texts(blocks[0]), std::vector<std::string>{"quoted"});
}

TEST(MarkdownBlocks, FencedCodeBlock) {
  const auto blocks = parse_markdown_blocks("```\nx\ny\n```");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_TRUE(blocks[0].monospace);
  // The runs are joined because the test does not fix how code text is split. The newline before
  // the closing fence must not appear.
  std::string all;
  for (const auto& r : blocks[0].runs) all += r.text;
  EXPECT_EQ(all, "x\ny");
}

// The delimiter row yields no block, and a run holding a tab parts the cells.
TEST(MarkdownBlocks, TableRows) {
  const auto blocks = parse_markdown_blocks("| a | b |\n|---|---|\n| 1 | 2 |");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(texts(blocks[0]), (std::vector<std::string>{"a", "\t", "b"}));
  EXPECT_EQ(texts(blocks[1]), (std::vector<std::string>{"1", "\t", "2"}));
  EXPECT_EQ(blocks[0].space_after, 120);
  EXPECT_EQ(blocks[1].space_after, 120);
}

// Cells missing at the end of a row add no tabs, but an empty cell before a filled one keeps its
// tab, so "2" stays in the second column.
TEST(MarkdownBlocks, ShortRowsAreNotPaddedToTheHeaderWidth) {
  const auto blocks = parse_markdown_blocks("| a | b | c | d |\n|---|---|---|---|\n| 1 |\n| | 2 |\n");
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(texts(blocks[1]), (std::vector<std::string>{"1"}));
  EXPECT_EQ(texts(blocks[2]), (std::vector<std::string>{"\t", "2"}));
}

// A rule has no text of its own, so an em dash stands in for it.
TEST(MarkdownBlocks, Rule) {
  const auto blocks = parse_markdown_blocks("***");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].runs, std::vector<MarkdownRun>{run("\u2014")});
}

TEST(MarkdownBlocks, LinksAndImagesKeepTheirText) {
  // The temporary vector lives until the end of the full expression, and texts() returns copies,
  // so indexing it here is valid.
  EXPECT_EQ(texts(parse_markdown_blocks("[text](target)")[0]), std::vector<std::string>{"text"});
  EXPECT_EQ(texts(parse_markdown_blocks("![alt](img.png)")[0]), std::vector<std::string>{"alt"});
}

TEST(MarkdownBlocks, InlineStyles) {
  const auto blocks = parse_markdown_blocks("a *b* `c` ~~d~~");
  ASSERT_EQ(blocks.size(), 1u);
  // The flags after the text are, in order, bold, italic, strikethrough and code, as the markers
  // in the input show.
  const std::vector<MarkdownRun> expected = {
      run("a "), {"b", false, true}, run(" "), {"c", false, false, false, true}, run(" "), {"d", false, false, true},
  };
  EXPECT_EQ(blocks[0].runs, expected);
}

TEST(MarkdownBlocks, EntitiesAreDecoded) {
  const auto blocks = parse_markdown_blocks("a &amp; &copy; &#x1F600; \\*");
  ASSERT_EQ(blocks.size(), 1u);
  // Decoded entities and the escaped asterisk merge with the text around them into one run.
  EXPECT_EQ(texts(blocks[0]), std::vector<std::string>{"a & \u00a9 \U0001F600 *"});
}

TEST(MarkdownBlocks, InlineHtmlIsLiteral) {
  const auto blocks = parse_markdown_blocks("a <br> b");
  ASSERT_EQ(blocks.size(), 1u);
  // The tag is kept as visible text in a run of its own.
  EXPECT_EQ(texts(blocks[0]), (std::vector<std::string>{"a ", "<br>", " b"}));
}

// A paragraph that is just a short bold label counts as a level 4 heading, yet its size is 24,
// while a "####" heading gets 26.
TEST(MarkdownBlocks, BoldLabelBecomesHeading) {
  const auto blocks = parse_markdown_blocks("**Assessment:**");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_TRUE(blocks[0].is_heading);
  EXPECT_EQ(blocks[0].heading_level, 4);
  EXPECT_EQ(blocks[0].font_size, 24);
  EXPECT_EQ(blocks[0].space_before, 240);
  EXPECT_EQ(blocks[0].space_after, 60);
}

TEST(MarkdownBlocks, NotLabels) {
  // Bold text that must stay a paragraph: a sentence ending in a full stop, nine words, digits
  // alone, bold followed by other text, 81 characters and a question.
  for (const std::string& md :
       std::vector<std::string>{"**Done.**", "**one two three four five six seven eight nine**", "**12345**", "**A** b",
                                "**" + std::string(81, 'x') + "**", "**Really?**"}) {
    const auto blocks = parse_markdown_blocks(md);
    ASSERT_EQ(blocks.size(), 1u) << md;
    EXPECT_FALSE(blocks[0].is_heading) << md;
  }
}

TEST(MarkdownBlocks, LabelSplitsParagraph) {
  const auto blocks = parse_markdown_blocks("**Plan:**\nRest\nFluids");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_TRUE(blocks[0].is_heading);
  EXPECT_EQ(blocks[0].runs, std::vector<MarkdownRun>{bold("Plan:")});
  EXPECT_FALSE(blocks[1].is_heading);
  // The newline after the label disappears with the split, while the one between the two remaining
  // lines stays as a run.
  EXPECT_EQ(blocks[1].runs, (std::vector<MarkdownRun>{run("Rest"), run("\n"), run("Fluids")}));
  EXPECT_EQ(blocks[1].space_after, 120);
}

// One paragraph becomes three blocks. The intro loses its space after because the heading brings
// its own space before.
TEST(MarkdownBlocks, LabelInsideParagraphSplitsAroundIt) {
  const auto blocks = parse_markdown_blocks("Intro line\n**Plan:**\nRest");
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].runs, std::vector<MarkdownRun>{run("Intro line")});
  EXPECT_EQ(blocks[0].space_after, 0);  // before a heading
  EXPECT_TRUE(blocks[1].is_heading);
  EXPECT_EQ(blocks[2].runs, std::vector<MarkdownRun>{run("Rest")});
  EXPECT_EQ(blocks[2].space_after, 120);
}

// Without a label the paragraph stays whole, with the line break as a separate run.
TEST(MarkdownBlocks, MultiLineParagraphWithoutLabelKeepsBreaks) {
  const auto blocks = parse_markdown_blocks("one\ntwo");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].runs, (std::vector<MarkdownRun>{run("one"), run("\n"), run("two")}));
}

TEST(MarkdownBlocks, PredecessorOfHeadingHasNoSpaceAfter) {
  const auto blocks = parse_markdown_blocks("para\n\n# Head\n\n- item\n\n**Label:**");
  ASSERT_EQ(blocks.size(), 4u);
  // The heading itself keeps 80, since a list item follows it. The item would get 120 as the last
  // of its list, but the label after it brings that down to 0.
  EXPECT_EQ(blocks[0].space_after, 0);
  EXPECT_EQ(blocks[1].space_after, 80);
  EXPECT_EQ(blocks[2].space_after, 0);
  EXPECT_TRUE(blocks[3].is_heading);
}

TEST(MarkdownBlocks, HeadingSizes) {
  const auto blocks = parse_markdown_blocks("# 1\n## 2\n### 3\n#### 4\n##### 5\n###### 6");
  ASSERT_EQ(blocks.size(), 6u);
  // Sizes fall by two per level down to 24, which levels 5 and 6 share.
  const std::uint8_t sizes[] = {32, 30, 28, 26, 24, 24};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(blocks[i].heading_level, i + 1);
    EXPECT_EQ(blocks[i].font_size, sizes[i]);
  }
}

TEST(MarkdownBlocks, ListItemBlockTakesPendingMarker) {
  // The level starts with ordinal 7 and a marker still to be placed.
  std::vector<ListLevel> lists = {{std::uint64_t{7}, true}};
  const MarkdownBlock first = list_item_block(lists, 1);
  EXPECT_EQ(first.marker, std::optional<std::string>("7."));
  // Two steps of 360: one for the list level, one for the depth of 1 passed in.
  EXPECT_EQ(first.indent, 720);
  EXPECT_EQ(first.space_after, 0);
  // Taking the marker also advances the ordinal in the caller's list, so the call changes its
  // argument.
  EXPECT_EQ(lists[0].next_ordinal, std::optional<std::uint64_t>(8));
  EXPECT_EQ(list_item_block(lists, 0).marker, std::nullopt);  // consumed

  std::vector<ListLevel> none;
  // Outside any list the block gets the normal paragraph spacing.
  EXPECT_EQ(list_item_block(none, 0).space_after, 120);
}

TEST(MarkdownBlocks, DeepNestingSaturatesIndent) {
  const auto blocks = parse_markdown_blocks(std::string(300, '>') + " deep");
  ASSERT_EQ(blocks.size(), 1u);
  // 300 levels of 360 make 108,000, more than 16 bits hold. The indent stops at 65,535; plain
  // 16-bit arithmetic would wrap to 42,464.
  EXPECT_EQ(blocks[0].indent, 65535);
}

}  // namespace
}  // namespace qh::markdown_clipboard
