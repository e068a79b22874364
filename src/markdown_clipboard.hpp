#pragma once
// Markdown notes for the clipboard: the flat block model of formatted paragraphs, parsed from
// CommonMark with tables and strikethrough, and its three renderings (plain text, an HTML
// fragment with inline styles, an RTF document). Pure functions, safe on any thread.

#include "core/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qh::markdown_clipboard {

// The largest note the conversions take: about 150,000 words, far beyond any real note. Hostile
// Markdown (a node every byte or two) costs the parser a few hundred bytes per input byte, so the
// bound also bounds the memory a conversion can take.
inline constexpr std::size_t kMaxMarkdownBytes = 1'000'000;
inline constexpr const char* kMarkdownTooLarge =
    "The note is too large to copy or paste (more than 1,000,000 bytes of text).";
// Refuses a note above kMaxMarkdownBytes with kMarkdownTooLarge.
Status check_markdown_size(std::string_view markdown);

struct MarkdownRun {
  std::string text;
  bool bold = false;
  bool italic = false;
  bool strikethrough = false;
  bool code = false;

  friend bool operator==(const MarkdownRun&, const MarkdownRun&) = default;
};

// One rendered paragraph. Spacing and indent in twips, font size in half-points.
struct MarkdownBlock {
  std::vector<MarkdownRun> runs;
  std::optional<std::string> marker;  // "1." style ordinal or "•"
  bool is_heading = false;
  std::uint8_t heading_level = 0;
  std::uint16_t indent = 0;
  std::uint16_t space_before = 0;
  std::uint16_t space_after = 120;
  bool monospace = false;
  std::uint8_t font_size = 22;

  friend bool operator==(const MarkdownBlock&, const MarkdownBlock&) = default;
};

// One open list of the parse: the next ordinal (ordered lists only) and whether the current
// item's marker is still to be shown.
struct ListLevel {
  std::optional<std::uint64_t> next_ordinal;
  bool marker_pending = false;
};

// The RTF, HTML and plain renderings of one Markdown note, in that order.
struct RichClipboardText {
  std::string rtf;
  std::string html;
  std::string plain;

  friend bool operator==(const RichClipboardText&, const RichClipboardText&) = default;
};

// A note above kMaxMarkdownBytes is not parsed: it becomes one block holding its text as it is.
std::vector<MarkdownBlock> parse_markdown_blocks(std::string_view markdown);
// Opens the block of a list item, table row or loose text; takes the pending marker.
MarkdownBlock list_item_block(std::vector<ListLevel>& lists, std::uint32_t quote_depth);
bool is_bold_label_line(const std::vector<MarkdownRun>& runs);
std::vector<MarkdownRun> join_lines_with_breaks(const std::vector<std::vector<MarkdownRun>>& lines);

std::string render_blocks_plain(const std::vector<MarkdownBlock>& blocks);
std::string render_blocks_rtf(const std::vector<MarkdownBlock>& blocks);
std::string render_blocks_html(const std::vector<MarkdownBlock>& blocks);
std::string rtf_escape(std::string_view text);
std::string html_escape(std::string_view text);

std::string markdown_to_plain_text(std::string_view markdown);
// Fails with kMarkdownTooLarge above kMaxMarkdownBytes.
Result<RichClipboardText> markdown_to_rich_text(std::string_view markdown);

}  // namespace qh::markdown_clipboard
