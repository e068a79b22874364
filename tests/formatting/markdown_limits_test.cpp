// The size bound of the Markdown conversions and the hostile shapes that make the parser build a
// node for nearly every byte: each converts whole below the bound, and a note above it is refused
// with a clear error by the conversion and by the copy command, before any work is done.
#include "commands/shell.hpp"
#include "markdown_clipboard.hpp"
#include "platform/clipboard.hpp"
#include "platform/sim/sim_desktop_input.hpp"
#include "support/fake_page.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qh {
namespace {

using markdown_clipboard::kMarkdownTooLarge;
using markdown_clipboard::kMaxMarkdownBytes;

std::string repeated(std::string_view unit, std::size_t bytes) {
  std::string s;
  s.reserve(bytes + unit.size());
  while (s.size() + unit.size() <= bytes) s += unit;
  return s;
}

struct HostileShape {
  const char* unit;
  // A piece of text the plain rendering must hold.
  const char* kept;
};

// Emphasis pairs, unmatched delimiters, headings and open brackets, each filling 200 KB.
TEST(MarkdownLimits, HostileShapesConvertWhole) {
  const HostileShape shapes[] = {
      {"*a* ", "a a a"}, {"a*", "aaaaaa"}, {"# heading\n", "heading\n\nheading"}, {"[", "[[[["}};
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.unit);
    const std::string note = repeated(shape.unit, 200 * 1024);
    const auto rich = markdown_clipboard::markdown_to_rich_text(note);
    ASSERT_TRUE(rich.has_value()) << rich.error();
    EXPECT_NE(rich->plain.find(shape.kept), std::string::npos);
    EXPECT_EQ(rich->plain, markdown_clipboard::markdown_to_plain_text(note));
    EXPECT_TRUE(rich->html.ends_with("</div>"));
    EXPECT_TRUE(rich->rtf.ends_with("}"));
  }
}

TEST(MarkdownLimits, NoteAboveTheBoundIsRefused) {
  struct Case {
    std::size_t bytes;
    bool accepted;
  };
  for (const Case c : {Case{kMaxMarkdownBytes, true}, Case{kMaxMarkdownBytes + 1, false}}) {
    SCOPED_TRACE(c.bytes);
    const std::string note = std::string(c.bytes - 1, 'a') + "\n";
    EXPECT_EQ(markdown_clipboard::check_markdown_size(note).has_value(), c.accepted);
    const auto rich = markdown_clipboard::markdown_to_rich_text(note);
    EXPECT_EQ(rich.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(rich.error(), kMarkdownTooLarge);
    }
  }
}

// Callers that cannot refuse (a field fill) get the text of an oversized note unparsed: one
// block, its text as it is, at the cost of a copy.
TEST(MarkdownLimits, OversizedNoteIsNotParsedForPlainText) {
  const std::string note = repeated("*a* ", kMaxMarkdownBytes + 4);
  const auto blocks = markdown_clipboard::parse_markdown_blocks(note);
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_EQ(blocks[0].runs.size(), 1u);
  EXPECT_EQ(blocks[0].runs[0].text, note);
  EXPECT_FALSE(blocks[0].runs[0].italic);
}

TEST(MarkdownLimits, CopyCommandRefusesAnOversizedNoteAndLeavesTheClipboard) {
  test::SimApp app;
  auto clipboard = std::make_shared<platform::sim::SimClipboard>();
  app.app().manage<platform::Clipboard>(clipboard);
  ASSERT_TRUE(clipboard->write_text("before"));
  const auto copied = commands::copy_note_to_clipboard(app.app(), repeated("[", kMaxMarkdownBytes + 1));
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error(), kMarkdownTooLarge);
  EXPECT_EQ(clipboard->content().text, "before");
}

}  // namespace
}  // namespace qh
