/*
 * Reads the form fields of another application's window through UI Automation and later writes
 * text into them. A scan picks a window, walks its elements breadth-first and stores the live
 * elements under a snapshot id; a push names that id, checks that the window is still the scanned
 * one, and fills the fields one after another by value or by paste. EmrBridge runs both on a
 * single worker thread, which alone owns the snapshot store, so the store has no lock. Callers
 * send a request and wait for its reply up to a timeout.
 */
#include "emr_bridge.hpp"

#include <algorithm>
#include <deque>
#include <thread>
#include <variant>

#include "audio_toolkit/text.hpp"
#include "audio_toolkit/unicode.hpp"
#include "clipboard.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "core/uuid.hpp"
#include "markdown_clipboard.hpp"
#include "platform/clipboard.hpp"
#include "platform/keyboard.hpp"

namespace qh {

namespace unicode = audio_toolkit::unicode;
using platform::AccessibleDesktop;
using platform::ControlKind;
using platform::UiElement;
using platform::WindowId;

namespace {

// Keeps the key in the object with a null value, so a reader can tell an absent text from an empty
// one.
ojson text_or_null(const std::optional<std::string>& s) { return s ? ojson(*s) : ojson(nullptr); }

}  // namespace

ojson to_json(const EmrField& f) {
  ojson j = ojson::object();
  j["id"] = f.id;
  j["label"] = f.label;
  j["role"] = f.role;
  j["currentValue"] = f.current_value;
  j["writable"] = f.writable;
  j["isMultiline"] = f.is_multiline;
  return j;
}

ojson to_json(const EmrSnapshot& s) {
  ojson j = ojson::object();
  j["snapshotId"] = s.snapshot_id;
  j["appName"] = s.app_name;
  j["windowTitle"] = s.window_title;
  j["pid"] = s.pid;
  j["visibleText"] = s.visible_text;
  ojson fields = ojson::array();
  for (const auto& f : s.fields) fields.push_back(to_json(f));
  j["fields"] = std::move(fields);
  j["capturedAtMs"] = s.captured_at_ms;
  return j;
}

ojson to_json(const EmrFillResult& r) {
  ojson j = ojson::object();
  j["fieldId"] = r.field_id;
  j["label"] = r.label;
  j["status"] = r.status;
  j["method"] = r.method;
  j["error"] = text_or_null(r.error);
  return j;
}

ojson to_json(const EmrPushSummary& s) {
  ojson j = ojson::object();
  j["filledCount"] = s.filled_count;
  j["failedCount"] = s.failed_count;
  j["abortedReason"] = text_or_null(s.aborted_reason);
  ojson results = ojson::array();
  for (const auto& r : s.results) results.push_back(to_json(r));
  j["results"] = std::move(results);
  return j;
}

ojson to_json(const EmrContextStatus& s) {
  ojson j = ojson::object();
  j["attached"] = s.attached;
  j["label"] = text_or_null(s.label);
  j["pulling"] = s.pulling;
  j["error"] = text_or_null(s.error);
  return j;
}

namespace emr {

namespace {

constexpr std::string_view kLogTarget = "emr_bridge";
constexpr std::size_t kMaxWindows = 120;
// Together with the time budget, depth and child limits, this keeps a scan of a huge or slow
// window bounded. Reaching a limit ends or narrows the walk without an error, and the snapshot
// holds what was found until then.
constexpr std::size_t kMaxElements = 700;
constexpr auto kWalkBudget = std::chrono::milliseconds(650);
constexpr std::size_t kMaxDepth = 18;
constexpr std::size_t kMaxChildren = 120;
constexpr std::size_t kMaxFields = 40;
constexpr std::size_t kVisibleTextCap = 16000;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Runs of white space become one space; leading and trailing white space goes.
std::string collapse(std::string_view s) {
  std::string out;
  for (auto piece : unicode::split_white_space(s)) {
    if (piece.empty()) continue;
    if (!out.empty()) out += ' ';
    out.append(piece);
  }
  return out;
}

// The longest prefix of `s` of at most `max_bytes` bytes that ends on a character boundary.
std::string_view cut_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // Advances by whole characters and stops before one that would pass the limit: for "aé" and 2
  // bytes, "a" fits, "é" would end at 3, so "a" is returned.
  std::size_t end = 0;
  while (end < s.size()) {
    const std::size_t len = unicode::decode(s, end).len;
    if (end + len > max_bytes) break;
    end += len;
  }
  return s.substr(0, end);
}

// Fields are made from the kinds Edit, Document and ComboBox, so the default stands for Edit.
std::string role_name(ControlKind kind) {
  switch (kind) {
    case ControlKind::Document:
      return "Document";
    case ControlKind::ComboBox:
      return "ComboBox";
    default:
      return "Edit";
  }
}

// The file name of the image without its last extension; "External App" when unknown.
std::string application_name(AccessibleDesktop& desktop, std::uint32_t pid) {
  auto path = desktop.process_image_path(pid);
  if (!path || path->empty()) return "External App";
  std::string_view p = *path;
  const auto slash = p.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty()) return "External App";
  const auto dot = name.rfind('.');
  // A dot in first place is not taken as the start of an extension, which would leave an empty
  // name. "C:\Apps\chart.v2.exe" gives "chart.v2".
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

struct ChosenWindow {
  WindowId window = 0;
  std::uint32_t pid = 0;
};

// Finds the window the user was working in. The foreground window is taken if it belongs to
// another process; if this application is in front, the search goes down the window stack to the
// first ordinary window of another one.
Result<ChosenWindow> choose_window(AccessibleDesktop& desktop) {
  const std::uint32_t own = desktop.current_process_id();
  const WindowId foreground = desktop.foreground_window();
  if (foreground == 0) return Err(std::string(kNoWindow));
  WindowId root = desktop.root_window(foreground);
  // A handle without a root is used as it stands.
  if (root == 0) root = foreground;
  const std::uint32_t root_pid = desktop.window_process(root);
  if (root_pid != 0 && root_pid != own && desktop.is_visible(root)) return ChosenWindow{root, root_pid};
  WindowId w = foreground;
  // The limit counts windows visited, not candidates found, so the search ends even in a very long
  // stack.
  for (std::size_t taken = 0; taken < kMaxWindows; ++taken) {
    w = desktop.window_below(w);
    if (w == 0) break;
    const std::uint32_t pid = desktop.window_process(w);
    if (!desktop.is_visible(w) || desktop.is_minimized(w) || desktop.is_tool_window(w) || pid == 0 || pid == own ||
        window_text(desktop, w).empty()) {
      continue;
    }
    if (auto cls = desktop.window_class(w)) {
      // These classes are the Windows desktop and the taskbars, which are visible and belong to
      // another process but hold no form.
      if (*cls == "Progman" || *cls == "WorkerW" || *cls == "Shell_TrayWnd" || *cls == "Shell_SecondaryTrayWnd")
        continue;
    }
    return ChosenWindow{w, pid};
  }
  return Err(std::string(kNoWindow));
}

// Expects text already in lower case and compares the whole of it: "text" is generic, "text of
// letter" is not. Such labels name the kind of control and would not help to tell fields apart.
bool is_generic_label(std::string_view lower) {
  for (std::string_view g :
       {"text", "edit", "input", "group", "document", "web area", "text area", "text field", "scroll area"}) {
    if (lower == g) return true;
  }
  return false;
}

// Recognises the browser's own address and search boxes, so that they are not offered as fields of
// the page. Longer phrases may occur anywhere in the label, while short ones like "address" must
// be all of it, because a form can have a "Home address".
bool is_browser_bar(std::string_view label) {
  const std::string lower = ascii_lower(label);
  for (std::string_view part : {"address and search bar", "location bar", "url bar"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return lower == "address" || lower == "search tabs" || lower == "find in page";
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

// Makes room before adding: while the store is full, the entry with the earliest capture time is
// dropped. A push that names a dropped snapshot is answered as expired.
void EmrSnapshotStore::insert(std::string id, StoredEmrSnapshot snapshot) {
  while (entries_.size() >= kCapacity) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.captured_at < oldest->second.captured_at) oldest = it;
    }
    entries_.erase(oldest);
  }
  entries_[std::move(id)] = std::move(snapshot);
}

// The pointer leads into the store and must not be used after a call that removes the entry.
const StoredEmrSnapshot* EmrSnapshotStore::find(const std::string& id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

void EmrSnapshotStore::keep_only(const std::string& owner) {
  // An empty owner matches nothing, not even entries stored with an empty owner, so passing one
  // clears the store.
  std::erase_if(entries_, [&](const auto& e) { return owner.empty() || e.second.owner != owner; });
}

std::string normalize_window_title(std::string_view title) { return ascii_lower(collapse(title)); }

bool emr_titles_match(std::string_view a, std::string_view b) {
  const std::string na = normalize_window_title(a);
  const std::string nb = normalize_window_title(b);
  // An empty text is contained in every other, so without this test a missing title would match
  // all windows.
  if (na.empty() || nb.empty()) return false;
  // Either title may contain the other, since applications add and drop parts of their titles:
  // "Chart 12" matches "chart 12 - Viewer". Case and spacing are already evened out.
  return na == nb || na.find(nb) != std::string::npos || nb.find(na) != std::string::npos;
}

std::string window_text(AccessibleDesktop& desktop, WindowId window) {
  return std::string(unicode::trim_white_space(desktop.window_title(window)));
}

// Strips white space, colons, asterisks, hyphens and middle dots from both ends, the marks a form
// puts around a label. " * Follow-up: " becomes "Follow-up"; the hyphen inside stays.
std::string trim_label_text(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  auto strip = [](char32_t cp) {
    return unicode::is_white_space(cp) || cp == U':' || cp == U'*' || cp == U'-' || cp == U'\u00B7';
  };
  while (begin < end) {
    auto d = unicode::decode(text, begin);
    if (!strip(d.cp)) break;
    begin += d.len;
  }
  while (end > begin) {
    auto d = unicode::decode_before(text, end);
    if (!strip(d.cp)) break;
    end -= d.len;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  // Counts decoded characters, not bytes, so a multi-byte character is not split.
  for (std::size_t count = 0; i < text.size() && count < n; ++count) i += unicode::decode(text, i).len;
  return std::string(text.substr(0, i));
}

// Adds one line to the collected text unless it is too short, already present in whatever letter
// case, or there is no space left. The same text often appears as both the value and the name of
// an element, hence the check for repeats.
void push_visible_text(std::string& text, std::unordered_map<std::string, bool>& taken, std::string_view piece) {
  const std::string collapsed = collapse(piece);
  if (collapsed.size() < 2) return;
  if (text.size() >= kVisibleTextCap) return;
  auto key = ascii_lower(collapsed);
  if (taken.contains(key)) return;
  taken.emplace(std::move(key), true);
  const std::size_t separator = text.empty() ? 0 : 1;
  // The comparison comes first because the sizes are unsigned. At 15999 bytes one byte is left,
  // the line break would need it, and the room is 0; at 15990 the room is 9.
  const std::size_t room = kVisibleTextCap - text.size() > separator ? kVisibleTextCap - text.size() - separator : 0;
  const std::string_view cut = cut_bytes(collapsed, room);
  if (cut.empty()) return;
  if (separator) text += '\n';
  text.append(cut);
}

// Scans one window and stores the result for a later push. The returned snapshot carries plain
// data, while the store keeps the live elements under the same field ids.
Result<EmrSnapshot> emr_scan_window(AccessibleDesktop* desktop_ptr, EmrSnapshotStore& store, const std::string& owner) {
  if (!desktop_ptr) return Err("Windows UI Automation is unavailable.");
  auto& desktop = *desktop_ptr;
  const auto chosen = QH_TRY(choose_window(desktop));
  const std::string app_name = application_name(desktop, chosen.pid);
  std::string title = window_text(desktop, chosen.window);
  // An untitled window is stored under its application name, which the push uses again when the
  // live title is empty.
  if (title.empty()) title = app_name;
  auto root = desktop.element_from_window(chosen.window);
  if (!root) return Err(fmt::format("Couldn't inspect {} via Windows UI Automation.", app_name));

  struct Entry {
    std::shared_ptr<UiElement> element;
    std::size_t depth;
    // Text that stood before this element among its siblings, a possible label for it.
    std::optional<std::string> inherited;
  };
  const auto start = std::chrono::steady_clock::now();
  std::deque<Entry> queue;
  queue.push_back({root, 0, std::nullopt});
  std::string visible;
  std::unordered_map<std::string, bool> taken;
  std::vector<EmrField> fields;
  std::unordered_map<std::string, StoredEmrField> stored;
  std::size_t processed = 0;
  while (!queue.empty()) {
    // Checked before each element, so one slow element can run past the time budget, but no
    // further one is started.
    if (processed >= kMaxElements || std::chrono::steady_clock::now() - start >= kWalkBudget) break;
    Entry entry = std::move(queue.front());
    queue.pop_front();
    const UiElement& e = *entry.element;
    const auto props = e.properties();
    const ControlKind kind = props.kind;
    const bool password = props.password;
    const bool enabled = props.enabled;
    const auto& name = props.name;
    const bool has_value = props.has_value;
    const auto& value = props.value;
    const bool read_only = props.read_only;
    // Password fields add neither value nor name to the visible text, and below they are not
    // offered as fields either.
    if (!password && (kind == ControlKind::Edit || kind == ControlKind::ListItem || kind == ControlKind::Text ||
                      kind == ControlKind::DataItem || kind == ControlKind::Document)) {
      if (value) push_visible_text(visible, taken, *value);
      if (name) push_visible_text(visible, taken, *name);
    }
    if ((kind == ControlKind::Edit || kind == ControlKind::Document || kind == ControlKind::ComboBox) &&
        fields.size() < kMaxFields && enabled && !password && !read_only) {
      std::optional<std::string> labelled_name;
      if (auto labeller = e.labeled_by()) labelled_name = labeller->name();
      // In order of preference: the element named as the label, the field's own name, its help
      // text, the text before it, and its automation id. The first one that is long enough and not
      // generic wins, so a field named "Edit" after the text "Weight" is labelled "Weight".
      const std::optional<std::string> candidates[] = {labelled_name, name, e.help_text(), entry.inherited,
                                                       e.automation_id()};
      std::optional<std::string> label;
      for (const auto& c : candidates) {
        if (!c) continue;
        const std::string trimmed = trim_label_text(collapse(*c));
        if (trimmed.size() < 2 || is_generic_label(ascii_lower(trimmed))) continue;
        label = truncate_chars(trimmed, 90);
        break;
      }
      // Numbers count from 1 while ids count from 0, so the first field, if unnamed, is "Field 1"
      // with the id "qh_field_0".
      if (!label) label = fmt::format("Field {}", fields.size() + 1);
      // A rejected bar uses up no number, so ids stay consecutive and match positions in the list.
      if (!is_browser_bar(*label)) {
        EmrField field;
        field.id = fmt::format("qh_field_{}", fields.size());
        field.label = *label;
        field.role = role_name(kind);
        // The copy is trimmed and cut to 600 characters for display. The push reads the live value
        // before it appends, so a long text is not shortened by this.
        field.current_value = value ? truncate_chars(unicode::trim_white_space(*value), 600) : std::string();
        field.writable = true;
        field.is_multiline = kind == ControlKind::Document;
        // Keeps the element itself, so the push writes to the very control that was scanned
        // without searching for it again.
        stored[field.id] = StoredEmrField{field, entry.element, has_value};
        fields.push_back(std::move(field));
      }
    }
    if (entry.depth < kMaxDepth) {
      // Holds the latest usable text among the children so far; those after it inherit it. For the
      // children Text "Weight", Edit, Text "Height", Edit, the first Edit gets "Weight" and the
      // second "Height". It starts empty for each parent and is not handed down to grandchildren.
      std::optional<std::string> context;
      for (auto& child : e.children(kMaxChildren)) {
        if (child->control_kind() == ControlKind::Text) {
          if (auto n = child->name()) {
            const std::string_view trimmed = unicode::trim_white_space(*n);
            // The limits are in bytes. A text outside them, such as a paragraph, leaves the
            // earlier one in force.
            if (trimmed.size() >= 2 && trimmed.size() <= 80) context = std::string(trimmed);
          }
        }
        queue.push_back({std::move(child), entry.depth + 1, context});
      }
    }
    ++processed;
  }

  EmrSnapshot snapshot;
  snapshot.snapshot_id = Uuid::new_v4().to_string();
  snapshot.app_name = app_name;
  snapshot.window_title = title;
  snapshot.pid = static_cast<std::int32_t>(chosen.pid);
  snapshot.visible_text = std::move(visible);
  snapshot.fields = std::move(fields);
  snapshot.captured_at_ms = now_ms();
  // The window handle, process id and title are kept as the identity the push compares with the
  // live window.
  store.insert(snapshot.snapshot_id, StoredEmrSnapshot{title, std::move(stored), std::chrono::steady_clock::now(),
                                                       chosen.window, chosen.pid, owner});
  return snapshot;
}

namespace {

using namespace std::chrono_literals;

void wait(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// Puts the caret of a focused field after its text, so that a paste adds to the text instead of
// replacing what is selected. When `on_new_line` and the field holds text, the white space that
// ends it is selected (the paste replaces it) and the answer is the line break to paste before the
// new text. A field whose caret cannot be read is left as it is; one that keeps a selection of its
// text is not pasted into.
Result<std::string> place_after_text(UiElement& element, bool on_new_line) {
  const auto caret = element.selection_range();
  if (!caret) return std::string();
  const std::string live = element.value().value_or("");
  const std::string_view kept = unicode::trim_end_white_space(live);
  // A line break is needed only if something other than white space remains; otherwise the text
  // would begin with an empty line.
  const bool separate = on_new_line && !unicode::trim_white_space(kept).empty();
  // Positions count characters. For "abc" followed by two spaces, on a new line, the range is 3 to
  // 5 and the paste replaces the spaces; without a new line it is 5 to 5, a bare caret at the end.
  const platform::TextRange range{separate ? unicode::char_count(kept) : unicode::char_count(live),
                                  unicode::char_count(live)};
  if (*caret != range) (void)element.set_selection_range(range);
  // Read back instead of trusting the call, because a control may accept the request and still
  // keep its selection.
  if (element.selection_range() != range) {
    return Err(std::string("Couldn't place the cursor after the field's text; it was left unchanged"));
  }
  return std::string(separate ? "\r\n" : "");
}

}  // namespace

// Writes the given values into the fields of a stored snapshot. Checks that concern the whole push
// come first and end it before anything is written, with all fills counted as failed and no result
// per field. After that, each fill gets its own result, and a failure of one does not stop the
// rest.
Result<EmrPushSummary> emr_push_fields(const AppHandle& app, AccessibleDesktop* desktop, EmrSnapshotStore& store,
                                       const std::string& owner, const std::string& snapshot_id,
                                       const std::string& expected_window_title,
                                       const std::vector<EmrFieldFill>& fills) {
  // Drops the snapshots of other owners before the lookup, so an id taken under another user is
  // answered as expired.
  store.keep_only(owner);
  const StoredEmrSnapshot* snap = store.find(snapshot_id);
  if (!snap) return Err(std::string(kExpired));
  EmrPushSummary summary;
  // Windows can give a closed window's handle to a new one, so the process must match as well.
  if (!desktop || !desktop->is_window(snap->window) || desktop->window_process(snap->window) != snap->pid) {
    summary.failed_count = fills.size();
    summary.aborted_reason = std::string(kWindowGone);
    return summary;
  }
  const std::string live = window_text(*desktop, snap->window);
  // An untitled window is known by its application name, as the scan named it.
  const std::string live_for_match = live.empty() ? snap->window_title : live;
  // A push names the chart it was meant for; without a title there is nothing to hold the window
  // against, so nothing is written.
  if (normalize_window_title(expected_window_title).empty()) {
    summary.failed_count = fills.size();
    summary.aborted_reason = std::string(kNoExpectedTitle);
    return summary;
  }
  // The expected title must match both the window as it is now and as it was scanned. If the
  // window has moved on to another record, the first test fails; if the caller pairs a title with
  // the wrong snapshot, the second does.
  if (!emr_titles_match(expected_window_title, live_for_match) ||
      !emr_titles_match(expected_window_title, snap->window_title)) {
    summary.failed_count = fills.size();
    summary.aborted_reason =
        fmt::format("EMR window changed to \"{}\". Stopped to avoid writing into the wrong chart.", live);
    return summary;
  }
  if (desktop->is_minimized(snap->window)) desktop->restore_window(snap->window);
  desktop->bring_to_foreground(snap->window, [] { return true; });
  // Gives the window time to come forward before the loop below asks which one is in front.
  wait(120ms);

  auto cb = app.state<platform::Clipboard>();
  auto keyboard = app.state<platform::KeyboardSimulator>();
  // Everything the user had on the clipboard, in every format, is put back at the end.
  std::optional<platform::ClipboardContent> saved;
  if (cb) {
    auto text = cb->read_text();
    if (text && *text && !(*text)->empty()) {
      if (auto all = cb->save()) saved = std::move(*all);
    }
  }

  auto add = [&](const EmrFieldFill& fill, const std::string& label, std::string status, std::string method,
                 std::optional<std::string> error) {
    // Just these two statuses count as success; "skipped" is counted with the failures.
    const bool ok = status == "filled" || status == "pasted";
    (ok ? summary.filled_count : summary.failed_count) += 1;
    summary.results.push_back(
        EmrFillResult{fill.field_id, label, std::move(status), std::move(method), std::move(error)});
  };

  for (const auto& fill : fills) {
    // Repeated for every fill, because the user can switch windows in the middle of a push. The
    // comparison is by process, so a dialog of the same application is accepted.
    WindowId fg = desktop->foreground_window();
    WindowId fg_root = fg ? desktop->root_window(fg) : 0;
    if (fg_root == 0) fg_root = fg;
    if (desktop->window_process(fg_root) != snap->pid) {
      summary.aborted_reason = std::string(kFocusLeft);
      auto it = snap->fields.find(fill.field_id);
      add(fill, it == snap->fields.end() ? "" : it->second.field.label, "skipped", "none", "Focus changed during push");
      // Going on with the loop gives the remaining fills a result too, and they can still be
      // written if the window is in front again by then.
      continue;
    }
    auto it = snap->fields.find(fill.field_id);
    if (it == snap->fields.end()) {
      add(fill, "", "failed", "none", "Field no longer available in snapshot");
      continue;
    }
    const StoredEmrField& f = it->second;
    const std::string repaired = audio_toolkit::repair_mojibake_punctuation(fill.value);
    // Used by the value path and by plain pastes; a rich paste makes its own plain version from
    // the same repaired text.
    const std::string plain = markdown_clipboard::markdown_to_plain_text(repaired);
    // Setting the value directly needs neither focus nor clipboard, so it is tried first. It suits
    // single-line fields with plain text that offered a value at the scan and still do.
    if (!fill.rich_text && !f.field.is_multiline && f.has_value_pattern && f.element->has_value()) {
      std::string new_value = plain;
      if (!fill.replace_existing && !f.field.current_value.empty()) {
        const std::string current = f.element->value().value_or("");
        if (!unicode::trim_white_space(current).empty()) {
          // A live value of "BP 120 " with new text "Pulse 70" becomes "BP 120", a line break,
          // then "Pulse 70": trailing white space goes so that no ragged line is left.
          new_value = fmt::format("{}\r\n{}", unicode::trim_end_white_space(current), plain);
        }
      }
      // A control that refuses the value is not reported as failed yet; it falls through to the
      // paste below.
      if (f.element->set_value(new_value)) {
        add(fill, f.field.label, "filled", "uia_value", std::nullopt);
        continue;
      }
    }
    // The paste must go to this field and no other: a field that cannot take the focus is reported,
    // never selected-all and pasted over whatever has the focus instead.
    if (auto focused = f.element->set_focus(); !focused) {
      add(fill, f.field.label, "failed", "clipboard_paste",
          fmt::format("Couldn't focus the field: {}", focused.error()));
      continue;
    }
    wait(60ms);
    // A focus call that succeeded does not prove the field took the focus (the application may
    // have moved it on): select-all and paste only into the field itself.
    if (f.element->has_keyboard_focus() != std::optional<bool>(true)) {
      // An element that cannot say whether it has the focus is treated like one without it, and
      // nothing is pasted.
      summary.aborted_reason = std::string(kFocusLeft);
      add(fill, f.field.label, "skipped", "none", "Focus changed during push");
      continue;
    }
    const bool select_all = fill.replace_existing && !f.field.current_value.empty();
    // Without select-all the field's text stays: a focus request may have selected all of it (an
    // entry does), so the paste is placed after it, on a line of its own as the value path appends.
    std::string separator;
    if (!select_all) {
      // A new line is asked for when existing text is to be kept. When replacing a field that was
      // empty at the scan, the caret just goes to the end.
      auto placed = place_after_text(*f.element, !fill.replace_existing && !f.field.current_value.empty());
      if (!placed) {
        add(fill, f.field.label, "failed", "clipboard_paste", placed.error());
        continue;
      }
      separator = std::move(*placed);
    }
    Status written;
    if (!cb) {
      written = Err("The clipboard is not available");
    } else if (fill.rich_text) {
      auto rich = markdown_clipboard::markdown_to_rich_text(repaired);
      const std::string rich_plain = separator + (rich ? rich->plain : plain);
      // If the text cannot be converted or the formatted write fails, the plain text is written
      // instead, so the fill goes on without its formatting.
      if (!rich || !clipboard::write_formatted_clipboard(app, rich->rtf, rich->html, rich_plain)) {
        written = cb->write_text(rich_plain);
      }
    } else {
      written = cb->write_text(separator + plain);
    }
    // Stopping here matters because the clipboard would still hold something else, and the
    // keystroke would paste that into the field.
    if (!written) {
      add(fill, f.field.label, "failed", "clipboard_paste",
          fmt::format("Failed to write clipboard: {}", written.error()));
      continue;
    }
    wait(35ms);
    if (select_all) {
      (void)clipboard::send_control_chord(keyboard.get(), platform::Key::A, {"{}", "{}", "{}", "{}"});
      wait(25ms);
    }
    if (auto pasted =
            clipboard::send_control_chord(keyboard.get(), platform::Key::V,
                                          {"Paste modifier press failed: {}", "Paste key press failed: {}",
                                           "Paste key release failed: {}", "Paste modifier release failed: {}"});
        !pasted) {
      add(fill, f.field.label, "failed", "clipboard_paste", pasted.error());
      continue;
    }
    // The application reads the clipboard some time after the keystroke, so the next fill must not
    // overwrite it at once.
    wait(95ms);
    // Means that the keystroke was sent to the focused field; the field's content is not read
    // back.
    add(fill, f.field.label, "pasted", "clipboard_paste", std::nullopt);
  }
  if (saved && cb) {
    // The last paste may still be reading the clipboard, so the user's content is put back after a
    // further pause.
    wait(60ms);
    (void)cb->write(*saved);
  }
  return summary;
}

}  // namespace emr

// ---- the worker ----

struct EmrBridge::Request {
  struct Scan {
    std::string owner;
    std::shared_ptr<OneShotSender<Result<EmrSnapshot>>> reply;
  };
  struct Push {
    // The request carries its own copies, because a caller that timed out may be gone by the time
    // the worker gets to it.
    AppHandle app;
    std::string owner;
    std::string snapshot_id;
    std::string expected_window_title;
    std::vector<EmrFieldFill> fills;
    std::shared_ptr<OneShotSender<Result<EmrPushSummary>>> reply;
  };
  struct Clear {};
  std::variant<Scan, Push, Clear> body;
};

namespace {

// Handles one request at a time until the channel is closed, so a scan and a push cannot overlap.
// The store lives on this thread's stack and its snapshots end with it.
void emr_worker_main(std::shared_ptr<Channel<EmrBridge::Request>> requests,
                     std::shared_ptr<AccessibleDesktop> desktop) {
  emr::EmrSnapshotStore store;
  while (auto request = requests->recv()) {
    if (auto* scan = std::get_if<EmrBridge::Request::Scan>(&request->body)) {
      // A scan for one user removes what others left behind before it adds its own.
      store.keep_only(scan->owner);
      scan->reply->send(emr::emr_scan_window(desktop.get(), store, scan->owner));
    } else if (auto* push = std::get_if<EmrBridge::Request::Push>(&request->body)) {
      push->reply->send(emr::emr_push_fields(push->app, desktop.get(), store, push->owner, push->snapshot_id,
                                             push->expected_window_title, push->fills));
    } else {
      store.keep_only("");
    }
  }
}

}  // namespace

std::shared_ptr<EmrBridge> EmrBridge::spawn(std::shared_ptr<AccessibleDesktop> desktop) {
  auto bridge = std::make_shared<EmrBridge>();
  bridge->requests_ = std::make_shared<Channel<Request>>();
  try {
    bridge->worker_ = spawn_named_thread(
        kEmrWorkerThreadName, [requests = bridge->requests_, desktop = std::move(desktop)](std::stop_token) mutable {
          emr_worker_main(std::move(requests), std::move(desktop));
        });
  } catch (const std::system_error&) {
    // No thread will receive, so the channel is closed to have requests refused instead of leaving
    // callers to wait for the timeout.
    bridge->requests_->close();
  }
  return bridge;
}

EmrBridge::~EmrBridge() {
  // Closing comes before the join, since it is what ends the worker's loop; joining first would
  // wait without end.
  if (requests_) requests_->close();
  if (worker_.joinable()) {
    if (worker_.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself, which would happen if the last reference to the bridge were
      // released on the worker. Detaching is possible because the worker's loop uses its own
      // references and nothing of the bridge.
      worker_.detach();
    } else {
      worker_.join();
    }
  }
}

Result<EmrSnapshot> EmrBridge::capture_snapshot(const std::string& owner) {
  auto [tx, rx] = oneshot<Result<EmrSnapshot>>();
  Request request{Request::Scan{owner, std::make_shared<OneShotSender<Result<EmrSnapshot>>>(std::move(tx))}};
  if (!requests_->try_send(std::move(request))) return Err(std::string(emr::kUnavailable));
  auto answer = rx.wait_for(kScanTimeout);
  // The timeout ends this wait, not the scan: the worker finishes the request, and its answer goes
  // unread.
  if (!answer) return Err("Timed out while reading the EMR window.");
  // The outer optional says whether an answer came in time; the result inside can still be an
  // error from the scan.
  return std::move(*answer);
}

Result<EmrPushSummary> EmrBridge::push_fields(const AppHandle& app, const std::string& owner,
                                              const std::string& snapshot_id, const std::string& expected_window_title,
                                              std::vector<EmrFieldFill> fills) {
  auto [tx, rx] = oneshot<Result<EmrPushSummary>>();
  Request request{Request::Push{app, owner, snapshot_id, expected_window_title, std::move(fills),
                                std::make_shared<OneShotSender<Result<EmrPushSummary>>>(std::move(tx))}};
  if (!requests_->try_send(std::move(request))) return Err(std::string(emr::kUnavailable));
  // As with a scan, the worker is not interrupted, so fields may still be written after the caller
  // has been told of a timeout.
  auto answer = rx.wait_for(kPushTimeout);
  if (!answer) return Err("Timed out while pushing fields to the EMR window.");
  return std::move(*answer);
}

// Does not wait for the worker, and the outcome is ignored: if the worker has ended, its store is
// gone with it.
void EmrBridge::clear_snapshots() { requests_->try_send(Request{Request::Clear{}}); }

}  // namespace qh

namespace qh::decode {

// Reads one fill from an object with named keys or from an array in the order id, value, rich
// text, replace. The two flags are optional in both forms and keep their defaults when left out.
Result<EmrFieldFill> Decoder<EmrFieldFill>::decode(const json& j) {
  EmrFieldFill out;
  if (j.is_object()) {
    bool has_id = false, has_value = false;
    // Keys with other names are skipped without an error.
    for (const auto& [key, value] : j.items()) {
      if (key == "fieldId") {
        out.field_id = QH_TRY(Decoder<std::string>::decode(value));
        has_id = true;
      } else if (key == "value") {
        out.value = QH_TRY(Decoder<std::string>::decode(value));
        has_value = true;
      } else if (key == "richText") {
        out.rich_text = QH_TRY(Decoder<bool>::decode(value));
      } else if (key == "replaceExisting") {
        out.replace_existing = QH_TRY(Decoder<bool>::decode(value));
      }
    }
    if (!has_id) return Err(missing_field("fieldId"));
    if (!has_value) return Err(missing_field("value"));
    return out;
  }
  if (j.is_array()) {
    // Two to four elements are accepted: ["qh_field_0", "Pulse 70"] sets the id and the value, a
    // third element sets rich text and a fourth the replacing of existing text.
    if (j.size() < 2) return Err(invalid_length(j.size(), "struct EmrFieldFill with 4 elements"));
    if (j.size() > 4) return Err(invalid_length(j.size(), "fewer elements in array"));
    out.field_id = QH_TRY(Decoder<std::string>::decode(j[0]));
    out.value = QH_TRY(Decoder<std::string>::decode(j[1]));
    if (j.size() > 2) out.rich_text = QH_TRY(Decoder<bool>::decode(j[2]));
    if (j.size() > 3) out.replace_existing = QH_TRY(Decoder<bool>::decode(j[3]));
    return out;
  }
  return Err(invalid_type(j, "struct EmrFieldFill"));
}

}  // namespace qh::decode
