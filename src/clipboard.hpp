#pragma once
// Text insertion: puts finished text into the application the user was working in when the
// recording started, and reports how far that succeeded as an `InsertionOutcome`.
//
// Entry points (run them on the main thread; other threads post them there and wait):
// - `paste_text_into_target(text, app, session, context, keep_target)`: plain text. Writes and
//   verifies the clipboard, brings the captured field (UiaWorker) back, sends Control+V under the
//   session lock, verifies the change. `keep_target` leaves the field captured for the next chunk of
//   the same operation.
// - `paste_rich_text_into_target(rtf, html, plain, app, session, context)`: the same for formatted
//   text (RTF, HTML and plain text together); always finishes the target.
// - `paste_via_clipboard(text, app, session, context)` and `type_text(...)`: the cloud live
//   session's simpler ways (no verification); both refuse to paste anywhere but the operation's
//   captured target.
// - `show_insertion_outcome(app, outcome, operation id)`: overlay "inserted" / "sent" / "copied"
//   (`show_outcome_on_overlay`, which any thread may call), then releases the operation's target.
// - `write_text_verified`, `write_formatted_clipboard`: clipboard writes with read-back checks
//   (these two may run on any thread: the system clipboard goes to the main thread by itself).
// Debug builds stop when a paste entry point or `show_insertion_outcome` runs on another thread.
// Whenever the text cannot be placed automatically it stays on the clipboard and the user is told,
// through the companion windows' `report_recording_error`, to insert it with their usual
// shortcut.
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "insertion.hpp"
#include "managers/user_session.hpp"
#include "operation_context.hpp"
#include "platform/app_handle.hpp"
#include "platform/keyboard.hpp"

namespace qh {

class UiaWorker;

namespace clipboard {

// Control+`key` in four steps (press Control, press the key, release it, release Control). The
// first failing step ends it with that step's failure text ("{}" filled with the cause) after
// releasing whatever is still held.
Status send_control_chord(platform::KeyboardSimulator* keyboard, platform::Key key,
                          const std::array<std::string_view, 4>& failures);
Status send_paste_shortcut(const AppHandle& app);

// The paste keystroke that the user session sends under its lock.
class PasteShortcut final : public PasteKeystroke {
 public:
  explicit PasteShortcut(AppHandle app) : app_(std::move(app)) {}
  Status send_paste_shortcut() override { return clipboard::send_paste_shortcut(app_); }

 private:
  AppHandle app_;
};

inline constexpr std::string_view kStale = "Operation context is stale";
inline constexpr std::string_view kCouldNotPrepare = "Couldn't prepare text for insertion. Try Copy again.";
inline constexpr std::string_view kCouldNotVerify = "Couldn't verify text on the clipboard. Try Copy again.";
inline constexpr std::string_view kNoWorker =
    "Insertion isn't available right now. Your note is ready \u2014 select your text field and insert it with your "
    "usual shortcut.";
inline constexpr std::string_view kNoTarget =
    "Your note is ready \u2014 select your text field and insert it with your usual shortcut. For automatic "
    "insertion next time, click the field before recording.";
inline constexpr std::string_view kTargetUnavailable =
    "Your original text field was unavailable. Select the field and insert with your usual shortcut.";
inline constexpr std::string_view kNotConfirmed =
    "Automatic insertion could not be confirmed. Check your field before inserting with your usual shortcut.";

// What `restore_paste_target` hands the pipeline for one paste.
struct PasteTargetHandle {
  std::shared_ptr<UiaWorker> worker;
  std::string token;
};

Result<InsertionOutcome> paste_text_into_target(const std::string& text, const AppHandle& app, UserSession& session,
                                                const OperationContext& context, bool keep_target);
Result<InsertionOutcome> paste_rich_text_into_target(const std::string& rtf, const std::string& html,
                                                     const std::string& plain, const AppHandle& app,
                                                     UserSession& session, const OperationContext& context);
Status write_text_verified(const std::string& text, const AppHandle& app);
// `read_back`: the text read, or the read's error text.
Status verify_clipboard_text(std::string_view expected, const Result<std::optional<std::string>>& read_back,
                             bool ignore_trailing_nul);
Status write_formatted_clipboard(const AppHandle& app, const std::string& rtf, const std::string& html_fragment,
                                 const std::string& plain);
void clear_clipboard_if_unchanged(const AppHandle& app, const std::string& rtf);
// The handle, or the user message that says why there is none.
Result<PasteTargetHandle> restore_paste_target(const AppHandle& app);
void notify_insertion_fallback(const AppHandle& app, const OperationContext& context, const std::string& message);
void show_insertion_outcome(const AppHandle& app, InsertionOutcome outcome, const Uuid& operation_id);
void show_outcome_on_overlay(const AppHandle& app, InsertionOutcome outcome);
bool is_own_window_focused(const AppHandle& app);
// Writes the text, then pastes it into the operation's captured target (refocused first) under
// the session lock. Without a target it leaves the text on the clipboard, tells the user and fails
// with "Auto-paste failed: {} - text copied to clipboard".
Status paste_via_clipboard(const std::string& text, const AppHandle& app, UserSession& session,
                           const OperationContext& context);
// Types the text into the focused application; when typing fails, what was not typed yet goes
// through `paste_via_clipboard`.
Status type_text(const std::string& text, const AppHandle& app, UserSession& session, const OperationContext& context);

// Registers the pipeline and the paste-target worker as the dictation's `TextInsertion` and
// `PasteTargets`.
void register_insertion_services(const AppHandle& app);

}  // namespace clipboard
}  // namespace qh
