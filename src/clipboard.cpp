/*
 * Puts dictated text into the field the user was in, by clipboard and paste keystroke or by
 * simulated typing. The paste functions share one path: write the clipboard and read it back,
 * wait, bring the operation's target back into focus, and send the keystroke through the session.
 * Around these steps they ask still_current again, because the session or operation can lapse
 * meanwhile. When the target cannot be reached, the text stays on the clipboard for a manual
 * paste. The classes at the end offer these functions to the dictation pipeline as services.
 */
#include "clipboard.hpp"

#include "core/log.hpp"
#include "core/thread.hpp"
#include "managers/user_session.hpp"
#include "platform/clipboard.hpp"
#include "platform/keyboard.hpp"
#include "ports/companion_windows.hpp"
#include "ports/dictation_services.hpp"
#include "settings.hpp"
#include "windows_uia.hpp"

namespace qh {

namespace {
constexpr std::string_view kLogTarget = "clipboard";
using namespace std::chrono_literals;
}  // namespace

namespace clipboard {
namespace {

std::shared_ptr<platform::Clipboard> system_clipboard(const AppHandle& app) { return app.state<platform::Clipboard>(); }

void pause(const AppHandle& app, std::chrono::milliseconds d) { app.shell().pause_main(d); }

// Reads the plain text back; a missing clipboard facility reads as an error.
Result<std::optional<std::string>> read_text(const AppHandle& app) {
  auto cb = system_clipboard(app);
  if (!cb) return Err("The clipboard is not available");
  return cb->read_text();
}

// Clears the clipboard when it still holds `text` (after a lapsed context); failures are ignored.
void clear_if_holds_text(const AppHandle& app, const std::string& text) {
  auto back = read_text(app);
  // Three things must hold: the read succeeded, there was text, and it equals ours. Anything the
  // user copied in the meantime is left in place.
  if (back && *back && **back == text) {
    if (auto cb = system_clipboard(app)) (void)cb->write_text("");
  }
}

Status stale() { return Err(std::string(kStale)); }

}  // namespace

// Compares byte for byte. A failed read and a clipboard without the format give the same error as
// a mismatch, so callers cannot tell them apart.
Status verify_clipboard_text(std::string_view expected, const Result<std::optional<std::string>>& read_back,
                             bool ignore_trailing_nul) {
  if (!read_back || !*read_back) return Err(std::string(kCouldNotVerify));
  std::string_view got = **read_back;
  // Only the text read back is trimmed: "abc" followed by two NUL bytes matches an expected "abc",
  // but NULs at the end of `expected` would then never match.
  if (ignore_trailing_nul) {
    while (!got.empty() && got.back() == '\0') got.remove_suffix(1);
  }
  if (got != expected) return Err(std::string(kCouldNotVerify));
  return {};
}

Status write_text_verified(const std::string& text, const AppHandle& app) {
  auto cb = system_clipboard(app);
  if (!cb || !cb->write_text(text)) return Err(std::string(kCouldNotPrepare));
  // A write that reports success is not enough, since another program may replace the contents
  // right after it; success here means the text was read back.
  QH_TRY_STATUS(verify_clipboard_text(text, cb->read_text(), false));
  QH_DEBUG(kLogTarget, "Text copied to clipboard ({} chars)", text.size());
  return {};
}

Status write_formatted_clipboard(const AppHandle& app, const std::string& rtf, const std::string& html_fragment,
                                 const std::string& plain) {
  auto cb = system_clipboard(app);
  if (!cb) return Err("Couldn't prepare text for insertion.");
  // All three formats go in with one write, because separate writes could replace each other. Each
  // is then read back on its own, and one mismatch fails the whole call.
  if (!cb->write(platform::ClipboardContent{plain, html_fragment, rtf})) {
    return Err("Couldn't prepare formatted text for insertion.");
  }
  QH_TRY_STATUS(verify_clipboard_text(rtf, cb->read(platform::ClipboardFormat::Rtf), true));
  // The clipboard holds the fragment in the form html_payload gives it, so that form is the one to
  // compare with, not the bare fragment.
  QH_TRY_STATUS(
      verify_clipboard_text(cb->html_payload(html_fragment), cb->read(platform::ClipboardFormat::Html), true));
  QH_TRY_STATUS(verify_clipboard_text(plain, cb->read_text(), false));
  return {};
}

void clear_clipboard_if_unchanged(const AppHandle& app, const std::string& rtf) {
  auto cb = system_clipboard(app);
  if (!cb) return;
  auto back = cb->read(platform::ClipboardFormat::Rtf);
  // Matching RTF is taken as proof that the clipboard is still ours. Clearing writes an empty
  // text, and its result is ignored because nothing is left to try.
  if (verify_clipboard_text(rtf, back, true)) (void)cb->write_text("");
}

Result<PasteTargetHandle> restore_paste_target(const AppHandle& app) {
  auto worker = app.state<UiaWorker>();
  if (!worker) return Err(std::string(kNoWorker));
  auto token = worker->current_target_token();
  if (!token) return Err(std::string(kNoTarget));
  if (worker->restore_target_focus(*token)) return PasteTargetHandle{worker, *token};
  // The target could not be focused, so its token is finished here. On success the token stays
  // open for the caller, which still needs it to verify the insertion.
  worker->finish_target(*token);
  return Err(std::string(kTargetUnavailable));
}

void notify_insertion_fallback(const AppHandle& app, const OperationContext& context, const std::string& message) {
  QH_WARN(kLogTarget, "Insertion fallback operation={}: {}", context.operation_id.to_string(), message);
  (void)companion_windows(app)->report_recording_error(app, context, message);
}

void show_outcome_on_overlay(const AppHandle& app, InsertionOutcome outcome) {
  auto windows = companion_windows(app);
  switch (outcome) {
    case InsertionOutcome::PastedVerified:
      return windows->set_overlay_state(app, "inserted", std::nullopt);
    case InsertionOutcome::PasteSentUnverified:
      return windows->set_overlay_state(app, "sent", std::nullopt);
    case InsertionOutcome::ClipboardReady:
      return windows->show_copied_overlay(app);
  }
}

void show_insertion_outcome(const AppHandle& app, InsertionOutcome outcome, const Uuid& operation_id) {
  QH_ASSERT_MAIN_THREAD();
  show_outcome_on_overlay(app, outcome);
  // Closes a target that paste_text_into_target left open for keep_target. It goes by operation id
  // because no token reaches this function.
  if (auto worker = app.state<UiaWorker>()) worker->release_target_for_operation(operation_id);
}

// A window that does not exist, or whose focus cannot be read, counts as not focused.
bool is_own_window_focused(const AppHandle& app) {
  for (std::string_view label : {"main", "recording_overlay", "recording_controls"}) {
    auto window = app.window(label);
    if (!window) continue;
    auto focused = window->is_focused();
    if (focused && *focused) return true;
  }
  return false;
}

Status send_control_chord(platform::KeyboardSimulator* keyboard, platform::Key key,
                          const std::array<std::string_view, 4>& failures) {
  if (!keyboard) return Err("Keyboard simulator failed to initialize: no keyboard input is available");
  using platform::Key;
  using platform::KeyEvent;
  // Events are sent one at a time so that a failure can be tied to its step. failures[i] belongs
  // to steps[i] and must hold one {} for the cause.
  const KeyEvent steps[] = {{Key::Control, true}, {key, true}, {key, false}, {Key::Control, false}};
  std::vector<Key> held;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    if (auto sent = keyboard->send(std::span(&steps[i], 1)); !sent) {
      // Keys still down are released in reverse order, or the user would be left with a stuck
      // Control. If releasing V fails, `held` is {Control, V}, so V is released and then Control.
      // A key whose press failed was not added.
      for (auto it = held.rbegin(); it != held.rend(); ++it) {
        const KeyEvent release{*it, false};
        (void)keyboard->send(std::span(&release, 1));
      }
      return Err(fmt::format(fmt::runtime(failures[i]), sent.error()));
    }
    if (steps[i].down) {
      held.push_back(steps[i].key);
    } else {
      std::erase(held, steps[i].key);
    }
  }
  return {};
}

Status send_paste_shortcut(const AppHandle& app) {
  return send_control_chord(app.state<platform::KeyboardSimulator>().get(), platform::Key::V,
                            {"Failed to press modifier key: {}", "Failed to press V key: {}",
                             "Failed to release V key: {}", "Failed to release modifier key: {}"});
}

// An error means that nothing could be prepared or that the operation lapsed. ClipboardReady is a
// normal result: the text is on the clipboard, but the paste was not confirmed.
Result<InsertionOutcome> paste_text_into_target(const std::string& text, const AppHandle& app, UserSession& session,
                                                const OperationContext& context, bool keep_target) {
  QH_ASSERT_MAIN_THREAD();
  if (!still_current(session, context, "writing the clipboard")) return Err(std::string(kStale));
  if (auto written = write_text_verified(text, app); !written) {
    QH_ERROR(kLogTarget, "Failed to write to clipboard: {}", written.error());
    return Err(std::string(kCouldNotPrepare));
  }
  // Gives the new clipboard contents time to settle before the target is asked to paste them.
  pause(app, 50ms);
  if (!still_current(session, context, "restoring the paste target")) {
    // The operation lapsed during the wait, so its text is taken off the clipboard again unless
    // something else has replaced it.
    clear_if_holds_text(app, text);
    return Err(std::string(kStale));
  }
  auto target = restore_paste_target(app);
  if (!target) {
    // Without a target no keystroke is sent, since it would land in whatever window has the focus.
    notify_insertion_fallback(app, context, target.error());
    return InsertionOutcome::ClipboardReady;
  }
  auto& worker = *target->worker;
  const std::string& token = target->token;
  if (!still_current(session, context, "the paste keystroke")) {
    worker.finish_target(token);
    return Err(std::string(kStale));
  }
  // Starts from the fallback result, so a failed keystroke and a lost target need no assignment of
  // their own.
  InsertionOutcome outcome = InsertionOutcome::ClipboardReady;
  bool reached = false;
  if (auto sent = session.send_paste_for_operation(context); !sent) {
    QH_WARN(kLogTarget, "Auto-paste failed ({}), text remains in clipboard", sent.error());
  } else {
    // The target handles the keystroke in its own time; verifying at once could miss the change.
    pause(app, 100ms);
    switch (worker.verify_insertion(token)) {
      case VerifyAnswer::Changed:
        outcome = InsertionOutcome::PastedVerified;
        reached = true;
        QH_DEBUG(kLogTarget, "Paste completed successfully ({} chars)", text.size());
        break;
      // The keystroke went out but its effect could not be seen. This counts as reached, so no
      // fallback notice is shown that would invite a second paste.
      case VerifyAnswer::Unobserved:
        outcome = InsertionOutcome::PasteSentUnverified;
        reached = true;
        QH_DEBUG(kLogTarget, "Paste command was sent but insertion could not be observed");
        break;
      case VerifyAnswer::Lost:
        QH_WARN(kLogTarget, "Paste target lost focus during insertion; text remains in clipboard");
        break;
    }
  }
  if (!still_current(session, context, "the paste's outcome")) {
    worker.finish_target(token);
    return Err(std::string(kStale));
  }
  // The target stays open only if the caller asked for it, the paste reached it and it is still
  // the current one. With keep_target set but the answer Lost, `reached` is false and the token is
  // finished.
  if (!(keep_target && reached && worker.is_current_target(token))) worker.finish_target(token);
  QH_INFO(kLogTarget, "Insertion result operation={} result={}", context.operation_id.to_string(), log_name(outcome));
  if (outcome == InsertionOutcome::ClipboardReady) notify_insertion_fallback(app, context, std::string(kNotConfirmed));
  return outcome;
}

// Same path as paste_text_into_target, with RTF, HTML and plain text on the clipboard together. It
// has no keep_target, so the token is finished whatever the paste gives.
Result<InsertionOutcome> paste_rich_text_into_target(const std::string& rtf, const std::string& html,
                                                     const std::string& plain, const AppHandle& app,
                                                     UserSession& session, const OperationContext& context) {
  QH_ASSERT_MAIN_THREAD();
  if (!still_current(session, context, "the rich-text paste")) return Err(std::string(kStale));
  QH_DEBUG(kLogTarget, "Pasting RTF with plain text fallback (rtf={} bytes)", rtf.size());
  if (!still_current(session, context, "writing the rich text")) return Err(std::string(kStale));
  if (auto written = write_formatted_clipboard(app, rtf, html, plain); !written) {
    QH_WARN(kLogTarget, "Formatted clipboard preparation failed: {}", written.error());
    if (!still_current(session, context, "the plain-text fallback")) return Err(std::string(kStale));
    // If the formatted write fails, only the plain text is put on the clipboard and no paste is
    // attempted. The caller gets ClipboardReady, or the write's own error if that fails too.
    QH_TRY_STATUS(write_text_verified(plain, app));
    return InsertionOutcome::ClipboardReady;
  }
  pause(app, 100ms);
  if (!still_current(session, context, "restoring the paste target")) {
    clear_clipboard_if_unchanged(app, rtf);
    return Err(std::string(kStale));
  }
  auto target = restore_paste_target(app);
  if (!target) {
    // Restoring focus can take time, so the context is checked once more: a live operation gets
    // the notice, a lapsed one has its clipboard contents cleared.
    if (still_current(session, context, "the clipboard fallback")) {
      notify_insertion_fallback(app, context, target.error());
      return InsertionOutcome::ClipboardReady;
    }
    clear_clipboard_if_unchanged(app, rtf);
    return Err(std::string(kStale));
  }
  auto& worker = *target->worker;
  const std::string& token = target->token;
  if (!still_current(session, context, "the paste keystroke")) {
    worker.finish_target(token);
    clear_clipboard_if_unchanged(app, rtf);
    return Err(std::string(kStale));
  }
  InsertionOutcome outcome = InsertionOutcome::ClipboardReady;
  if (auto sent = session.send_paste_for_operation(context); !sent) {
    QH_ERROR(kLogTarget, "RTF paste failed: {}", sent.error());
  } else {
    pause(app, 200ms);
    // Converts the answer by its number, so VerifyAnswer and InsertionOutcome must list matching
    // values in the same order. paste_text_into_target spells out the same mapping by name;
    // reordering either enum would change results here without a compile error.
    outcome = static_cast<InsertionOutcome>(static_cast<int>(worker.verify_insertion(token)));
  }
  // Finished before the context check, so that the lapsed and the normal way out both let go of
  // the target.
  worker.finish_target(token);
  if (!still_current(session, context, "the paste's outcome")) {
    clear_clipboard_if_unchanged(app, rtf);
    return Err(std::string(kStale));
  }
  QH_INFO(kLogTarget, "Insertion result operation={} result={}", context.operation_id.to_string(), log_name(outcome));
  if (outcome == InsertionOutcome::ClipboardReady) notify_insertion_fallback(app, context, std::string(kNotConfirmed));
  return outcome;
}

// Success means that the keystroke was sent; the insertion is not verified here. A failed paste is
// an error even though the text is on the clipboard, and the message says so.
Status paste_via_clipboard(const std::string& text, const AppHandle& app, UserSession& session,
                           const OperationContext& context) {
  QH_ASSERT_MAIN_THREAD();
  QH_TRY_STATUS(write_text_verified(text, app));
  pause(app, 50ms);
  // The keystroke goes only to the operation's own field: the user may have moved on to another
  // window (another patient's chart) since the dictation started.
  if (!still_current(session, context, "the paste keystroke")) return stale();
  auto target = restore_paste_target(app);
  if (!target) {
    QH_WARN(kLogTarget, "Auto-paste failed ({}), text remains in clipboard for manual paste", target.error());
    notify_insertion_fallback(app, context, target.error());
    return Err(fmt::format("Auto-paste failed: {} - text copied to clipboard", target.error()));
  }
  if (auto sent = session.send_paste_for_operation(context); !sent) {
    QH_WARN(kLogTarget, "Auto-paste failed ({}), text remains in clipboard for manual paste", sent.error());
    return Err(fmt::format("Auto-paste failed: {} - text copied to clipboard", sent.error()));
  }
  QH_DEBUG(kLogTarget, "Paste completed successfully ({} chars)", text.size());
  return {};
}

// Types the text one character at a time and turns each line feed into the Enter key. If typing
// breaks off, the remainder is pasted. For "ab\ncd" with a failure at "d", `typed` is 4 and only
// "d" goes to the clipboard.
Status type_text(const std::string& text, const AppHandle& app, UserSession& session, const OperationContext& context) {
  QH_ASSERT_MAIN_THREAD();
  if (text.empty()) return {};
  auto keyboard = app.state<platform::KeyboardSimulator>();
  std::size_t typed = 0;  // bytes of `text` already in the target
  // Runs at once and returns the failure text, or nothing when the whole text was typed. It moves
  // `typed` forward only after a successful send.
  auto failure = [&]() -> std::optional<std::string> {
    if (!keyboard) return std::string("Keyboard simulator failed to initialize: no keyboard input is available");
    std::size_t pos = 0;
    while (true) {
      // Without a further line feed, find returns npos, and the minimum makes the end of the text
      // the end of the line.
      const std::size_t end = std::min(text.find('\n', pos), text.size());
      bool first = true;
      for (std::size_t i = pos; i < end;) {
        std::size_t len = 1;
        // The lead byte gives the length of a UTF-8 character, so its bytes are sent together:
        // 0xC3 starts two bytes, 0xE2 three. A stray continuation byte such as 0xA9 falls below
        // 0xC0 and is sent alone.
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead >= 0xF0)
          len = 4;
        else if (lead >= 0xE0)
          len = 3;
        else if (lead >= 0xC0)
          len = 2;
        // A character cut off at the end of the line must not reach past the line feed or the end
        // of the text.
        len = std::min(len, end - i);
        if (!first) pause(app, 2ms);
        first = false;
        if (auto r = keyboard->type_text(std::string_view(text).substr(i, len)); !r) {
          return fmt::format("Failed to type text: {}", r.error());
        }
        i += len;
        typed = i;
      }
      if (end >= text.size()) return std::nullopt;
      pause(app, 4ms);
      static constexpr platform::KeyEvent enter[] = {{platform::Key::Enter, true}, {platform::Key::Enter, false}};
      // If Enter fails, `typed` still points at the line feed, so the pasted remainder begins with
      // it and the line break is not lost.
      if (auto r = keyboard->send(enter); !r) return fmt::format("Failed to press Return: {}", r.error());
      typed = end + 1;
      pause(app, 6ms);
      // For text ending in a line feed, pos now equals the size; the next pass types nothing and
      // returns success.
      pos = end + 1;
    }
  }();
  if (!failure) {
    QH_DEBUG(kLogTarget, "Typed streaming delta ({} chars)", text.size());
    return {};
  }
  QH_WARN(kLogTarget, "Direct typing failed ({}), falling back to clipboard paste", *failure);
  // Only what is not in the target yet: the typed characters stay where they are.
  const std::string rest = text.substr(typed);
  if (rest.empty()) return {};
  return paste_via_clipboard(rest, app, session, context);
}

namespace {

class PipelineTextInsertion final : public dictation::TextInsertion {
 public:
  // The clipboard:: prefix is needed: the bare name would find this method and call itself.
  bool is_own_window_focused(const AppHandle& app) override { return clipboard::is_own_window_focused(app); }
  Result<InsertionOutcome> paste_text_into_target(const std::string& text, const AppHandle& app,
                                                  const std::shared_ptr<UserSession>& session,
                                                  const OperationContext& context, bool keep_target) override {
    // The free function takes a reference, so a missing session is answered here as a lapsed
    // operation.
    if (!session) return Err(std::string(kStale));
    return clipboard::paste_text_into_target(text, app, *session, context, keep_target);
  }
  Status write_text_verified(const AppHandle& app, const std::string& text) override {
    return clipboard::write_text_verified(text, app);
  }
};

// Holds the worker weakly, so this service does not keep it alive after its owner lets go.
class WorkerPasteTargets final : public dictation::PasteTargets {
 public:
  explicit WorkerPasteTargets(std::weak_ptr<UiaWorker> worker) : worker_(std::move(worker)) {}
  void capture_paste_target(const Uuid& operation_id, bool attempt, bool lenient,
                            std::function<void(bool captured)> on_answer) override {
    auto worker = worker_.lock();
    if (!worker) {
      // With the worker gone the callback is answered at once, within this call, so a caller
      // waiting for it is not left hanging. An empty callback is allowed.
      if (on_answer) on_answer(false);
      return;
    }
    worker->begin_capture_paste_target(operation_id, attempt, lenient, std::move(on_answer));
  }
  void release_target_for_operation(const Uuid& operation_id) override {
    if (auto worker = worker_.lock()) worker->release_target_for_operation(operation_id);
  }

 private:
  std::weak_ptr<UiaWorker> worker_;
};

}  // namespace

void register_insertion_services(const AppHandle& app) {
  app.manage<dictation::TextInsertion>(std::make_shared<PipelineTextInsertion>());
  // PasteTargets is registered only if the worker is already there, so the worker has to be
  // registered before this call. Text insertion is registered either way.
  if (auto worker = app.state<UiaWorker>()) {
    app.manage<dictation::PasteTargets>(std::make_shared<WorkerPasteTargets>(worker));
  }
}

}  // namespace clipboard
}  // namespace qh
