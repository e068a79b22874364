#pragma once
// A scripted desktop: processes, top-level windows in stacking order, element trees with values,
// the focused element and the foreground window. Its keyboard sink makes the simulated keyboard act
// on it: Control+V pastes the simulated clipboard's text into the focused element (replacing the
// value after Control+A), typed and pasted text replace the selection of an element with a text
// interface and otherwise go to the end of the value, Return adds a line feed. Every branch of the insertion and EMR
// code can be reached by scripting: targets that vanish, processes restarted under the same id, windows that refuse the
// foreground, elements that refuse focus, an unavailable input desktop.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility.hpp"
#include "platform/sim/sim_desktop_input.hpp"

namespace qh::platform::sim {

using ElementId = int;

struct SimElementSpec {
  ControlKind kind = ControlKind::Edit;
  std::optional<std::string> name;
  std::optional<std::string> help_text;
  std::optional<std::string> automation_id;
  std::optional<ElementId> labeled_by;
  bool focusable = true;
  bool password = false;
  bool enabled = true;
  bool has_value = true;
  std::string value;
  bool read_only = false;
  bool value_readable = true;
  // Reports the window as its own native window.
  bool native_window = false;
  bool refuses_focus = false;
  bool refuses_set_value = false;
  // A focus call that answers success while the application puts the focus on this element instead.
  std::optional<ElementId> focus_lands_on;
  // The text interface over `value`: the selection as character offsets [start, end); without
  // one the caret is at the end of the value.
  bool has_text = false;
  std::optional<std::pair<std::size_t, std::size_t>> selection;
  // A single-line entry that selects its whole text when it is given the focus programmatically
  // (as GTK entries do on an accessibility focus request).
  bool selects_all_on_focus = false;
  // Requests to place the caret or select fail.
  bool refuses_selection = false;
  // Reading these properties fails.
  bool properties_unreadable = false;
};

struct SimWindowSpec {
  std::uint32_t pid = 0;
  std::string title;
  std::string class_name = "SimWindow";
  bool visible = true;
  bool minimized = false;
  bool tool = false;
  bool refuses_foreground = false;
};

class SimDesktop final : public AccessibleDesktop, public SimKeySink, public std::enable_shared_from_this<SimDesktop> {
 public:
  explicit SimDesktop(std::shared_ptr<SimClipboard> clipboard = nullptr);

  // ---- scripting ----
  void add_process(std::uint32_t pid, std::string image_path, std::uint64_t creation_time = 1,
                   std::uint32_t session_id = 1);
  // Same process id, new creation time (the old process ended and another took its id).
  void restart_process(std::uint32_t pid);
  void move_process_to_session(std::uint32_t pid, std::uint32_t session_id);
  void set_own_process_id(std::uint32_t pid);
  // A new top-level window on top of the stacking order, with its root element; answers its id.
  WindowId add_window(SimWindowSpec spec);
  ElementId root_element(WindowId window) const;
  ElementId add_element(ElementId parent, SimElementSpec spec);
  void close_window(WindowId window);
  void remove_element(ElementId element);
  // Gives the element the keyboard focus and makes its window the foreground window.
  void focus(ElementId element);
  // Changes the foreground window without touching the focused element of other windows.
  void set_foreground(WindowId window);
  void clear_focus();
  void set_minimized(WindowId window, bool minimized);
  void set_refuses_foreground(WindowId window, bool refuses);
  void set_title(WindowId window, std::string title);
  void set_value_of(ElementId element, std::string value);
  // The element's selection (or caret, as an empty range), by character offsets.
  std::optional<std::pair<std::size_t, std::size_t>> selection_of(ElementId element) const;
  void set_input_desktop_available(bool available);
  // While held, asking for the focused element waits (an application slow to answer a first look).
  void hold_focus_queries(bool held);
  // Makes the next `count` value reads of the element fail (then they succeed again).
  void fail_value_reads(ElementId element, int count);
  std::string value_of(ElementId element) const;
  std::optional<ElementId> focused() const;
  // Every element whose value a paste or typing changed, in order.
  std::vector<ElementId> pasted_into() const;

  // ---- AccessibleDesktop ----
  std::shared_ptr<UiElement> focused_element() override;
  std::shared_ptr<UiElement> element_from_window(WindowId window) override;
  WindowId foreground_window() override;
  bool is_window(WindowId window) override;
  WindowId root_window(WindowId window) override;
  std::uint32_t window_process(WindowId window) override;
  bool is_visible(WindowId window) override;
  bool is_minimized(WindowId window) override;
  bool is_tool_window(WindowId window) override;
  std::optional<std::string> window_class(WindowId window) override;
  std::string window_title(WindowId window) override;
  WindowId window_below(WindowId window) override;
  bool restore_window(WindowId window) override;
  bool bring_to_foreground(WindowId window, const std::function<bool()>& may_continue) override;
  bool input_desktop_available() override;
  std::uint32_t current_process_id() override;
  std::optional<ProcessIdentity> process_identity(std::uint32_t pid) override;
  std::optional<std::string> process_image_path(std::uint32_t pid) override;

  // ---- SimKeySink ----
  void on_keys(std::span<const KeyEvent> events) override;
  void on_text(std::string_view utf8) override;

  struct Node {
    SimElementSpec spec;
    WindowId window = 0;
    std::optional<ElementId> parent;
    std::vector<ElementId> children;
    bool alive = true;
    int failing_reads = 0;
  };
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qh::platform::sim
