/*
 * Simulates processes, windows and UI elements in memory, with focus, selection and pasting. All
 * of it sits in one State behind one mutex, shared by the desktop object and the elements it hands
 * out; an element is just an id that is looked up again when used. Key and text events end in one
 * insertion routine that edits the focused node. Closed windows and removed elements stay in the
 * maps marked dead, and the State lookups treat them as absent. The mutex is not recursive, so
 * code holding it uses those lookups and not the public methods.
 */
#include "platform/sim/sim_desktop.hpp"

#include <algorithm>

namespace qh::platform::sim {

// Private to this file: sim_shell.hpp has a `SimWindow` of its own (a shell window).
namespace {

// The creation time tells two runs under one pid apart: restart_process moves it and keeps the
// pid.
struct SimProcess {
  std::string image_path;
  std::uint64_t creation_time = 1;
  std::uint32_t session_id = 1;
};

// Closing clears alive and keeps the entry. The root is the node that add_window creates to stand
// for the window itself.
struct SimWindow {
  SimWindowSpec spec;
  ElementId root = 0;
  bool alive = true;
};

// The byte offset of character `chars` of a UTF-8 text (its size when it has fewer characters).
std::size_t byte_offset(std::string_view text, std::size_t chars) {
  std::size_t i = 0;
  for (; i < text.size() && chars > 0; --chars) {
    // Steps over one lead byte, then over its continuation bytes (10xxxxxx). For "aéb" and 2
    // characters, i goes 0, 1, 3, because é takes two bytes.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

// Counts the bytes that do not continue a character, which in valid UTF-8 is the number of code
// points: "aéb" has 4 bytes and gives 3.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Cuts out the characters from start up to but not including end. Positions past the text land on
// its size, and an end before start gives an empty string where the unsigned subtraction would
// wrap around.
std::string char_slice(std::string_view text, std::size_t start, std::size_t end) {
  const std::size_t b = byte_offset(text, start);
  const std::size_t e = byte_offset(text, end);
  return std::string(text.substr(b, e > b ? e - b : 0));
}

}  // namespace

// What the desktop and its elements share. The member functions take no lock, so the caller must
// hold the mutex. Ownership through shared_ptr lets an element outlive the SimDesktop that made
// it.
struct SimDesktop::State {
  mutable std::mutex mutex;
  std::shared_ptr<SimClipboard> clipboard;
  std::map<std::uint32_t, SimProcess> processes;
  std::map<WindowId, SimWindow> windows;
  std::vector<WindowId> z_order;  // front first
  std::map<ElementId, Node> nodes;
  // Both counters only go up, so ids are not reused, and 0 stays free to mean no window or no
  // element.
  WindowId next_window = 0x1000;
  ElementId next_element = 1;
  std::optional<ElementId> focused;
  WindowId foreground = 0;
  std::uint32_t own_pid = 1;
  bool input_desktop = true;
  bool focus_queries_held = false;
  std::condition_variable focus_queries_released;
  bool control_down = false;
  // Set by Ctrl+A and used up by the next insertion that goes through. Moving focus with focus()
  // or set_focus, or changing the foreground window, drops it.
  bool select_all = false;
  // One id per insertion that went through, in order, so an element filled twice is listed twice.
  // Typed text and Enter count as well as pastes.
  std::vector<ElementId> pasted;

  // Null when the node is unknown or removed, or when its window is closed. Checking the window
  // here means that closing one hides its elements without marking them one by one.
  const Node* node(ElementId id) const {
    auto it = nodes.find(id);
    if (it == nodes.end() || !it->second.alive) return nullptr;
    auto w = windows.find(it->second.window);
    if (w == windows.end() || !w->second.alive) return nullptr;
    return &it->second;
  }
  // Reuses the const lookup; casting the result is valid because this overload runs on a non-const
  // State.
  Node* node(ElementId id) { return const_cast<Node*>(std::as_const(*this).node(id)); }
  const SimWindow* window(WindowId id) const {
    auto it = windows.find(id);
    return it == windows.end() || !it->second.alive ? nullptr : &it->second;
  }
  SimWindow* window(WindowId id) { return const_cast<SimWindow*>(std::as_const(*this).window(id)); }
  void raise(WindowId id) {
    // Erasing first keeps a window from standing in the order twice, which would mislead
    // window_below.
    std::erase(z_order, id);
    z_order.insert(z_order.begin(), id);
  }
  // Inserts text at the focused element as a paste or typing would.
  void insert_into_focused(std::string_view text) {
    if (!focused) return;
    Node* n = node(*focused);
    // Input is dropped without an error unless the focused node is a live, enabled, writable value
    // field in the foreground window.
    if (!n || !n->spec.has_value || n->spec.read_only || !n->spec.enabled || n->window != foreground) return;
    // A pending Ctrl+A replaces the whole value. The selection has to collapse to the start with
    // it, so that the branch below inserts into the emptied text.
    if (select_all) {
      n->spec.value.clear();
      select_all = false;
      if (n->spec.selection) n->spec.selection = std::pair<std::size_t, std::size_t>{0, 0};
    }
    if (n->spec.has_text && n->spec.selection) {
      // The text replaces the selection and the caret follows it.
      const std::size_t count = char_count(n->spec.value);
      // Clamped because the text can be replaced without moving the selection. With "héllo",
      // selection {1, 3} and text "ab", bytes 1 up to 4 are replaced, which gives "hablo" with the
      // caret at 3.
      const std::size_t start = std::min(n->spec.selection->first, count);
      const std::size_t end = std::clamp(n->spec.selection->second, start, count);
      const std::size_t b = byte_offset(n->spec.value, start);
      n->spec.value.replace(b, byte_offset(n->spec.value, end) - b, text);
      const std::size_t caret = start + char_count(text);
      n->spec.selection = std::pair{caret, caret};
    } else {
      // With no selection recorded the caret counts as standing at the end, the same default that
      // text_around_caret and selection_range use.
      n->spec.value.append(text);
      if (n->spec.has_text) {
        const std::size_t caret = char_count(n->spec.value);
        n->spec.selection = std::pair{caret, caret};
      }
    }
    pasted.push_back(*focused);
  }
};

namespace {

// A handle made of the shared state and an id, with no copy of the node. A handle kept after its
// element is gone therefore gives empty answers and refusals, not stale data.
class SimElement final : public UiElement {
 public:
  SimElement(std::shared_ptr<SimDesktop::State> state, ElementId id) : state_(std::move(state)), id_(id) {}

  // Runs f on the live node under the lock, or returns an empty value when the node is gone or its
  // properties are unreadable. f must not call anything that takes the mutex again, and its return
  // type needs an empty state, hence the optionals in the callbacks.
  template <class F>
  auto with(F&& f) const -> decltype(f(std::declval<const SimDesktop::Node&>())) {
    std::lock_guard lock(state_->mutex);
    const auto* n = state_->node(id_);
    if (!n || n->spec.properties_unreadable) return {};
    return f(*n);
  }

  std::optional<RuntimeId> runtime_id() const override {
    return with([&](const auto&) { return std::optional<RuntimeId>(RuntimeId{42, id_}); });
  }
  std::optional<std::uint32_t> process_id() const override {
    return with([&](const auto& n) -> std::optional<std::uint32_t> {
      const auto* w = state_->window(n.window);
      return w ? std::optional<std::uint32_t>(w->spec.pid) : std::nullopt;
    });
  }
  std::optional<WindowId> native_window() const override {
    return with([](const auto& n) { return n.spec.native_window ? std::optional<WindowId>(n.window) : std::nullopt; });
  }
  // Does not use with(), whose empty result would be a zero-valued ControlKind and not necessarily
  // Other.
  ControlKind control_kind() const override {
    std::lock_guard lock(state_->mutex);
    const auto* n = state_->node(id_);
    return n && !n->spec.properties_unreadable ? n->spec.kind : ControlKind::Other;
  }
  std::optional<bool> is_keyboard_focusable() const override {
    return with([](const auto& n) { return std::optional<bool>(n.spec.focusable); });
  }
  std::optional<bool> is_password() const override {
    return with([](const auto& n) { return std::optional<bool>(n.spec.password); });
  }
  std::optional<bool> is_enabled() const override {
    return with([](const auto& n) { return std::optional<bool>(n.spec.enabled); });
  }
  std::optional<std::string> name() const override {
    return with([](const auto& n) { return n.spec.name; });
  }
  std::optional<std::string> help_text() const override {
    return with([](const auto& n) { return n.spec.help_text; });
  }
  std::optional<std::string> automation_id() const override {
    return with([](const auto& n) { return n.spec.automation_id; });
  }
  std::shared_ptr<UiElement> labeled_by() const override {
    // Only the label's id is copied out under the lock. Whether that element is still alive shows
    // when the returned handle is used.
    std::optional<ElementId> label = with([](const auto& n) { return n.spec.labeled_by; });
    if (!label) return nullptr;
    return std::make_shared<SimElement>(state_, *label);
  }
  bool has_value() const override {
    return with([](const auto& n) { return std::optional<bool>(n.spec.has_value); }).value_or(false);
  }
  std::optional<std::string> value() const override {
    std::lock_guard lock(state_->mutex);
    auto* n = state_->node(id_);
    if (!n || !n->spec.has_value || !n->spec.value_readable) return std::nullopt;
    // Counts down the failures set by fail_value_reads: with 2, two reads give nothing and the
    // third returns the text.
    if (n->failing_reads > 0) {
      --n->failing_reads;
      return std::nullopt;
    }
    return n->spec.value;
  }
  std::optional<bool> value_read_only() const override {
    return with([](const auto& n) { return n.spec.has_value ? std::optional<bool>(n.spec.read_only) : std::nullopt; });
  }
  Status set_value(const std::string& text) override {
    std::lock_guard lock(state_->mutex);
    auto* n = state_->node(id_);
    if (!n || !n->spec.has_value || n->spec.read_only || n->spec.refuses_set_value) {
      return Err("The element refused the value");
    }
    // The selection keeps its old numbers; later reads and insertions clamp it to the new length.
    n->spec.value = text;
    return {};
  }
  std::optional<TextAroundCaret> text_around_caret(std::size_t max_selected, std::size_t max_before) const override {
    std::lock_guard lock(state_->mutex);
    const auto* n = state_->node(id_);
    if (!n || !n->spec.has_text || !n->spec.value_readable) return std::nullopt;
    const std::string& v = n->spec.value;
    const std::size_t count = char_count(v);
    auto [start, end] = n->spec.selection.value_or(std::pair{count, count});
    start = std::min(start, count);
    end = std::clamp(end, start, count);
    TextAroundCaret out;
    // The limits count characters, not bytes: the first max_selected of the selection and the last
    // max_before ahead of it. Selection {6, 9} with limits 2 and 4 gives characters 6 to 8 and 2
    // to 6, ends excluded.
    out.selected = char_slice(v, start, std::min(end, start + max_selected));
    out.before = char_slice(v, start > max_before ? start - max_before : 0, start);
    return out;
  }
  std::optional<TextRange> selection_range() const override {
    std::lock_guard lock(state_->mutex);
    const auto* n = state_->node(id_);
    if (!n || !n->spec.has_text || !n->spec.value_readable) return std::nullopt;
    const std::size_t count = char_count(n->spec.value);
    auto [start, end] = n->spec.selection.value_or(std::pair{count, count});
    // A selection left from a longer text is pulled in: {5, 8} on 3 characters reads as {3, 3}.
    start = std::min(start, count);
    return TextRange{start, std::clamp(end, start, count)};
  }
  Status set_selection_range(TextRange range) override {
    std::lock_guard lock(state_->mutex);
    auto* n = state_->node(id_);
    if (!n || !n->spec.has_text || n->spec.refuses_selection) return Err("The element refused the caret");
    const std::size_t count = char_count(n->spec.value);
    // An out-of-range or reversed request is adjusted, not refused: {4, 2} on 10 characters
    // becomes a caret at 4.
    const std::size_t start = std::min(range.start, count);
    n->spec.selection = std::pair{start, std::clamp(range.end, start, count)};
    return {};
  }
  Status set_focus() override {
    std::lock_guard lock(state_->mutex);
    auto* n = state_->node(id_);
    if (!n || n->spec.refuses_focus || !n->spec.focusable || !n->spec.enabled) return Err("The element refused focus");
    // Focus can be scripted to land on another element, so success here does not prove that this
    // one has it; has_keyboard_focus does. The foreground window is left alone.
    const ElementId lands_on = n->spec.focus_lands_on.value_or(id_);
    state_->focused = lands_on;
    state_->select_all = false;
    // Sets the node's own selection and not the select_all flag, so selection_range reports it and
    // set_selection_range can still move it.
    if (auto* target = state_->node(lands_on); target && target->spec.selects_all_on_focus) {
      target->spec.selection = std::pair<std::size_t, std::size_t>{0, char_count(target->spec.value)};
    }
    return {};
  }
  std::optional<bool> has_keyboard_focus() const override {
    // Focus inside a background window does not count, in line with insert_into_focused, which
    // drops input there.
    return with(
        [&](const auto& n) { return std::optional<bool>(state_->focused == id_ && n.window == state_->foreground); });
  }
  std::vector<std::shared_ptr<UiElement>> children(std::size_t limit) const override {
    std::vector<std::shared_ptr<UiElement>> out;
    std::lock_guard lock(state_->mutex);
    const auto* n = state_->node(id_);
    if (!n) return out;
    for (ElementId c : n->children) {
      if (out.size() >= limit) break;
      // Dead children are skipped and do not use up the limit. Building a handle takes no lock, so
      // it can be done while the mutex is held.
      if (state_->node(c)) out.push_back(std::make_shared<SimElement>(state_, c));
    }
    return out;
  }
  bool same_as(const UiElement& other) const override {
    const auto* o = dynamic_cast<const SimElement*>(&other);
    // Element ids start at 1 in each desktop, so equal ids mean the same element only within the
    // same state.
    return o && o->id_ == id_ && o->state_ == state_;
  }

 private:
  std::shared_ptr<SimDesktop::State> state_;
  ElementId id_;
};

}  // namespace

SimDesktop::SimDesktop(std::shared_ptr<SimClipboard> clipboard) : state_(std::make_shared<State>()) {
  state_->clipboard = std::move(clipboard);
}

void SimDesktop::add_process(std::uint32_t pid, std::string image_path, std::uint64_t creation_time,
                             std::uint32_t session_id) {
  std::lock_guard lock(state_->mutex);
  state_->processes[pid] = SimProcess{std::move(image_path), creation_time, session_id};
}

void SimDesktop::restart_process(std::uint32_t pid) {
  std::lock_guard lock(state_->mutex);
  // With the pid unchanged, the new creation time is what makes process_identity differ: 1 becomes
  // 1001. An unknown pid gets a default entry first.
  state_->processes[pid].creation_time += 1000;
}

void SimDesktop::move_process_to_session(std::uint32_t pid, std::uint32_t session_id) {
  std::lock_guard lock(state_->mutex);
  state_->processes[pid].session_id = session_id;
}

void SimDesktop::set_own_process_id(std::uint32_t pid) {
  std::lock_guard lock(state_->mutex);
  state_->own_pid = pid;
}

WindowId SimDesktop::add_window(SimWindowSpec spec) {
  std::lock_guard lock(state_->mutex);
  const WindowId id = state_->next_window++;
  const ElementId root = state_->next_element++;
  Node root_node;
  root_node.spec.kind = ControlKind::Other;
  root_node.spec.has_value = false;
  root_node.spec.focusable = false;
  // Copied here because spec is moved into the window record further down.
  root_node.spec.name = spec.title;
  root_node.spec.native_window = true;
  root_node.window = id;
  state_->nodes[root] = std::move(root_node);
  state_->windows[id] = SimWindow{std::move(spec), root, true};
  // The new window goes to the front of the z-order but does not become the foreground window or
  // take focus.
  state_->z_order.insert(state_->z_order.begin(), id);
  return id;
}

ElementId SimDesktop::root_element(WindowId window) const {
  std::lock_guard lock(state_->mutex);
  const auto* w = state_->window(window);
  return w ? w->root : 0;
}

ElementId SimDesktop::add_element(ElementId parent, SimElementSpec spec) {
  std::lock_guard lock(state_->mutex);
  const ElementId id = state_->next_element++;
  // Throws std::out_of_range for an id that was never handed out. The child takes over its
  // parent's window, and so disappears from lookups when that window closes.
  auto& p = state_->nodes.at(parent);
  p.children.push_back(id);
  Node n;
  n.spec = std::move(spec);
  n.window = p.window;
  n.parent = parent;
  state_->nodes[id] = std::move(n);
  return id;
}

void SimDesktop::close_window(WindowId window) {
  std::lock_guard lock(state_->mutex);
  if (auto* w = state_->window(window)) w->alive = false;
  // Has to come before the next line, so that the front entry is the window that inherits the
  // foreground and not the one being closed. Focus may still name an element in here;
  // focused_element filters it out.
  std::erase(state_->z_order, window);
  if (state_->foreground == window) state_->foreground = state_->z_order.empty() ? 0 : state_->z_order.front();
}

void SimDesktop::remove_element(ElementId element) {
  std::lock_guard lock(state_->mutex);
  if (auto it = state_->nodes.find(element); it != state_->nodes.end()) it->second.alive = false;
  if (state_->focused == element) state_->focused.reset();
}

// Moves focus and foreground together and raises the window, whereas SimElement::set_focus changes
// focus alone. A dead element leaves everything as it was.
void SimDesktop::focus(ElementId element) {
  std::lock_guard lock(state_->mutex);
  const auto* n = state_->node(element);
  if (!n) return;
  state_->focused = element;
  state_->foreground = n->window;
  state_->select_all = false;
  state_->raise(n->window);
}

void SimDesktop::set_foreground(WindowId window) {
  std::lock_guard lock(state_->mutex);
  state_->foreground = window;
  state_->select_all = false;
  if (state_->focused) {
    const auto* n = state_->node(*state_->focused);
    // Focus survives only if it already lies in the new foreground window. Passing 0 for no
    // foreground therefore clears it, since window ids start at 0x1000.
    if (!n || n->window != window) state_->focused.reset();
  }
  if (window) state_->raise(window);
}

void SimDesktop::clear_focus() {
  std::lock_guard lock(state_->mutex);
  state_->focused.reset();
}

void SimDesktop::set_minimized(WindowId window, bool minimized) {
  std::lock_guard lock(state_->mutex);
  if (auto* w = state_->window(window)) w->spec.minimized = minimized;
}

void SimDesktop::set_refuses_foreground(WindowId window, bool refuses) {
  std::lock_guard lock(state_->mutex);
  if (auto* w = state_->window(window)) w->spec.refuses_foreground = refuses;
}

void SimDesktop::set_title(WindowId window, std::string title) {
  std::lock_guard lock(state_->mutex);
  if (auto* w = state_->window(window)) w->spec.title = std::move(title);
}

void SimDesktop::set_value_of(ElementId element, std::string value) {
  std::lock_guard lock(state_->mutex);
  // Bypasses the read-only and refusal settings that SimElement::set_value obeys, and reaches
  // removed elements too. An unknown id throws.
  state_->nodes.at(element).spec.value = std::move(value);
}

void SimDesktop::set_input_desktop_available(bool available) {
  std::lock_guard lock(state_->mutex);
  state_->input_desktop = available;
}

void SimDesktop::fail_value_reads(ElementId element, int count) {
  std::lock_guard lock(state_->mutex);
  state_->nodes.at(element).failing_reads = count;
}

std::string SimDesktop::value_of(ElementId element) const {
  std::lock_guard lock(state_->mutex);
  return state_->nodes.at(element).spec.value;
}

std::optional<std::pair<std::size_t, std::size_t>> SimDesktop::selection_of(ElementId element) const {
  std::lock_guard lock(state_->mutex);
  const auto& spec = state_->nodes.at(element).spec;
  return spec.selection;
}

std::optional<ElementId> SimDesktop::focused() const {
  std::lock_guard lock(state_->mutex);
  return state_->focused;
}

std::vector<ElementId> SimDesktop::pasted_into() const {
  std::lock_guard lock(state_->mutex);
  return state_->pasted;
}

void SimDesktop::hold_focus_queries(bool held) {
  {
    std::lock_guard lock(state_->mutex);
    state_->focus_queries_held = held;
  }
  // Notified after the lock is released, so that woken queries do not run straight into a held
  // mutex.
  state_->focus_queries_released.notify_all();
}

std::shared_ptr<UiElement> SimDesktop::focused_element() {
  std::unique_lock lock(state_->mutex);
  // The wait gives up the mutex, so a test can go on changing the desktop while a query hangs. The
  // answer reflects the focus at release, not at the time of the call.
  state_->focus_queries_released.wait(lock, [&] { return !state_->focus_queries_held; });
  if (!state_->focused || !state_->node(*state_->focused)) return nullptr;
  return std::make_shared<SimElement>(state_, *state_->focused);
}

std::shared_ptr<UiElement> SimDesktop::element_from_window(WindowId window) {
  std::lock_guard lock(state_->mutex);
  const auto* w = state_->window(window);
  if (!w) return nullptr;
  return std::make_shared<SimElement>(state_, w->root);
}

WindowId SimDesktop::foreground_window() {
  std::lock_guard lock(state_->mutex);
  return state_->window(state_->foreground) ? state_->foreground : 0;
}

bool SimDesktop::is_window(WindowId window) {
  std::lock_guard lock(state_->mutex);
  return state_->window(window) != nullptr;
}

WindowId SimDesktop::root_window(WindowId window) {
  std::lock_guard lock(state_->mutex);
  // Windows have no parents here, so a live window is its own root.
  return state_->window(window) ? window : 0;
}

std::uint32_t SimDesktop::window_process(WindowId window) {
  std::lock_guard lock(state_->mutex);
  const auto* w = state_->window(window);
  return w ? w->spec.pid : 0;
}

bool SimDesktop::is_visible(WindowId window) {
  std::lock_guard lock(state_->mutex);
  const auto* w = state_->window(window);
  return w && w->spec.visible;
}

bool SimDesktop::is_minimized(WindowId window) {
  std::lock_guard lock(state_->mutex);
  const auto* w = state_->window(window);
  return w && w->spec.minimized;
}

bool SimDesktop::is_tool_window(WindowId window) {
  std::lock_guard lock(state_->mutex);
  const auto* w = state_->window(window);
  return w && w->spec.tool;
}

std::optional<std::string> SimDesktop::window_class(WindowId window) {
  std::lock_guard lock(state_->mutex);
  const auto* w = state_->window(window);
  if (!w || w->spec.class_name.empty()) return std::nullopt;
  return w->spec.class_name;
}

std::string SimDesktop::window_title(WindowId window) {
  std::lock_guard lock(state_->mutex);
  const auto* w = state_->window(window);
  return w ? w->spec.title : std::string();
}

WindowId SimDesktop::window_below(WindowId window) {
  std::lock_guard lock(state_->mutex);
  auto it = std::find(state_->z_order.begin(), state_->z_order.end(), window);
  // Gives 0 both for the backmost window and for one that is not in the order.
  if (it == state_->z_order.end() || ++it == state_->z_order.end()) return 0;
  return *it;
}

bool SimDesktop::restore_window(WindowId window) {
  std::lock_guard lock(state_->mutex);
  auto* w = state_->window(window);
  if (!w) return false;
  w->spec.minimized = false;
  return true;
}

bool SimDesktop::bring_to_foreground(WindowId window, const std::function<bool()>& may_continue) {
  // Asked before the mutex is taken, so the callback can query this desktop without deadlocking.
  if (!may_continue()) return false;
  std::lock_guard lock(state_->mutex);
  auto* w = state_->window(window);
  // A minimized window is refused until restore_window has been called on it.
  if (!w || w->spec.refuses_foreground || w->spec.minimized) return false;
  // A window already in front keeps its focus and a pending Ctrl+A. Otherwise focus left in
  // another window is dropped, as in set_foreground.
  if (state_->foreground != window) {
    state_->foreground = window;
    state_->select_all = false;
    if (state_->focused) {
      const auto* n = state_->node(*state_->focused);
      if (!n || n->window != window) state_->focused.reset();
    }
  }
  state_->raise(window);
  return state_->foreground == window;
}

bool SimDesktop::input_desktop_available() {
  std::lock_guard lock(state_->mutex);
  return state_->input_desktop;
}

std::uint32_t SimDesktop::current_process_id() {
  std::lock_guard lock(state_->mutex);
  return state_->own_pid;
}

std::optional<ProcessIdentity> SimDesktop::process_identity(std::uint32_t pid) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->processes.find(pid);
  if (it == state_->processes.end()) return std::nullopt;
  return ProcessIdentity{it->second.creation_time, it->second.session_id};
}

std::optional<std::string> SimDesktop::process_image_path(std::uint32_t pid) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->processes.find(pid);
  if (it == state_->processes.end() || it->second.image_path.empty()) return std::nullopt;
  return it->second.image_path;
}

// The Ctrl state is kept in control_down between calls, so a chord may be split over several
// batches. Ctrl down then V down pastes once; the V release does nothing.
void SimDesktop::on_keys(std::span<const KeyEvent> events) {
  std::shared_ptr<SimClipboard> clipboard;
  std::vector<std::string> inserts;
  {
    std::lock_guard lock(state_->mutex);
    clipboard = state_->clipboard;
  }
  for (const auto& e : events) {
    std::optional<std::string> paste_text;
    if (e.key == Key::V && e.down) {
      bool ctrl;
      {
        std::lock_guard lock(state_->mutex);
        ctrl = state_->control_down;
      }
      if (ctrl && clipboard) {
        // Read while the state mutex is free, so other desktop calls are not held up by the
        // clipboard. A failed read or a clipboard without text pastes nothing.
        auto text = clipboard->read(ClipboardFormat::Text);
        if (text && *text) paste_text = **text;
      }
    }
    std::lock_guard lock(state_->mutex);
    if (e.key == Key::Control) state_->control_down = e.down;
    // Only marks the value as selected; the text is cleared when the next insertion arrives. Ctrl
    // must have gone down in an earlier event.
    if (e.key == Key::A && e.down && state_->control_down) state_->select_all = true;
    if (e.key == Key::Enter && e.down) state_->insert_into_focused("\n");
    if (paste_text) state_->insert_into_focused(*paste_text);
  }
}

void SimDesktop::on_text(std::string_view utf8) {
  std::lock_guard lock(state_->mutex);
  // Typed text passes the same checks as a paste and replaces the selection in the same way,
  // whatever the Ctrl state.
  state_->insert_into_focused(utf8);
}

}  // namespace qh::platform::sim
