/*
 * Reads and drives the controls of other Linux applications through AT-SPI, and their windows
 * through Xlib. open() builds one Impl, which holds the X display and a private GMainContext; the
 * desktop and its elements share it, and its mutex guards the use of both libraries. Element
 * queries run under that lock, after adopt() has made sure that the application's connection is
 * read from the private context. Looking up an element starts from an X window, takes the process
 * id it names and searches the registered applications of that process. The process queries at the
 * end work from /proc and take no lock.
 */
#include "platform/linux/atspi_desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <atspi/atspi.h>
#include <gio/gio.h>
#include <unistd.h>
// Xlib names its return type `Status`, which is also this code base's result type.
#undef Status

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_set>
#include <vector>

namespace qh::platform::linux_desktop {

// State shared by the desktop and its elements. The helpers in here expect the mutex to be held
// and do not take it. It is not recursive, so code holding it must not call a method that locks
// for itself, such as AtspiElement::state().
struct AtspiDesktop::Impl {
  std::mutex mutex;
  Display* display = nullptr;
  GMainContext* context = nullptr;  // libatspi's own context: its signals are handled only here

  ~Impl() {
    // The display is null when XOpenDisplay() failed in open() and the half-built Impl is dropped.
    if (display) XCloseDisplay(display);
  }

  // Handles what the accessibility bus sent meanwhile (the cached states and names follow the
  // applications' change events, the application list their arrivals). Lock held.
  // Bounded: a source that stays ready (a connection whose queue refills as fast as it is read,
  // or two contexts waking each other) must not keep the caller here for ever; what is left is
  // handled on the next call.
  void pump() {
    // FALSE keeps an iteration from blocking: it returns false once nothing is ready, so a quiet
    // bus ends the loop after one call.
    for (int i = 0; i < kPumpLimit && g_main_context_iteration(context, FALSE); ++i) {
    }
  }
  static constexpr int kPumpLimit = 1000;

  // libatspi talks to each application over a direct connection of its own once the application
  // offers one, and it hands that connection to the process's default main context, where the
  // GTK main loop reads it: a reply read there never reaches the call that waits for it on this
  // backend's thread, which then sits until its time-out. Every application connection is moved
  // to this backend's own context before it is used. Lock held.
  //
  // The move replaces the connection's sources in the default context, so it must happen where
  // that context is not being dispatched meanwhile: a watch freed while the main loop's thread is
  // inside it aborts the process in libdbus. It runs here when this thread may own the default
  // context (it is the main loop's thread, or no loop runs), and otherwise on the main loop's
  // thread, which this thread waits for. The wait is bounded: that thread may itself be waiting
  // for this backend's lock, and the move it still makes later is as safe.
  void adopt(AtspiAccessible* acc) {
    // An AtspiAccessible starts with its AtspiObject part, so the cast reaches the application
    // record and its connection. Either can be null, and then there is nothing to move.
    const auto* object = reinterpret_cast<const AtspiObject*>(acc);
    DBusConnection* bus = object && object->app ? object->app->bus : nullptr;
    if (!bus || adopted.contains(bus)) return;
    // Recorded before the move is made, so a move that outlasts its wait is not queued a second
    // time by the next call.
    adopted.insert(bus);
    GMainContext* main_context = g_main_context_default();
    // Acquiring does not wait: false means that another thread owns the context right now, and the
    // move is handed to that thread instead.
    if (g_main_context_acquire(main_context)) {
      atspi_dbus_connection_setup_with_g_main(bus, context);
      g_main_context_release(main_context);
      return;
    }
    move_on_main_loop(bus, main_context);
  }

  // Shared by the waiting thread and the callback on the main loop, either of which may finish
  // last. `done` is read and written under the mutex in here, not under the backend's lock, which
  // the waiting thread keeps throughout.
  struct Move {
    DBusConnection* bus;
    GMainContext* to;
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
  };
  static constexpr auto kMoveWait = std::chrono::seconds(2);

  void move_on_main_loop(DBusConnection* bus, GMainContext* main_context) {
    auto move = std::make_shared<Move>();
    // The Move takes its own references to the connection and the context, so a callback that runs
    // after the wait has ended still finds both alive.
    move->bus = dbus_connection_ref(bus);
    move->to = g_main_context_ref(context);
    // A GLib callback receives a plain pointer, so a heap copy of the shared_ptr carries the
    // callback's share of the Move. The destroy function below deletes that copy and gives back
    // the two references.
    auto* held = new std::shared_ptr<Move>(move);
    g_main_context_invoke_full(
        main_context, G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          Move& m = **static_cast<std::shared_ptr<Move>*>(data);
          atspi_dbus_connection_setup_with_g_main(m.bus, m.to);
          std::lock_guard lock(m.mutex);
          m.done = true;
          m.done_changed.notify_all();
          return G_SOURCE_REMOVE;
        },
        held,
        [](gpointer data) {
          auto* m = static_cast<std::shared_ptr<Move>*>(data);
          dbus_connection_unref((*m)->bus);
          g_main_context_unref((*m)->to);
          delete m;
        });
    // Locked only after the call above: GLib may run the callback directly on this thread if the
    // context has become free meanwhile, and the callback takes the same mutex.
    std::unique_lock lock(move->mutex);
    // The predicate also covers a move that was done before the wait began, whose notification
    // nobody heard. After a time-out the caller simply goes on.
    move->done_changed.wait_for(lock, kMoveWait, [&] { return move->done; });
  }
  // Connections already moved or queued for it. The pointers serve for comparison only and are not
  // followed.
  std::unordered_set<DBusConnection*> adopted;

  // False creates an atom that does not exist yet, so the result can be compared with property
  // values without a special case for a missing name.
  Atom atom(const char* name) { return XInternAtom(display, name, False); }

  // A window property as 32-bit items (longs).
  std::vector<unsigned long> cardinals(Window w, const char* name, Atom type) {
    std::vector<unsigned long> out;
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so at most 64 items are read. A property that is absent or
    // of another type yields no items, and callers see an empty vector.
    if (XGetWindowProperty(display, w, atom(name), 0, 64, False, type, &actual, &format, &n, &after, &data) ==
            Success &&
        data) {
      if (format == 32) {
        // Xlib delivers format 32 data as C longs, which take 8 bytes each on 64-bit Linux, so the
        // buffer must not be read as 32-bit integers.
        auto* items = reinterpret_cast<unsigned long*>(data);
        out.assign(items, items + n);
      }
      XFree(data);
    }
    return out;
  }

  std::optional<std::string> text_property(Window w, const char* name, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<std::string> out;
    // The length is again in 32-bit units: 4096 of them cap the text at 16,384 bytes.
    if (XGetWindowProperty(display, w, atom(name), 0, 4096, False, type, &actual, &format, &n, &after, &data) ==
            Success &&
        data) {
      if (format == 8) out = std::string(reinterpret_cast<char*>(data), n);
      XFree(data);
    }
    return out;
  }

  // Asks the X server, since an id alone does not tell whether its window still lives. 0 is ruled
  // out first because it never names a window.
  bool exists(Window w) {
    if (w == 0) return false;
    XWindowAttributes attrs;
    return XGetWindowAttributes(display, w, &attrs) != 0;
  }

  // 0 means that the window does not name its process. The property is set by the client itself,
  // so frames and inner windows often lack it; toplevel() builds on that difference.
  std::uint32_t pid_of(Window w) {
    auto v = cardinals(w, "_NET_WM_PID", XA_CARDINAL);
    return v.empty() ? 0 : static_cast<std::uint32_t>(v[0]);
  }

  // Keeps the order of XQueryTree(), on which window_below() depends. A failed query looks the
  // same as a window without children.
  std::vector<Window> children(Window w) {
    Window root_ret = 0, parent = 0;
    Window* kids = nullptr;
    unsigned int n = 0;
    std::vector<Window> out;
    if (XQueryTree(display, w, &root_ret, &parent, &kids, &n) && kids) {
      out.assign(kids, kids + n);
      XFree(kids);
    }
    return out;
  }

  // Returns 0 for the root, which has no parent, and when the query fails; the loops that climb
  // the tree stop on it.
  Window parent_of(Window w) {
    Window root_ret = 0, parent = 0;
    Window* kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(display, w, &root_ret, &parent, &kids, &n)) return 0;
    // The child list comes with the same query and has to be freed although only the parent is
    // wanted.
    if (kids) XFree(kids);
    return parent;
  }

  // The application window that holds `w`: the child of the root (or, under a window manager's
  // frame, the client inside it that names its process).
  Window toplevel(Window w) {
    const Window root = DefaultRootWindow(display);
    if (!exists(w) || w == root) return 0;
    Window current = w;
    // The cap bounds the climb, as each level costs several round trips to the server.
    for (int i = 0; i < 64; ++i) {
      // For example, with root > frame without a process id > client with one > inner window
      // without one, a start at the inner window first climbs to the client. The second pass finds
      // the client's id, sees that the frame has none and returns the client.
      if (pid_of(current) != 0) {
        // The highest window on the way up that still names a process wins.
        Window parent = parent_of(current);
        if (parent == 0 || parent == root || pid_of(parent) == 0) return current;
      }
      Window parent = parent_of(current);
      // The parent query failed, for instance because the window was closed during the climb.
      if (parent == 0) return 0;
      if (parent == root) break;
      current = parent;
    }
    if (pid_of(current) != 0) return current;
    // A start at a window manager's frame ends up here: the frame names no process, but the client
    // directly inside it does. If no child names one, the frame itself is the answer.
    for (Window c : children(current)) {
      if (pid_of(c) != 0) return c;
    }
    return current;
  }

  Window active_window() {
    const Window root = DefaultRootWindow(display);
    // What the window manager announces comes first. An entry of 0, or one naming a window that is
    // gone, falls through to the X input focus.
    if (auto v = cardinals(root, "_NET_ACTIVE_WINDOW", XA_WINDOW); !v.empty() && v[0] != 0 && exists(v[0])) {
      return static_cast<Window>(v[0]);
    }
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    // None and PointerRoot are special values and not windows, so there is nothing to climb from.
    if (focus == None || focus == PointerRoot) return 0;
    // The focus may sit on a window deep inside the application, while callers compare top-level
    // windows.
    return toplevel(focus);
  }

  // A window manager that follows the EWMH convention sets this property on the root.
  // bring_to_foreground() chooses between asking the manager and acting itself by it.
  bool has_window_manager() {
    return !cardinals(DefaultRootWindow(display), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty();
  }
};

namespace {

// ---- elements ----

class Error {
 public:
  // GLib wants the error pointer to be null before a call, so one Error serves one call. That is
  // why methods with several calls declare several of them.
  GError** out() { return &error_; }
  bool failed() const { return error_ != nullptr; }
  ~Error() {
    if (error_) g_error_free(error_);
  }

 private:
  GError* error_ = nullptr;
};

// Takes over `s` and frees it on both paths; g_free() accepts null. An empty string is passed on
// as such, so the caller decides what it means: name() turns it into nothing, value() keeps it.
std::optional<std::string> take_string(gchar* s, const Error& e) {
  if (e.failed() || !s) {
    g_free(s);
    return std::nullopt;
  }
  std::string out(s);
  g_free(s);
  return out;
}

// `states` may be null. It matters only for the plain text role, where the multi-line state
// separates a document from a single-line edit; without states such an element counts as an edit.
ControlKind kind_of_role(AtspiRole role, AtspiStateSet* states) {
  switch (role) {
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_SPIN_BUTTON:
      return ControlKind::Edit;
    case ATSPI_ROLE_TEXT:
      return states && atspi_state_set_contains(states, ATSPI_STATE_MULTI_LINE) ? ControlKind::Document
                                                                                : ControlKind::Edit;
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_PARAGRAPH:
      return ControlKind::Document;
    case ATSPI_ROLE_COMBO_BOX:
      return ControlKind::ComboBox;
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION:
    case ATSPI_ROLE_HEADING:
      return ControlKind::Text;
    case ATSPI_ROLE_LIST_ITEM:
      return ControlKind::ListItem;
    case ATSPI_ROLE_TABLE_CELL:
      return ControlKind::DataItem;
    default:
      return ControlKind::Other;
  }
}

class AtspiElement final : public UiElement {
 public:
  AtspiElement(std::shared_ptr<AtspiDesktop::Impl> impl, AtspiAccessible* acc)
      : impl_(std::move(impl)), acc_(acc) {  // takes the reference; the lock is held
    // No guard is taken here because the code that makes elements already holds the mutex, and
    // locking it again would deadlock.
    impl_->adopt(acc_);
  }
  ~AtspiElement() override {
    // Since this locks, the last reference to an element must not be dropped while the mutex is
    // held. The guard ends with this body, before impl_ is released, so the mutex is unlocked even
    // if this element was the last user of the Impl.
    std::lock_guard lock(impl_->mutex);
    g_object_unref(acc_);
  }

  std::optional<RuntimeId> runtime_id() const override {
    std::lock_guard lock(impl_->mutex);
    impl_->adopt(acc_);
    const std::string key = identity();
    if (key.empty()) return std::nullopt;
    RuntimeId id;
    // Packs the identity four bytes to an integer, the first byte lowest: ":1.7" becomes
    // 0x372E313A. A shorter tail leaves the high bytes zero. Nothing is hashed, so two different
    // identities cannot share an id.
    for (std::size_t i = 0; i < key.size(); i += 4) {
      std::uint32_t v = 0;
      for (std::size_t j = 0; j < 4 && i + j < key.size(); ++j)
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(key[i + j])) << (8 * j);
      id.push_back(static_cast<std::int32_t>(v));
    }
    return id;
  }
  std::optional<std::uint32_t> process_id() const override {
    std::lock_guard lock(impl_->mutex);
    impl_->adopt(acc_);
    Error e;
    const guint pid = atspi_accessible_get_process_id(acc_, e.out());
    if (e.failed()) return std::nullopt;
    return pid;
  }
  std::optional<WindowId> native_window() const override { return std::nullopt; }
  ControlKind control_kind() const override {
    std::lock_guard lock(impl_->mutex);
    impl_->adopt(acc_);
    Error e;
    const AtspiRole role = atspi_accessible_get_role(acc_, e.out());
    if (e.failed()) return ControlKind::Other;
    AtspiStateSet* states = atspi_accessible_get_state_set(acc_);
    const ControlKind kind = kind_of_role(role, states);
    if (states) g_object_unref(states);
    return kind;
  }
  std::optional<bool> is_keyboard_focusable() const override { return state(ATSPI_STATE_FOCUSABLE); }
  std::optional<bool> is_password() const override {
    std::lock_guard lock(impl_->mutex);
    impl_->adopt(acc_);
    Error e;
    const AtspiRole role = atspi_accessible_get_role(acc_, e.out());
    // A role that cannot be read gives nothing instead of false, so the caller can tell an unknown
    // element from one that is no password field.
    if (e.failed()) return std::nullopt;
    return role == ATSPI_ROLE_PASSWORD_TEXT;
  }
  std::optional<bool> is_enabled() const override { return state(ATSPI_STATE_ENABLED); }
  std::optional<std::string> name() const override {
    std::lock_guard lock(impl_->mutex);
    impl_->adopt(acc_);
    Error e;
    auto s = take_string(atspi_accessible_get_name(acc_, e.out()), e);
    // An empty name counts as no name; help_text() and automation_id() follow the same rule.
    if (s && s->empty()) return std::nullopt;
    return s;
  }
  std::optional<std::string> help_text() const override {
    std::lock_guard lock(impl_->mutex);
    impl_->adopt(acc_);
    Error e;
    auto s = take_string(atspi_accessible_get_description(acc_, e.out()), e);
    if (s && s->empty()) return std::nullopt;
    return s;
  }
  std::optional<std::string> automation_id() const override {
    std::lock_guard lock(impl_->mutex);
    impl_->adopt(acc_);
    Error e;
    auto s = take_string(atspi_accessible_get_accessible_id(acc_, e.out()), e);
    if (s && s->empty()) return std::nullopt;
    return s;
  }
  std::shared_ptr<UiElement> labeled_by() const override {
    std::lock_guard lock(impl_->mutex);
    impl_->adopt(acc_);
    Error e;
    GArray* relations = atspi_accessible_get_relation_set(acc_, e.out());
    if (e.failed() || !relations) return nullptr;
    AtspiAccessible* label = nullptr;
    // Stops at the first labelled-by relation that has a target. The target comes as a new
    // reference, so it outlives the release of the relations below and passes to the returned
    // element.
    for (guint i = 0; i < relations->len && !label; ++i) {
      AtspiRelation* r = g_array_index(relations, AtspiRelation*, i);
      if (atspi_relation_get_relation_type(r) == ATSPI_RELATION_LABELLED_BY && atspi_relation_get_n_targets(r) > 0) {
        label = atspi_relation_get_target(r, 0);
      }
    }
    // The array holds plain pointers, so the relations are released one by one before the array is
    // freed.
    for (guint i = 0; i < relations->len; ++i) g_object_unref(g_array_index(relations, AtspiRelation*, i));
    g_array_free(relations, TRUE);
    if (!label) return nullptr;
    return std::make_shared<AtspiElement>(impl_, label);
  }
  bool has_value() const override {
    std::lock_guard lock(impl_->mutex);
    impl_->adopt(acc_);
    return has_text();
  }
  std::optional<std::string> value() const override {
    std::lock_guard lock(impl_->mutex);
    impl_->adopt(acc_);
    if (!has_text()) return std::nullopt;
    AtspiText* text = atspi_accessible_get_text_iface(acc_);
    if (!text) return std::nullopt;
    Error e;
    // An end of -1 reads up to the end of the text. An empty text is still a value and is returned
    // as an empty string.
    auto s = take_string(atspi_text_get_text(text, 0, -1, e.out()), e);
    g_object_unref(text);
    return s;
  }
  std::optional<bool> value_read_only() const override {
    {
      // This scope ends the lock before state() is called, which takes the same mutex again and
      // would otherwise deadlock.
      std::lock_guard lock(impl_->mutex);
      impl_->adopt(acc_);
      if (!has_text()) return std::nullopt;
    }
    auto editable = state(ATSPI_STATE_EDITABLE);
    if (!editable) return std::nullopt;
    return !*editable;
  }
  Status set_value(const std::string& value) override {
    std::lock_guard lock(impl_->mutex);
    impl_->adopt(acc_);
    AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(acc_);
    if (!editable) return Err("The element has no editable text");
    Error e;
    const gboolean ok = atspi_editable_text_set_text_contents(editable, value.c_str(), e.out());
    g_object_unref(editable);
    // An application can refuse in two ways, with an error from the call or with a plain FALSE, so
    // both are checked here and in the other setters.
    if (e.failed() || !ok) return Err("The element refused the value");
    return {};
  }
  // Collects under one lock what the single getters fetch one at a time. It cannot call them,
  // because they lock the same mutex. A property whose query fails does not stop the others from
  // being read.
  ElementProperties properties() const override {
    std::lock_guard lock(impl_->mutex);
    impl_->adopt(acc_);
    impl_->pump();
    ElementProperties p;
    Error re;
    const AtspiRole role = atspi_accessible_get_role(acc_, re.out());
    AtspiStateSet* states = atspi_accessible_get_state_set(acc_);
    if (!re.failed()) {
      p.kind = kind_of_role(role, states);
      p.password = role == ATSPI_ROLE_PASSWORD_TEXT;
    }
    if (states) p.enabled = atspi_state_set_contains(states, ATSPI_STATE_ENABLED);
    Error ne;
    p.name = take_string(atspi_accessible_get_name(acc_, ne.out()), ne);
    if (p.name && p.name->empty()) p.name.reset();
    // Offering the text interface is enough for has_value, even if reading the text then fails and
    // leaves the value empty.
    if (AtspiText* text = atspi_accessible_get_text_iface(acc_)) {
      p.has_value = true;
      Error te;
      p.value = take_string(atspi_text_get_text(text, 0, -1, te.out()), te);
      g_object_unref(text);
      if (states) p.read_only = !atspi_state_set_contains(states, ATSPI_STATE_EDITABLE);
    }
    if (states) g_object_unref(states);
    return p;
  }
  std::optional<TextAroundCaret> text_around_caret(std::size_t max_selected, std::size_t max_before) const override {
    std::lock_guard lock(impl_->mutex);
    impl_->adopt(acc_);
    AtspiText* text = atspi_accessible_get_text_iface(acc_);
    if (!text) return std::nullopt;
    auto [start, end] = selection_of(text);
    std::optional<TextAroundCaret> out;
    // A negative start means that neither a selection nor a caret could be read, and the result
    // stays empty.
    if (start >= 0) {
      // Only the pieces asked for cross the bus: the application cuts them by character offsets.
      auto read = [&](gint from, gint to) -> std::optional<std::string> {
        // An empty range is answered without a call to the application, for example the selected
        // part when there is only a caret.
        if (to <= from) return std::string();
        Error e;
        return take_string(atspi_text_get_text(text, from, to, e.out()), e);
      };
      // Capping at half of G_MAXINT keeps the sum of an offset and a limit within gint for offsets
      // up to that same half.
      const auto limit = [](std::size_t n) { return static_cast<gint>(std::min<std::size_t>(n, G_MAXINT / 2)); };
      // For example, with a selection from 10 to 50, max_selected 20 and max_before 30, the
      // selected piece is read from 10 to 30. The piece before it would start at -20, is held at 0
      // and is read from 0 to 10.
      out = TextAroundCaret{read(start, std::min(end, start + limit(max_selected))),
                            read(std::max(0, start - limit(max_before)), start)};
    }
    g_object_unref(text);
    return out;
  }
  std::optional<TextRange> selection_range() const override {
    std::lock_guard lock(impl_->mutex);
    impl_->adopt(acc_);
    AtspiText* text = atspi_accessible_get_text_iface(acc_);
    if (!text) return std::nullopt;
    const auto [start, end] = selection_of(text);
    g_object_unref(text);
    // Only an unreadable position gives nothing; a bare caret is returned as a range whose start
    // equals its end.
    if (start < 0) return std::nullopt;
    return TextRange{static_cast<std::size_t>(start), static_cast<std::size_t>(end)};
  }
  Status set_selection_range(TextRange range) override {
    std::lock_guard lock(impl_->mutex);
    impl_->adopt(acc_);
    AtspiText* text = atspi_accessible_get_text_iface(acc_);
    if (!text) return Err("The element has no text");
    const auto limit = [](std::size_t n) { return static_cast<gint>(std::min<std::size_t>(n, G_MAXINT / 2)); };
    // An end before the start is raised to the start, so a range of 8 to 3 places the caret at 8.
    const gint start = limit(range.start), end = std::max(start, limit(range.end));
    Error e;
    gboolean ok = FALSE;
    if (start == end) {
      // Placing the caret ends any selection.
      ok = atspi_text_set_caret_offset(text, start, e.out());
    } else {
      // Selection 0 can be changed only if it exists. With none, or when the count cannot be read,
      // a new selection is added instead.
      Error ne;
      const gint selections = atspi_text_get_n_selections(text, ne.out());
      ok = !ne.failed() && selections > 0 ? atspi_text_set_selection(text, 0, start, end, e.out())
                                          : atspi_text_add_selection(text, start, end, e.out());
    }
    g_object_unref(text);
    if (e.failed() || !ok) return Err("The element refused the caret");
    return {};
  }
  std::optional<bool> has_keyboard_focus() const override {
    std::lock_guard lock(impl_->mutex);
    impl_->adopt(acc_);
    // The cached states follow change events that may still be on their way: ask the application.
    atspi_accessible_clear_cache(acc_);
    AtspiStateSet* states = atspi_accessible_get_state_set(acc_);
    if (!states) return std::nullopt;
    const bool on = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
    g_object_unref(states);
    return on;
  }
  Status set_focus() override {
    std::lock_guard lock(impl_->mutex);
    impl_->adopt(acc_);
    AtspiComponent* component = atspi_accessible_get_component_iface(acc_);
    if (!component) return Err("The element cannot take the focus");
    Error e;
    const gboolean ok = atspi_component_grab_focus(component, e.out());
    g_object_unref(component);
    if (e.failed() || !ok) return Err("The element refused the focus");
    return {};
  }
  std::vector<std::shared_ptr<UiElement>> children(std::size_t limit) const override {
    std::lock_guard lock(impl_->mutex);
    impl_->adopt(acc_);
    std::vector<std::shared_ptr<UiElement>> out;
    Error e;
    const gint n = atspi_accessible_get_child_count(acc_, e.out());
    if (e.failed()) return out;
    // `limit` bounds the calls to the application as well as the result, since each child costs at
    // least one.
    for (gint i = 0; i < n && out.size() < limit; ++i) {
      Error ce;
      AtspiAccessible* child = atspi_accessible_get_child_at_index(acc_, i, ce.out());
      // Ends at the first child that cannot be fetched, so the result is an unbroken run from the
      // first child on.
      if (ce.failed() || !child) break;
      out.push_back(std::make_shared<AtspiElement>(impl_, child));
    }
    return out;
  }
  // Two wrappers can stand for the same object of an application, so identities are compared and
  // not pointers. The other element usually shares this mutex, which is why its identity is read
  // directly and not through a method that locks.
  bool same_as(const UiElement& other) const override {
    const auto* o = dynamic_cast<const AtspiElement*>(&other);
    if (!o) return false;
    std::lock_guard lock(impl_->mutex);
    impl_->adopt(acc_);
    return identity() == o->identity();
  }

  AtspiAccessible* raw() const { return acc_; }

 private:
  // Bus name and object path; lock held.
  std::string identity() const {
    const auto* object = reinterpret_cast<const AtspiObject*>(acc_);
    if (!object->app || !object->app->bus_name || !object->path) return {};
    // The path is unique only within one application, so the bus name is put in front of it.
    return std::string(object->app->bus_name) + "|" + object->path;
  }
  // The first selection's character offsets, or the caret's as an empty range; (-1, -1) when
  // neither can be read. Lock held.
  static std::pair<gint, gint> selection_of(AtspiText* text) {
    gint start = -1, end = -1;
    Error ne;
    const gint selections = atspi_text_get_n_selections(text, ne.out());
    if (!ne.failed() && selections > 0) {
      Error se;
      AtspiRange* range = atspi_text_get_selection(text, 0, se.out());
      if (!se.failed() && range) {
        // Puts the two offsets in order, whichever way round the application reports them, so
        // callers can rely on start <= end.
        start = std::min(range->start_offset, range->end_offset);
        end = std::max(range->start_offset, range->end_offset);
      }
      g_free(range);
    }
    // Also reached when a selection was counted but could not be read; the caret then stands in
    // for it.
    if (start < 0) {
      Error ce;
      const gint caret = atspi_text_get_caret_offset(text, ce.out());
      if (!ce.failed() && caret >= 0) start = end = caret;
    }
    return {start, end};
  }
  // Only the presence of the interface counts, so the reference it comes with is given back at
  // once. The lock is held by the caller.
  bool has_text() const {
    AtspiText* text = atspi_accessible_get_text_iface(acc_);
    if (!text) return false;
    g_object_unref(text);
    return true;
  }
  std::optional<bool> state(AtspiStateType type) const {
    std::lock_guard lock(impl_->mutex);
    impl_->adopt(acc_);
    impl_->pump();  // state changes arrive as events that keep the cached states current
    AtspiStateSet* states = atspi_accessible_get_state_set(acc_);
    if (!states) return std::nullopt;
    const bool on = atspi_state_set_contains(states, type);
    g_object_unref(states);
    return on;
  }

  std::shared_ptr<AtspiDesktop::Impl> impl_;
  // An owned reference, released by the destructor under the lock.
  AtspiAccessible* acc_;
};

// For searches that already hold the lock: unlike AtspiElement::state() it neither locks nor
// handles pending events, and a state set that cannot be had counts as false.
bool has_state(AtspiAccessible* acc, AtspiStateType type) {
  AtspiStateSet* states = atspi_accessible_get_state_set(acc);
  if (!states) return false;
  const bool on = atspi_state_set_contains(states, type);
  g_object_unref(states);
  return on;
}

// Depth-first search for the element with the focused state below `acc` (bounded). Returns a new
// reference or null.
AtspiAccessible* find_focused(AtspiAccessible* acc, int depth, int& budget) {
  // The budget is shared by reference across the whole search, so it limits the total of elements
  // visited and not those of one branch. The depth limit bounds the recursion.
  if (--budget < 0 || depth > 40) return nullptr;
  // The starting element itself, at depth 0, is never reported; only something below it can be the
  // focused element.
  if (depth > 0 && has_state(acc, ATSPI_STATE_FOCUSED)) return static_cast<AtspiAccessible*>(g_object_ref(acc));
  Error e;
  const gint n = atspi_accessible_get_child_count(acc, e.out());
  if (e.failed()) return nullptr;
  for (gint i = 0; i < n && budget > 0; ++i) {
    Error ce;
    AtspiAccessible* child = atspi_accessible_get_child_at_index(acc, i, ce.out());
    // A child that cannot be fetched is skipped, as the focus may lie in one of its siblings.
    if (ce.failed() || !child) continue;
    AtspiAccessible* found = find_focused(child, depth + 1, budget);
    // A hit carries a reference of its own, so the child can be released first even when it is the
    // element found.
    g_object_unref(child);
    if (found) return found;
  }
  return nullptr;
}

// The registered applications whose process is `pid` (new references).
std::vector<AtspiAccessible*> applications_of(std::uint32_t pid) {
  // One process can appear as several registered applications, hence a list. The caller has to
  // release each entry.
  std::vector<AtspiAccessible*> out;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return out;
  Error e;
  const gint n = atspi_accessible_get_child_count(desktop, e.out());
  // The error check in the condition turns a failed count into a loop that does not run, so the
  // desktop is still released below.
  for (gint i = 0; !e.failed() && i < n; ++i) {
    Error ce;
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, ce.out());
    if (ce.failed() || !app) continue;
    Error pe;
    const guint app_pid = atspi_accessible_get_process_id(app, pe.out());
    if (!pe.failed() && app_pid == pid) {
      out.push_back(app);
    } else {
      g_object_unref(app);
    }
  }
  g_object_unref(desktop);
  return out;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  // Reads until the stream ends without asking for a size, because files under /proc report a size
  // of 0.
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

Result<std::shared_ptr<AtspiDesktop>> AtspiDesktop::open(std::string display_name) {
  auto impl = std::make_shared<Impl>();
  // A null name makes Xlib use the DISPLAY environment variable.
  impl->display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!impl->display) return Err("Could not open the X display");
  // The accessibility bus is found through the session bus; without one there is nothing to reach.
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!session) return Err("No session bus");
  // The connection only served as a probe, so its reference is given back at once.
  g_object_unref(session);
  // libatspi's bus connection is dispatched only from its own context, which this backend iterates
  // under its lock; it must never be dispatched by the GTK main loop at the same time.
  impl->context = g_main_context_new();
  atspi_set_main_context(impl->context);
  // atspi_init() returns 0 on success and 1 when it had been initialized before; only higher
  // values are errors.
  if (atspi_init() > 1) return Err("Could not reach the accessibility bus");
  return std::shared_ptr<AtspiDesktop>(new AtspiDesktop(impl));
}

AtspiDesktop::~AtspiDesktop() = default;

std::shared_ptr<UiElement> AtspiDesktop::focused_element() {
  std::lock_guard lock(impl_->mutex);
  impl_->pump();
  const Window active = impl_->active_window();
  const std::uint32_t pid = active ? impl_->pid_of(active) : 0;
  // No element is offered for a window that names no process, nor for one of this very process.
  if (pid == 0 || pid == static_cast<std::uint32_t>(getpid())) return nullptr;
  AtspiAccessible* found = nullptr;
  for (AtspiAccessible* app : applications_of(pid)) {
    impl_->adopt(app);
    // Each application gets a budget of its own, so a large one does not use up the search of the
    // next.
    int budget = 5000;
    // After a hit the loop goes on without searching, because the remaining applications still
    // have to be released.
    if (!found) found = find_focused(app, 0, budget);
    g_object_unref(app);
  }
  if (!found) return nullptr;
  // The new element takes over the reference that find_focused() returned.
  return std::make_shared<AtspiElement>(impl_, found);
}

std::shared_ptr<UiElement> AtspiDesktop::element_from_window(WindowId window) {
  std::lock_guard lock(impl_->mutex);
  impl_->pump();
  const std::uint32_t pid = impl_->pid_of(static_cast<Window>(window));
  if (pid == 0 || pid == static_cast<std::uint32_t>(getpid())) return nullptr;
  std::string title;
  // Without this property the title stays empty, no frame can match it, and the active state alone
  // decides.
  if (auto t = impl_->text_property(window, "_NET_WM_NAME", impl_->atom("UTF8_STRING"))) title = *t;
  AtspiAccessible* best = nullptr;
  int best_score = -1;
  for (AtspiAccessible* app : applications_of(pid)) {
    impl_->adopt(app);
    Error e;
    const gint n = atspi_accessible_get_child_count(app, e.out());
    for (gint i = 0; !e.failed() && i < n; ++i) {
      Error ce;
      AtspiAccessible* frame = atspi_accessible_get_child_at_index(app, i, ce.out());
      if (ce.failed() || !frame) continue;
      Error ne;
      gchar* name = atspi_accessible_get_name(frame, ne.out());
      // A matching title adds 2 and the active state 1, so the title outweighs activity: an
      // inactive frame with the right title (2) beats an active one with another title (1).
      int score = 0;
      if (!ne.failed() && name && !title.empty() && title == name) score += 2;
      g_free(name);
      if (has_state(frame, ATSPI_STATE_ACTIVE)) score += 1;
      // best_score starts at -1, so the first frame is kept even with a score of 0, and a tie
      // keeps the earlier frame. `best` owns one reference; whichever frame loses is released.
      if (score > best_score) {
        if (best) g_object_unref(best);
        best = frame;
        best_score = score;
      } else {
        g_object_unref(frame);
      }
    }
    g_object_unref(app);
  }
  if (!best) return nullptr;
  return std::make_shared<AtspiElement>(impl_, best);
}

WindowId AtspiDesktop::foreground_window() {
  std::lock_guard lock(impl_->mutex);
  return impl_->active_window();
}

bool AtspiDesktop::is_window(WindowId window) {
  std::lock_guard lock(impl_->mutex);
  return impl_->exists(static_cast<Window>(window));
}

WindowId AtspiDesktop::root_window(WindowId window) {
  std::lock_guard lock(impl_->mutex);
  return impl_->toplevel(static_cast<Window>(window));
}

std::uint32_t AtspiDesktop::window_process(WindowId window) {
  std::lock_guard lock(impl_->mutex);
  // The result 0 covers both a window that is gone and one that does not name its process.
  if (!impl_->exists(static_cast<Window>(window))) return 0;
  return impl_->pid_of(static_cast<Window>(window));
}

bool AtspiDesktop::is_visible(WindowId window) {
  std::lock_guard lock(impl_->mutex);
  XWindowAttributes attrs;
  if (!window || !XGetWindowAttributes(impl_->display, static_cast<Window>(window), &attrs)) return false;
  // IsViewable requires the window and all its ancestors to be mapped, so a mapped window inside
  // an unmapped one is not visible.
  return attrs.map_state == IsViewable;
}

bool AtspiDesktop::is_minimized(WindowId window) {
  std::lock_guard lock(impl_->mutex);
  // The type of this property is an atom with the same name as the property. Its first item is the
  // state, as the older ICCCM convention defines it; the loop below covers the newer EWMH one.
  auto state = impl_->cardinals(static_cast<Window>(window), "WM_STATE", impl_->atom("WM_STATE"));
  if (!state.empty() && state[0] == IconicState) return true;
  for (auto a : impl_->cardinals(static_cast<Window>(window), "_NET_WM_STATE", XA_ATOM)) {
    if (a == impl_->atom("_NET_WM_STATE_HIDDEN")) return true;
  }
  return false;
}

bool AtspiDesktop::is_tool_window(WindowId window) {
  std::lock_guard lock(impl_->mutex);
  // A window may list several types, and one match is enough. A window without the property is not
  // a tool window.
  for (auto a : impl_->cardinals(static_cast<Window>(window), "_NET_WM_WINDOW_TYPE", XA_ATOM)) {
    for (const char* t :
         {"_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_TOOLBAR", "_NET_WM_WINDOW_TYPE_DOCK",
          "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_MENU", "_NET_WM_WINDOW_TYPE_TOOLTIP",
          "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU"}) {
      if (a == impl_->atom(t)) return true;
    }
  }
  return false;
}

std::optional<std::string> AtspiDesktop::window_class(WindowId window) {
  std::lock_guard lock(impl_->mutex);
  XClassHint hint{};
  if (!XGetClassHint(impl_->display, static_cast<Window>(window), &hint)) return std::nullopt;
  std::optional<std::string> out;
  if (hint.res_class) out = std::string(hint.res_class);
  // Xlib allocates both strings, so the instance name must be freed too, although only the class
  // is returned.
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return out;
}

std::string AtspiDesktop::window_title(WindowId window) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->exists(static_cast<Window>(window))) return {};
  // The UTF-8 title is preferred; XFetchName() below reads the older WM_NAME property for windows
  // that do not set it.
  if (auto t = impl_->text_property(static_cast<Window>(window), "_NET_WM_NAME", impl_->atom("UTF8_STRING"))) return *t;
  char* name = nullptr;
  std::string out;
  if (XFetchName(impl_->display, static_cast<Window>(window), &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

WindowId AtspiDesktop::window_below(WindowId window) {
  std::lock_guard lock(impl_->mutex);
  // The root's children come bottom first; the window (or the frame that holds it) is found there.
  const Window root = DefaultRootWindow(impl_->display);
  Window top = static_cast<Window>(window);
  // Climbs to the ancestor directly below the root, because only such windows appear in the stack
  // searched next.
  for (Window p = impl_->parent_of(top); p != 0 && p != root; p = impl_->parent_of(top)) top = p;
  auto stack = impl_->children(root);
  // The test-then-decrement form visits the last index down to 0 without wrapping the unsigned
  // counter.
  for (std::size_t i = stack.size(); i-- > 0;) {
    if (stack[i] != top) continue;
    // With a stack of 10, 20, 30 and the window in 30, this tries 20 and then 10. toplevel() turns
    // a frame into the client inside it and gives 0 for a window that has vanished, which is
    // skipped.
    for (std::size_t j = i; j-- > 0;) {
      const Window below = impl_->toplevel(stack[j]);
      if (below != 0) return below;
    }
    return 0;
  }
  return 0;
}

bool AtspiDesktop::restore_window(WindowId window) {
  std::lock_guard lock(impl_->mutex);
  XMapRaised(impl_->display, static_cast<Window>(window));
  // Xlib buffers requests; XSync() sends them and waits until the server has processed them. The
  // result true therefore speaks of the request, not of what a window manager made of it.
  XSync(impl_->display, False);
  return true;
}

// may_continue() is called with the lock held, so it must not call back into this desktop or its
// elements. It is asked once before anything changes and again on each round of the wait.
bool AtspiDesktop::bring_to_foreground(WindowId window, const std::function<bool()>& may_continue) {
  std::unique_lock lock(impl_->mutex);
  const Window w = static_cast<Window>(window);
  if (!impl_->exists(w) || !may_continue()) return false;
  if (impl_->has_window_manager()) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = impl_->atom("_NET_ACTIVE_WINDOW");
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager: the request is the user's
    e.xclient.data.l[1] = CurrentTime;
    // The message names the window but goes to the root, with the event masks under which a window
    // manager receives such requests.
    XSendEvent(impl_->display, DefaultRootWindow(impl_->display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &e);
  } else {
    // With no window manager to ask, the window is raised and given the input focus directly.
    XRaiseWindow(impl_->display, w);
    XSetInputFocus(impl_->display, w, RevertToParent, CurrentTime);
  }
  XSync(impl_->display, False);
  // The window manager and the application answer asynchronously: wait a little for the change.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (impl_->active_window() != w && std::chrono::steady_clock::now() < end && may_continue()) {
    // The lock is released while sleeping so that other threads can use the backend. The loop
    // condition asks for the active window anew after the lock is taken again.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lock.lock();
  }
  // The final state decides, whatever ended the wait, so a change that arrived at the last moment
  // still counts.
  return impl_->active_window() == w;
}

bool AtspiDesktop::input_desktop_available() { return true; }

std::uint32_t AtspiDesktop::current_process_id() { return static_cast<std::uint32_t>(getpid()); }

std::optional<ProcessIdentity> AtspiDesktop::process_identity(std::uint32_t pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // Fields after the command name (which may hold spaces) start behind its closing parenthesis.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skipping two characters passes the parenthesis and the space after it, so the first word read
  // is field 3 of the line.
  std::istringstream fields(stat->substr(close + 2));
  std::string field;
  std::uint64_t start_time = 0;
  // Counting starts at 3 to match the field numbers of /proc/<pid>/stat, where field 22 is the
  // start time in clock ticks since boot. Paired with the process id, it tells a process from a
  // later one that was given the same number.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) start_time = std::stoull(field);
  }
  const pid_t session = getsid(static_cast<pid_t>(pid));
  // A start time of 0 means that the line ended too early; a negative session means that getsid()
  // failed, for instance because the process has ended since the file was read.
  if (start_time == 0 || session < 0) return std::nullopt;
  return ProcessIdentity{start_time, static_cast<std::uint32_t>(session)};
}

std::optional<std::string> AtspiDesktop::process_image_path(std::uint32_t pid) {
  char buf[4096];
  const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  // readlink() fails when the process is gone or its link may not be read. It adds no terminating
  // zero, so the string is built from the returned length.
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace qh::platform::linux_desktop
