/*
 * Turns Markdown into a flat list of styled blocks and renders that list as plain text, RTF and
 * HTML. The note is parsed by cmark-gfm into a tree that lives in one arena; a single walk over
 * the tree's events copies text into blocks, and a second pass promotes short bold lines to
 * headings. The renderers then work from the finished blocks alone. The parser's allocator finds
 * its arena through a thread-local pointer, so that pointer must be set before the parser is
 * created and stay set until the walk ends. Large conversions return heap memory to the system
 * after their blocks are destroyed.
 */
#include "markdown_clipboard.hpp"

#include "audio_toolkit/unicode.hpp"
#include "markdown_arena.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>

namespace qh::markdown_clipboard {

namespace unicode = qh::audio_toolkit::unicode;

namespace {

// A twip is a twentieth of a point, so one level is 18 pt. The RTF and HTML renderers hang list
// markers by this same distance, written there as -360 and -18, and the plain renderer divides an
// indent by it to get the level back.
constexpr std::uint16_t twips_per_level = 360;
constexpr std::uint16_t paragraph_space_after = 120;
constexpr std::uint8_t body_font_size = 22;
// Half-points, indexed by heading level minus one: level 1 is 32, which is 16 pt.
constexpr std::array<std::uint8_t, 6> heading_font_sizes = {32, 30, 28, 26, 24, 24};
constexpr std::string_view bullet = "\u2022";
constexpr std::string_view rule_text = "\u2014";

// Saturates instead of wrapping, so very deep nesting stays at the right edge rather than jumping
// back to the left: 182 levels give 65520 twips, and from 183 levels on the result is 65535.
std::uint16_t indent_for(std::size_t levels) {
  const std::size_t twips = levels * twips_per_level;
  return static_cast<std::uint16_t>(std::min<std::size_t>(twips, std::numeric_limits<std::uint16_t>::max()));
}

// Hands the innermost item's marker to the first block that asks and clears the flag, so further
// blocks of the same item are indented without a marker. A list that starts at 3 yields "3." and
// leaves 4 for the next item; a level without an ordinal yields the bullet. The ordinal stops at
// its maximum instead of wrapping to 0.
std::optional<std::string> take_pending_marker(std::vector<ListLevel>& lists) {
  if (lists.empty() || !lists.back().marker_pending) return std::nullopt;
  ListLevel& level = lists.back();
  level.marker_pending = false;
  if (!level.next_ordinal) return std::string(bullet);
  std::string marker = std::to_string(*level.next_ordinal) + ".";
  if (*level.next_ordinal < std::numeric_limits<std::uint64_t>::max()) ++*level.next_ordinal;
  return marker;
}

struct Style {
  bool bold = false;
  bool italic = false;
  bool strikethrough = false;
};

// State of one walk over the parser's events.
struct Walk {
  std::vector<MarkdownBlock> result;
  // Empty between blocks. Text that arrives while it is empty opens a block by itself in
  // add_run().
  std::optional<MarkdownBlock> current;
  std::vector<ListLevel> lists;
  // The bottom entry is the plain style and pop_style() keeps it, so back() is valid even after an
  // unmatched pop.
  std::vector<Style> styles{Style{}};
  std::uint32_t quote_depth = 0;
  std::uint32_t cells = 0;
  // Separators of the current table row not yet written: they are written only before a cell
  // with text, so the empty cells that complete a short row cost nothing.
  std::uint32_t pending_tabs = 0;

  // Ends the open block, if there is one, and may be called repeatedly. A block without runs is
  // dropped unless it took a list marker, which would otherwise be lost.
  void flush() {
    if (current && (!current->runs.empty() || current->marker)) result.push_back(std::move(*current));
    current.reset();
  }

  // Consumes the pending marker, so it may run just once per block. Unlike list_item_block(), it
  // leaves the spacing at the defaults of MarkdownBlock.
  MarkdownBlock open_block() {
    MarkdownBlock block;
    block.marker = take_pending_marker(lists);
    block.indent = indent_for(lists.size() + quote_depth);
    return block;
  }

  void open_paragraph() {
    flush();
    current = open_block();
  }

  void open_heading(int level) {
    flush();
    MarkdownBlock block = open_block();
    // The clamp keeps the index into the six font sizes within range.
    const int clamped = std::clamp(level, 1, 6);
    block.is_heading = true;
    block.heading_level = static_cast<std::uint8_t>(clamped);
    block.space_before = 240;
    block.space_after = 80;
    block.font_size = heading_font_sizes[static_cast<std::size_t>(clamped - 1)];
    current = std::move(block);
  }

  // Writes the owed separators first, as unstyled runs of their own. For a row with the cells "a",
  // "" and "c", two tabs are pending when "c" arrives, which gives "a", tab, tab, "c"; had the
  // last cell been empty too, its tab would not be written.
  void add_run(std::string_view text, bool code) {
    if (!current) current = list_item_block(lists, quote_depth);
    for (; pending_tabs > 0; --pending_tabs) current->runs.push_back({"\t"});
    const Style& style = styles.back();
    current->runs.push_back({std::string(text), style.bold, style.italic, style.strikethrough, code});
  }

  void code_block(std::string_view literal) {
    flush();
    MarkdownBlock block = open_block();
    block.monospace = true;
    current = std::move(block);
    if (!literal.empty()) add_run(literal, false);
    // The parser's literal ends with the newline before the closing fence; left in, it would show
    // as an empty last line. One newline is removed, so blank lines inside the code survive.
    if (!current->runs.empty() && current->runs.back().text.ends_with('\n')) current->runs.back().text.pop_back();
    flush();
  }

  void rule() {
    flush();
    MarkdownBlock block = open_block();
    block.runs.push_back({std::string(rule_text)});
    result.push_back(std::move(block));
  }

  // Copies the enclosing style before setting the flag, so strong text inside emphasis is both
  // bold and italic, and popping restores what surrounded it.
  void push_style(bool Style::*flag) {
    Style next = styles.back();
    next.*flag = true;
    styles.push_back(next);
  }

  void pop_style() {
    if (styles.size() > 1) styles.pop_back();
  }
};

enum class ExtensionNode { None, TableHead, TableRow, TableCell, Strikethrough, Other };

// Extension node types get their values when the extensions are registered, so they cannot be case
// labels and are told apart by name. The table node itself comes out as Other: its rows and cells
// carry the layout.
ExtensionNode extension_kind(cmark_node* node) {
  const char* name = cmark_node_get_type_string(node);
  if (name == nullptr) return ExtensionNode::Other;
  if (std::strcmp(name, "table_header") == 0) return ExtensionNode::TableHead;
  if (std::strcmp(name, "table_row") == 0) return ExtensionNode::TableRow;
  if (std::strcmp(name, "table_cell") == 0) return ExtensionNode::TableCell;
  if (std::strcmp(name, "strikethrough") == 0) return ExtensionNode::Strikethrough;
  return ExtensionNode::Other;
}

// A paragraph directly inside an item of a tight list is not a block of its own: its text belongs
// to the item.
bool in_tight_item(cmark_node* paragraph) {
  cmark_node* item = cmark_node_parent(paragraph);
  if (item == nullptr || cmark_node_get_type(item) != CMARK_NODE_ITEM) return false;
  cmark_node* list = cmark_node_parent(item);
  return list != nullptr && cmark_node_get_list_tight(list) != 0;
}

// The parser's allocator hook takes no context: it reaches the arena of the parse running on its
// thread through these.
thread_local MarkdownArena* parse_arena = nullptr;
// True just while literal() is inside the parser's getter. arena_calloc() then answers from the
// scratch block, which the next text overwrites, so nothing that has to last may be allocated in
// that window.
thread_local bool literal_copy = false;

// A node's text, valid until the next call. The parser copies a text that still points into the
// note to end it with a NUL; the walk reads each once and at once, so the copies share one block
// (nothing frees them: the tree is dropped with its arena, never node by node).
std::string_view literal(cmark_node* node) {
  literal_copy = true;
  const char* text = cmark_node_get_literal(node);
  literal_copy = false;
  return text == nullptr ? std::string_view{} : std::string_view(text);
}

void* arena_calloc(std::size_t count, std::size_t size) {
  // A wrapped product would hand out a block smaller than the parser asked for. Testing for a zero
  // size first avoids a division by zero.
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) std::abort();
  return literal_copy ? parse_arena->scratch(count * size) : parse_arena->allocate(count * size);
}
void* arena_realloc(void* block, std::size_t size) { return parse_arena->reallocate(block, size); }
void arena_free(void* block) { parse_arena->release(block); }

// Holds function pointers and no state, so threads can share it; the thread-local pointer decides
// which arena serves a call.
cmark_mem arena_allocator = {arena_calloc, arena_realloc, arena_free};

// Points the parser's allocator at an arena while it lives.
class ArenaScope {
 public:
  // Remembers the pointer it replaces, so a scope nested in another on the same thread gives the
  // outer arena back when it ends.
  explicit ArenaScope(MarkdownArena& arena) : previous_(parse_arena) { parse_arena = &arena; }
  ~ArenaScope() { parse_arena = previous_; }
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;

 private:
  MarkdownArena* previous_;
};

// The parser completes every row of a table with empty cells up to the header's width, so a wide
// header over many short rows costs width x rows however short the text is. Above this many cells
// (far beyond any note's table) the note is read without the table extension and its tables stay
// plain text.
constexpr std::size_t max_table_cells = std::size_t{1} << 16;

// A delimiter row's cells ("|---|:-:|"), after any quote markers and indentation; 0 when the line
// cannot be one. Counts generously: a false match only costs a table its layout.
std::size_t delimiter_row_cells(std::string_view line) {
  const std::size_t start = line.find_first_not_of(" \t>");
  if (start == std::string_view::npos) return 0;
  line.remove_prefix(start);
  if (line.find_first_not_of("|-: \t\r") != std::string_view::npos) return 0;
  if (line.find('-') == std::string_view::npos || line.find('|') == std::string_view::npos) return 0;
  // The outer pipes count as well: "|---|:-:|" has three, which gives 4 for a table of two
  // columns. The result errs towards more cells.
  return static_cast<std::size_t>(std::count(line.begin(), line.end(), '|')) + 1;
}

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r>") == std::string_view::npos; }

// Whether every table of the note stays within max_table_cells (its width times the lines up to
// the next blank line, which is as far as a table can reach). One pass from the end.
bool tables_within_bounds(std::string_view markdown) {
  std::vector<std::string_view> lines;
  // The bound includes the end of the text, so a note that ends in a newline adds an empty last
  // line; stepping past the end then stops the loop.
  for (std::size_t at = 0; at <= markdown.size();) {
    const std::size_t end = std::min(markdown.find('\n', at), markdown.size());
    lines.push_back(markdown.substr(at, end - at));
    at = end + 1;
  }
  std::size_t lines_below = 0;  // lines after the current one up to the next blank line
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (is_blank(lines[i])) {
      lines_below = 0;
      continue;
    }
    if (const std::size_t cells = delimiter_row_cells(lines[i]); cells > 0) {
      // The lines below are the possible body rows and the one added is the header. A row counted
      // as 301 cells passes with 216 lines below it (65317) and fails with 217 (65618). One table
      // over the bound turns the extension off for the whole note.
      if (cells * (lines_below + 1) > max_table_cells) return false;
    }
    ++lines_below;
  }
  return true;
}

// Runs the CommonMark parser with tables and strikethrough and walks its events into blocks.
std::vector<MarkdownBlock> walk_markdown(std::string_view markdown) {
  static std::once_flag registered;
  // Registration fills a table shared by the whole process, so it must happen once even when
  // several threads convert at the same time.
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

  // Everything the parse allocates, the parser, the tree and the iterator, lives in the arena and
  // goes with it at once: none of it is freed node by node.
  MarkdownArena arena;
  // Must stand before the parser is created, since creating it already allocates through the hook.
  // Declared after the arena, the scope ends first, so the pointer does not outlive what it points
  // to.
  const ArenaScope scope(arena);
  // The validation option replaces invalid UTF-8 with U+FFFD, so the texts read from the tree are
  // well formed.
  cmark_parser* parser = cmark_parser_new_with_mem(CMARK_OPT_VALIDATE_UTF8, &arena_allocator);
  const bool tables = tables_within_bounds(markdown);
  for (const char* name : {"table", "strikethrough"}) {
    if (!tables && std::strcmp(name, "table") == 0) continue;
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser, ext);
    }
  }
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  cmark_node* document = cmark_parser_finish(parser);
  if (document == nullptr) return {};
  cmark_iter* iter = cmark_iter_new(document);

  Walk w;
  cmark_event_type event;
  while ((event = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
    cmark_node* node = cmark_iter_get_node(iter);
    const bool enter = event == CMARK_EVENT_ENTER;
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_PARAGRAPH:
        // Both events are skipped, so the text opens its block through add_run() with the item's
        // marker and tight spacing, and the end of the item flushes it.
        if (in_tight_item(node)) break;
        if (enter)
          w.open_paragraph();
        else
          w.flush();
        break;
      case CMARK_NODE_HEADING:
        if (enter)
          w.open_heading(cmark_node_get_heading_level(node));
        else
          w.flush();
        break;
      case CMARK_NODE_CODE_BLOCK:
        // Leaf nodes such as this one produce an enter event and no exit event, so their cases do
        // not test for it.
        w.code_block(literal(node));
        break;
      case CMARK_NODE_BLOCK_QUOTE:
        // Flushed on entry and on exit, before the depth changes: a block's indent is fixed when
        // it opens, so text on the two sides of the border needs separate blocks.
        w.flush();
        if (enter)
          ++w.quote_depth;
        else if (w.quote_depth > 0)
          --w.quote_depth;
        break;
      case CMARK_NODE_LIST:
        w.flush();
        if (enter) {
          ListLevel level;
          if (cmark_node_get_list_type(node) == CMARK_ORDERED_LIST) {
            // A negative start would turn into a huge ordinal in the unsigned cast. Leaving
            // next_ordinal unset is what marks a bullet list.
            level.next_ordinal = static_cast<std::uint64_t>(std::max(0, cmark_node_get_list_start(node)));
          }
          w.lists.push_back(level);
        } else {
          if (!w.lists.empty()) w.lists.pop_back();
          // Blocks made by list_item_block() inside a list have no space after them. When the
          // outermost list closes, its last block gets the paragraph gap, so what follows is set
          // apart. The flush above has already put that block into the result.
          if (w.lists.empty() && !w.result.empty()) w.result.back().space_after = paragraph_space_after;
        }
        break;
      case CMARK_NODE_ITEM:
        w.flush();
        // An item produces no block itself; it leaves the marker for the first block opened inside
        // it.
        if (enter && !w.lists.empty()) w.lists.back().marker_pending = true;
        break;
      case CMARK_NODE_THEMATIC_BREAK:
        w.rule();
        break;
      case CMARK_NODE_EMPH:
        if (enter)
          w.push_style(&Style::italic);
        else
          w.pop_style();
        break;
      case CMARK_NODE_STRONG:
        if (enter)
          w.push_style(&Style::bold);
        else
          w.pop_style();
        break;
      case CMARK_NODE_TEXT:
      case CMARK_NODE_HTML_INLINE:
      case CMARK_NODE_HTML_BLOCK:
        // Raw HTML is kept as its source text, and render_blocks_html() escapes it like other
        // text.
        w.add_run(literal(node), false);
        break;
      case CMARK_NODE_CODE:
        w.add_run(literal(node), true);
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        // Soft and hard breaks both become a newline, which promote_labels() later uses to split a
        // paragraph into lines.
        w.add_run("\n", false);
        break;
      case CMARK_NODE_DOCUMENT:
      case CMARK_NODE_LINK:
      case CMARK_NODE_IMAGE:
        // Links and images add nothing of their own: the text nodes inside them are walked as
        // usual and the target is dropped.
        break;
      default:
        switch (extension_kind(node)) {
          case ExtensionNode::TableHead:
          case ExtensionNode::TableRow:
            // A row becomes one block, with the header treated like the others. Clearing the count
            // on exit as well drops separators still owed by trailing empty cells.
            w.flush();
            w.cells = 0;
            w.pending_tabs = 0;
            if (enter) w.current = list_item_block(w.lists, w.quote_depth);
            break;
          case ExtensionNode::TableCell:
            if (enter) {
              if (w.current && w.cells > 0) ++w.pending_tabs;
              ++w.cells;
            }
            break;
          case ExtensionNode::Strikethrough:
            if (enter)
              w.push_style(&Style::strikethrough);
            else
              w.pop_style();
            break;
          case ExtensionNode::None:
          case ExtensionNode::Other:
            break;
        }
        break;
    }
  }
  w.flush();
  // The runs own copies of their text, so the result stays valid when the arena drops the tree on
  // return. A member is not moved implicitly, hence the explicit move.
  return std::move(w.result);
}

bool has_line_break(const MarkdownBlock& block) {
  return std::any_of(block.runs.begin(), block.runs.end(),
                     [](const MarkdownRun& r) { return r.text.find('\n') != std::string::npos; });
}

void make_label_heading(MarkdownBlock& block) {
  block.is_heading = true;
  block.heading_level = 4;
  block.space_before = 240;
  block.space_after = 60;
  block.font_size = 24;
}

// Promotes short all-bold lines to small headings and splits paragraphs around them.
std::vector<MarkdownBlock> promote_labels(std::vector<MarkdownBlock> blocks) {
  std::vector<MarkdownBlock> out;
  out.reserve(blocks.size());
  for (MarkdownBlock& block : blocks) {
    // These blocks already have a role of their own and pass through unchanged; bold text in a
    // list item stays a list item.
    if (block.marker || block.is_heading || block.monospace) {
      out.push_back(std::move(block));
      continue;
    }
    if (!has_line_break(block)) {
      if (is_bold_label_line(block.runs)) make_label_heading(block);
      out.push_back(std::move(block));
      continue;
    }
    // Cuts the runs at newlines while keeping their styles: a bold run "a\nb" becomes a bold "a"
    // on one line and a bold "b" on the next. Empty pieces are not stored, so a blank line is an
    // empty list of runs.
    std::vector<std::vector<MarkdownRun>> lines(1);
    for (const MarkdownRun& run : block.runs) {
      std::size_t start = 0;
      while (true) {
        const std::size_t cut = run.text.find('\n', start);
        const std::string_view piece =
            std::string_view(run.text).substr(start, cut == std::string::npos ? std::string::npos : cut - start);
        if (!piece.empty()) {
          MarkdownRun part = run;
          part.text = std::string(piece);
          lines.back().push_back(std::move(part));
        }
        if (cut == std::string::npos) break;
        lines.emplace_back();
        start = cut + 1;
      }
    }
    const bool any_label = std::any_of(lines.begin(), lines.end(), [](const auto& l) { return is_bold_label_line(l); });
    if (!any_label) {
      block.runs = join_lines_with_breaks(lines);
      out.push_back(std::move(block));
      continue;
    }
    std::vector<std::vector<MarkdownRun>> collected;
    // Gathers neighbouring plain lines into one paragraph. The lines "**Plan**", "buy", "sell"
    // become the heading "Plan" and one block "buy\nsell". It must run before a label is pushed,
    // or the lines above the label would end up below it.
    const auto emit_collected = [&] {
      if (collected.empty()) return;
      MarkdownBlock group;
      group.runs = join_lines_with_breaks(collected);
      group.indent = block.indent;
      group.space_after = 0;
      out.push_back(std::move(group));
      collected.clear();
    };
    for (auto& line : lines) {
      if (!is_bold_label_line(line)) {
        collected.push_back(std::move(line));
        continue;
      }
      emit_collected();
      MarkdownBlock label;
      label.runs = std::move(line);
      label.indent = block.indent;
      make_label_heading(label);
      out.push_back(std::move(label));
    }
    emit_collected();
    // The last piece inherits the gap of the paragraph it came from; a label at the end keeps its
    // heading gap. At least one label was found, so the output is not empty here.
    if (!out.back().is_heading) out.back().space_after = block.space_after;
  }
  for (std::size_t i = 1; i < out.size(); ++i) {
    // A heading brings its own space before it, and the two gaps would add up.
    if (out[i].is_heading) out[i - 1].space_after = 0;
  }
  return out;
}

// Room for a rendering: a fixed share per block and per run plus the text, so that a large note
// is written without repeated growth of the output.
std::size_t rendering_size(const std::vector<MarkdownBlock>& blocks, std::size_t per_block, std::size_t per_run) {
  std::size_t size = 256;
  for (const MarkdownBlock& b : blocks) {
    size += per_block;
    // The extra quarter leaves room for escapes. This is an estimate: a text with many escapes
    // still makes the string grow.
    for (const MarkdownRun& r : b.runs) size += per_run + r.text.size() + r.text.size() / 4;
  }
  return size;
}

// The blocks and runs of a large note leave many small freed blocks that the C allocator keeps for
// the process (the parse itself gives its chunks back with its arena); a large conversion hands
// them back to the system.
constexpr std::size_t give_back_above_bytes = 256 * 1024;

void give_back_memory(std::size_t input_bytes) {
#if defined(__GLIBC__)
  // Useful only once the blocks are destroyed, so callers must let them go first.
  if (input_bytes >= give_back_above_bytes) malloc_trim(0);
#else
  (void)input_bytes;
#endif
}

// Half-points as the shortest decimal of points ("11", "10.5").
std::string points_from_half_points(std::uint8_t half_points) {
  std::string out = std::to_string(half_points / 2);
  if (half_points % 2 != 0) out += ".5";
  return out;
}

}  // namespace

MarkdownBlock list_item_block(std::vector<ListLevel>& lists, std::uint32_t quote_depth) {
  MarkdownBlock block;
  block.marker = take_pending_marker(lists);
  block.indent = indent_for(lists.size() + quote_depth);
  block.space_before = 0;
  // Zero keeps the items of a list together; render_blocks_plain() reads it as "no blank line
  // after this block".
  block.space_after = lists.empty() ? paragraph_space_after : 0;
  return block;
}

// Judges the joined text, so a label split over several runs counts as one. "**Next steps:**"
// passes, since a colon may end a label; "**12:30**" fails for want of a letter, and "**Done.**"
// for its full stop. Runs of white space between bold runs need not be bold themselves.
bool is_bold_label_line(const std::vector<MarkdownRun>& runs) {
  std::string text;
  for (const MarkdownRun& r : runs) text += r.text;
  const std::string_view trimmed = unicode::trim_white_space(text);
  if (trimmed.empty()) return false;
  if (unicode::char_count(trimmed) > 80) return false;
  if (unicode::split_white_space(trimmed).size() > 8) return false;
  const char32_t last = unicode::decode_before(trimmed, trimmed.size()).cp;
  if (last == U'!' || last == U',' || last == U'.' || last == U';' || last == U'?') return false;
  bool alphabetic = false;
  for (std::size_t i = 0; i < trimmed.size() && !alphabetic;) {
    const auto d = unicode::decode(trimmed, i);
    alphabetic = unicode::is_alphabetic(d.cp);
    i += d.len;
  }
  if (!alphabetic) return false;
  return std::all_of(runs.begin(), runs.end(),
                     [](const MarkdownRun& r) { return r.bold || unicode::trim_white_space(r.text).empty(); });
}

std::vector<MarkdownRun> join_lines_with_breaks(const std::vector<std::vector<MarkdownRun>>& lines) {
  std::vector<MarkdownRun> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Breaks go between lines, so n lines get n - 1 of them and an empty line still keeps its
    // place.
    if (i > 0) out.push_back({"\n"});
    out.insert(out.end(), lines[i].begin(), lines[i].end());
  }
  return out;
}

Status check_markdown_size(std::string_view markdown) {
  if (markdown.size() > kMaxMarkdownBytes) return Err(std::string(kMarkdownTooLarge));
  return {};
}

std::vector<MarkdownBlock> parse_markdown_blocks(std::string_view markdown) {
  if (markdown.empty()) return {};
  // An oversized note is not parsed: its text comes back unchanged as a single block.
  // markdown_to_rich_text() reports the error before it gets here.
  if (!check_markdown_size(markdown)) {
    MarkdownBlock block;
    block.runs.push_back({std::string(markdown)});
    return {std::move(block)};
  }
  return promote_labels(walk_markdown(markdown));
}

std::string render_blocks_plain(const std::vector<MarkdownBlock>& blocks) {
  std::string out;
  out.reserve(rendering_size(blocks, 8, 0));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const MarkdownBlock& block = blocks[i];
    if (i > 0) {
      out.push_back('\n');
      const MarkdownBlock& prev = blocks[i - 1];
      // A second newline makes a blank line before a heading, or after a block other than a
      // heading that has space after it. Text right below a heading gets a single newline.
      if (block.is_heading || (!prev.is_heading && prev.space_after != 0)) out.push_back('\n');
    }
    const std::size_t levels = block.indent / twips_per_level;
    // A marker stands one level to the left of its text. At an indent of 720 a marked block gets 2
    // spaces before the marker, and an unmarked one gets 4.
    const std::size_t spaces = block.marker ? (levels > 0 ? levels - 1 : 0) : levels;
    for (std::size_t k = 0; k < spaces; ++k) out.append("  ");
    if (block.marker) out.append(*block.marker).push_back(' ');
    for (const MarkdownRun& run : block.runs) out.append(run.text);
  }
  return out;
}

std::string rtf_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto d = unicode::decode(text, i);
    i += d.len;
    switch (d.cp) {
      case U'\\':
        out.append("\\\\");
        break;
      case U'{':
        out.append("\\{");
        break;
      case U'}':
        out.append("\\}");
        break;
      case U'\t':
        // The space ends the control word and is swallowed by the reader, so it does not show up
        // in the text.
        out.append("\\tab ");
        break;
      case U'\n':
        out.append("\\line ");
        break;
      case U'\r':
        break;
      default:
        if (d.cp < 0x80) {
          out.push_back(static_cast<char>(d.cp));
        } else if (d.cp < 0x10000) {
          out.append("\\u")
              .append(std::to_string(static_cast<std::int16_t>(static_cast<std::uint16_t>(d.cp))))
              .push_back('?');
        } else {
          // Above the 16-bit range a character is written as a surrogate pair. U+1F600 leaves
          // 0xF600, which splits into 0xD83D and 0xDE00, written as -10179 and -8704.
          const std::uint32_t v = static_cast<std::uint32_t>(d.cp) - 0x10000;
          const auto high = static_cast<std::uint16_t>(0xD800 + (v >> 10));
          const auto low = static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF));
          out.append("\\u").append(std::to_string(static_cast<std::int16_t>(high))).push_back('?');
          out.append("\\u").append(std::to_string(static_cast<std::int16_t>(low))).push_back('?');
        }
        break;
    }
  }
  return out;
}

std::string render_blocks_rtf(const std::vector<MarkdownBlock>& blocks) {
  std::string out;
  out.reserve(rendering_size(blocks, 100, 30));
  out += "{\\rtf1\\ansi\\ansicpg1252\\uc1\\deff0{\\fonttbl{\\f0\\fnil Helvetica;}{\\f1\\fmodern Courier;}}";
  auto sink = std::back_inserter(out);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const MarkdownBlock& b = blocks[i];
    // The block's fields go in unconverted, as \fs counts half-points and the spacing and indents
    // count twips. \pard\plain clears what the previous block set. With a marker, the first line
    // hangs 360 twips to the left and the tab stop at the indent brings the text after it back in
    // line.
    fmt::format_to(sink, "\\pard\\plain\\f{}\\fs{}\\ql\\sb{}\\sa{}\\sl240\\slmult1\\li{}\\ri0\\fi{}\\tx{} ",
                   b.monospace ? 1 : 0, b.font_size, i == 0 ? 0 : b.space_before, b.space_after, b.indent,
                   b.marker ? -360 : 0, b.indent);
    if (b.marker) out.append(rtf_escape(*b.marker)).append("\\tab ");
    for (const MarkdownRun& r : b.runs) {
      // The doubled braces print as single ones and put the run in a group of its own, so its
      // styles end with it.
      fmt::format_to(sink, "{{\\b{}\\i{}\\strike{}\\f{} {}}}", b.is_heading || r.bold ? 1 : 0, r.italic ? 1 : 0,
                     r.strikethrough ? 1 : 0, b.monospace || r.code ? 1 : 0, rtf_escape(r.text));
    }
    if (i + 1 < blocks.size()) out.append("\\par ");
  }
  out.push_back('}');
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is enough for UTF-8: the bytes of a multi-byte character are 0x80 or above
  // and cannot match these cases.
  for (const char c : text) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&quot;");
        break;
      default:
        out.push_back(c);
        break;
    }
  }
  return out;
}

std::string render_blocks_html(const std::vector<MarkdownBlock>& blocks) {
  std::string out;
  out.reserve(rendering_size(blocks, 300, 16));
  out += "<div>";
  auto sink = std::back_inserter(out);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const MarkdownBlock& b = blocks[i];
    const std::string tag = b.is_heading ? fmt::format("h{}", std::clamp<int>(b.heading_level, 1, 6)) : "p";
    // CSS gets points, so twips are divided by 20: a space of 240 becomes 12pt. The marker's
    // negative indent of 18pt matches the width of its span below, so the text starts at the
    // block's margin.
    fmt::format_to(sink,
                   "<{} style=\"margin:0;padding:{}pt 0 {}pt 0;font-family:{};font-size:{}pt;line-height:normal;"
                   "white-space:pre-wrap;margin-left:{}pt;text-indent:{}pt;font-weight:{};font-style:normal;"
                   "text-align:left\">",
                   tag, i == 0 ? 0 : b.space_before / 20, b.space_after / 20,
                   b.monospace ? "Courier,monospace" : "Helvetica,Arial,sans-serif",
                   points_from_half_points(b.font_size), b.indent / 20, b.marker ? -18 : 0,
                   b.is_heading ? "bold" : "normal");
    if (b.marker) {
      fmt::format_to(sink, "<span style=\"display:inline-block;width:{}pt;text-indent:0\">{} </span>", 18,
                     html_escape(*b.marker));
    }
    for (const MarkdownRun& r : b.runs) {
      const bool strong = b.is_heading || r.bold;
      if (strong) out.append("<strong>");
      if (r.italic) out.append("<em>");
      if (r.strikethrough) out.append("<s>");
      if (r.code) out.append("<code style=\"font-family:Courier,monospace;font-size:inherit\">");
      // Escaping comes before the newlines are replaced; the other way round, the line break tags
      // would be escaped too.
      for (const char c : html_escape(r.text)) {
        if (c == '\n')
          out.append("<br />");
        else
          out.push_back(c);
      }
      if (r.code) out.append("</code>");
      if (r.strikethrough) out.append("</s>");
      if (r.italic) out.append("</em>");
      if (strong) out.append("</strong>");
    }
    fmt::format_to(sink, "</{}>", tag);
  }
  out.append("</div>");
  return out;
}

std::string markdown_to_plain_text(std::string_view markdown) {
  // The blocks are a temporary that dies at the end of this statement, before the memory is given
  // back.
  std::string plain = render_blocks_plain(parse_markdown_blocks(markdown));
  give_back_memory(markdown.size());
  return plain;
}

Result<RichClipboardText> markdown_to_rich_text(std::string_view markdown) {
  QH_TRY_STATUS(check_markdown_size(markdown));
  RichClipboardText rich;
  {
    // The inner scope destroys the blocks before the memory is given back. One list feeds the
    // three formats, so they share the same structure.
    const std::vector<MarkdownBlock> blocks = parse_markdown_blocks(markdown);
    rich = RichClipboardText{render_blocks_rtf(blocks), render_blocks_html(blocks), render_blocks_plain(blocks)};
  }
  give_back_memory(markdown.size());
  return rich;
}

}  // namespace qh::markdown_clipboard
