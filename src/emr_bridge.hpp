#pragma once
// The EMR bridge: reads the window of the EMR application or browser that the user was working in
// ("Smart Pull": visible text and fillable fields) and writes text into the fields of an earlier
// scan ("Smart Push"). Every accessibility call runs on one thread, "quillharbor-emr-uia-worker",
// which owns the desktop object and the store of the three most recent scans; commands reach it
// through `EmrBridge` by requests with one-shot replies (6 s for a scan, 20 s for a push).
//
// Scans belong to the user who made them: a request of another user (or `clear_snapshots`, for a
// sign-out) drops them, so one user's chart fields are never pushed to under another user.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/channel.hpp"
#include "core/decode.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/accessibility.hpp"
#include "platform/app_handle.hpp"

namespace qh {

inline constexpr std::string_view kEmrWorkerThreadName = "quillharbor-emr-uia-worker";

struct EmrField {
  std::string id;
  std::string label;
  std::string role;  // "Edit", "ComboBox" or "Document"
  std::string current_value;
  bool writable = true;
  bool is_multiline = false;
};

struct EmrSnapshot {
  std::string snapshot_id;
  std::string app_name;
  std::string window_title;
  std::int32_t pid = 0;
  std::string visible_text;
  std::vector<EmrField> fields;
  std::uint64_t captured_at_ms = 0;
};

struct EmrFieldFill {
  std::string field_id;
  std::string value;
  bool rich_text = false;
  bool replace_existing = true;
};

struct EmrFillResult {
  std::string field_id;
  std::string label;
  std::string status;  // "filled", "pasted", "failed", "skipped"
  std::string method;  // "uia_value", "clipboard_paste", "none"
  std::optional<std::string> error;
};

struct EmrPushSummary {
  std::uint64_t filled_count = 0;
  std::uint64_t failed_count = 0;
  std::optional<std::string> aborted_reason;
  std::vector<EmrFillResult> results;
};

struct EmrContextStatus {
  bool attached = false;
  std::optional<std::string> label;
  bool pulling = false;
  std::optional<std::string> error;
};

ojson to_json(const EmrField& field);
ojson to_json(const EmrSnapshot& snapshot);
ojson to_json(const EmrFillResult& result);
ojson to_json(const EmrPushSummary& summary);
ojson to_json(const EmrContextStatus& status);

namespace emr {

struct StoredEmrField {
  EmrField field;
  std::shared_ptr<platform::UiElement> element;
  bool has_value_pattern = false;
};

struct StoredEmrSnapshot {
  std::string window_title;
  std::unordered_map<std::string, StoredEmrField> fields;
  std::chrono::steady_clock::time_point captured_at;
  platform::WindowId window = 0;
  std::uint32_t pid = 0;
  std::string owner;  // the user who scanned it
};

// At most three snapshots; the oldest goes first.
class EmrSnapshotStore {
 public:
  static constexpr std::size_t kCapacity = 3;
  void insert(std::string id, StoredEmrSnapshot snapshot);
  const StoredEmrSnapshot* find(const std::string& id) const;
  // Drops every snapshot not made by `owner` (all of them for an empty owner).
  void keep_only(const std::string& owner);
  std::size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<std::string, StoredEmrSnapshot> entries_;
};

inline constexpr std::string_view kNoWindow =
    "No active EMR or browser window found behind Quillharbor. Click your EMR window first and try again.";
inline constexpr std::string_view kExpired = "EMR window snapshot expired. Rescan the EMR window and try again.";
inline constexpr std::string_view kWindowGone = "The target EMR window was closed. Reopen it and rescan.";
inline constexpr std::string_view kFocusLeft = "Focus left the EMR window mid-push. Remaining fields were skipped.";
inline constexpr std::string_view kNoExpectedTitle =
    "No EMR window title was given for this push. Rescan the EMR window and try again.";
inline constexpr std::string_view kUnavailable = "EMR bridge worker unavailable";

// Titles compared with white space collapsed and ASCII letters lower-cased; one may contain the
// other (a browser adds its own name behind the page title). A blank title matches nothing.
bool emr_titles_match(std::string_view a, std::string_view b);
std::string normalize_window_title(std::string_view title);
// The window's title, trimmed.
std::string window_text(platform::AccessibleDesktop& desktop, platform::WindowId window);
std::string trim_label_text(std::string_view text);
std::string truncate_chars(std::string_view text, std::size_t n);
// Appends one piece to the visible text (collapsed, de-duplicated, capped at 16000 bytes and cut
// on a character boundary).
void push_visible_text(std::string& text, std::unordered_map<std::string, bool>& taken, std::string_view piece);

Result<EmrSnapshot> emr_scan_window(platform::AccessibleDesktop* desktop, EmrSnapshotStore& store,
                                    const std::string& owner);
Result<EmrPushSummary> emr_push_fields(const AppHandle& app, platform::AccessibleDesktop* desktop,
                                       EmrSnapshotStore& store, const std::string& owner,
                                       const std::string& snapshot_id, const std::string& expected_window_title,
                                       const std::vector<EmrFieldFill>& fills);

}  // namespace emr

// The overlay's controls panel: Smart Push collapses it before it hands over to the main window.
// Registered by the overlay; without it nothing is collapsed.
class OverlayControls {
 public:
  virtual ~OverlayControls() = default;
  virtual void collapse_controls() = 0;
};

class EmrBridge {
 public:
  // Starts the worker thread over `desktop` (null: scans answer that the accessibility interface
  // is unavailable; pushes still run from the stored elements).
  static std::shared_ptr<EmrBridge> spawn(std::shared_ptr<platform::AccessibleDesktop> desktop);
  // Ends the worker: a request it is running is finished first, and the worker's scans and its
  // desktop are released before the bridge is gone (nothing of it outlives its owner).
  ~EmrBridge();

  // Blocking: callers run these on the blocking pool. `owner` is the signed-in user.
  Result<EmrSnapshot> capture_snapshot(const std::string& owner);
  Result<EmrPushSummary> push_fields(const AppHandle& app, const std::string& owner, const std::string& snapshot_id,
                                     const std::string& expected_window_title, std::vector<EmrFieldFill> fills);
  // Drops every stored scan (sign-out, change of user).
  void clear_snapshots();

  static constexpr std::chrono::seconds kScanTimeout{6};
  static constexpr std::chrono::seconds kPushTimeout{20};

  struct Request;

 private:
  std::shared_ptr<Channel<Request>> requests_;
  std::jthread worker_;
};

}  // namespace qh

namespace qh::decode {

// The object form {fieldId, value, richText?, replaceExisting?} or the array form of two to four
// elements in that order.
template <>
struct Decoder<EmrFieldFill> {
  static Result<EmrFieldFill> decode(const json& j);
};

}  // namespace qh::decode
