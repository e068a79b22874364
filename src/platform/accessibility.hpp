#pragma once
// The desktop as the insertion and EMR code sees it: the element that has the keyboard focus, the
// tree of elements of a window, their properties and values, top-level windows with their stacking
// order, titles and owning processes, and the identity of those processes.
//
// Every call may fail; a failure is an empty optional (or false), never an exception, and the
// callers map it to their own failure values. Backends: sim (a scripted desktop for tests and the
// headless mode) and linux (AT-SPI over the session bus for elements, X11 for windows, /proc for
// processes). Not thread-safe by contract: each worker thread that uses a desktop is its only user
// at a time, and backends that need it serialise internally.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace qh::platform {

// A top-level or child window; 0 is "no window".
using WindowId = std::uint64_t;

// The kinds of element the insertion and scan code tell apart.
enum class ControlKind { Other, Edit, Document, ComboBox, Text, ListItem, DataItem };

// Identifies one element for as long as it lives; two elements with equal ids are the same.
using RuntimeId = std::vector<std::int32_t>;

// What an editable text holds around its caret: the start of the (first) selection and the text
// just before it. An element without a selection reports its caret as an empty selection.
struct TextAroundCaret {
  std::optional<std::string> selected;  // the selection's first characters; nothing when unreadable
  std::optional<std::string> before;    // the characters ending at the selection's start; nothing when unreadable
};

// A stretch of an element's text by character offsets, [start, end); a caret is an empty range.
struct TextRange {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const TextRange&) const = default;
};

// The properties a scan of a window reads of every element, in one call.
struct ElementProperties {
  ControlKind kind = ControlKind::Other;  // Other when unreadable
  bool password = false;                  // false when unreadable
  bool enabled = true;                    // true when unreadable
  std::optional<std::string> name;
  bool has_value = false;
  std::optional<std::string> value;  // nothing without a value interface or when unreadable
  bool read_only = false;            // false without a value interface or when unreadable
};

class UiElement {
 public:
  virtual ~UiElement() = default;

  virtual std::optional<RuntimeId> runtime_id() const = 0;
  virtual std::optional<std::uint32_t> process_id() const = 0;
  // The element's own native window, when it reports one.
  virtual std::optional<WindowId> native_window() const = 0;
  virtual ControlKind control_kind() const = 0;
  virtual std::optional<bool> is_keyboard_focusable() const = 0;
  virtual std::optional<bool> is_password() const = 0;
  virtual std::optional<bool> is_enabled() const = 0;
  virtual std::optional<std::string> name() const = 0;
  virtual std::optional<std::string> help_text() const = 0;
  virtual std::optional<std::string> automation_id() const = 0;
  // The element that labels this one.
  virtual std::shared_ptr<UiElement> labeled_by() const = 0;

  // The value interface (an editable or read-only text value). False when the element has none.
  virtual bool has_value() const = 0;
  // The current value; nothing when there is no value interface or it cannot be read.
  virtual std::optional<std::string> value() const = 0;
  // Nothing when unreadable or when there is no value interface.
  virtual std::optional<bool> value_read_only() const = 0;
  virtual Status set_value(const std::string& text) = 0;

  // Reads at most `max_selected` characters of the selection and at most `max_before` characters
  // before it (characters are Unicode scalar values). Nothing when the element has no text
  // interface or neither a selection nor a caret can be read.
  virtual std::optional<TextAroundCaret> text_around_caret(std::size_t max_selected, std::size_t max_before) const = 0;

  // The (first) selection, or the caret as an empty range. Nothing when the element has no text
  // interface or neither can be read (the default).
  virtual std::optional<TextRange> selection_range() const;
  // Selects that range (an empty one places the caret there). Fails where the element has no
  // text interface or refuses (the default).
  virtual Status set_selection_range(TextRange range);

  // The scan's reads of this element; backends that can answer them together override it.
  virtual ElementProperties properties() const;

  virtual Status set_focus() = 0;
  // Whether the element holds the keyboard focus now (a fresh answer, not a cached one).
  virtual std::optional<bool> has_keyboard_focus() const = 0;
  // The element's children in the control view, at most `limit` of them, in order.
  virtual std::vector<std::shared_ptr<UiElement>> children(std::size_t limit) const = 0;
  // Whether both refer to the same element.
  virtual bool same_as(const UiElement& other) const = 0;
};

struct ProcessIdentity {
  std::uint64_t creation_time = 0;  // backend units; only compared for equality
  std::uint32_t session_id = 0;
};

class AccessibleDesktop {
 public:
  virtual ~AccessibleDesktop() = default;

  // ---- elements ----
  virtual std::shared_ptr<UiElement> focused_element() = 0;
  virtual std::shared_ptr<UiElement> element_from_window(WindowId window) = 0;

  // ---- windows ----
  virtual WindowId foreground_window() = 0;
  virtual bool is_window(WindowId window) = 0;
  // The top-level window that holds `window` (0 when unknown).
  virtual WindowId root_window(WindowId window) = 0;
  // The process that owns the window; 0 when unknown.
  virtual std::uint32_t window_process(WindowId window) = 0;
  virtual bool is_visible(WindowId window) = 0;
  virtual bool is_minimized(WindowId window) = 0;
  virtual bool is_tool_window(WindowId window) = 0;
  virtual std::optional<std::string> window_class(WindowId window) = 0;
  // The window's title text, untrimmed ("" when it has none).
  virtual std::string window_title(WindowId window) = 0;
  // The next window below in the stacking order (0 at the bottom).
  virtual WindowId window_below(WindowId window) = 0;
  virtual bool restore_window(WindowId window) = 0;
  // Brings the window to the foreground; `may_continue` is asked before each step that changes
  // anything. True only when the window is the foreground window afterwards.
  virtual bool bring_to_foreground(WindowId window, const std::function<bool()>& may_continue) = 0;
  // False while the user's input desktop cannot be reached (secure desktop, lock screen).
  virtual bool input_desktop_available() = 0;

  // ---- processes ----
  virtual std::uint32_t current_process_id() = 0;
  virtual std::optional<ProcessIdentity> process_identity(std::uint32_t pid) = 0;
  // Full path of the process's executable image.
  virtual std::optional<std::string> process_image_path(std::uint32_t pid) = 0;
};

}  // namespace qh::platform
