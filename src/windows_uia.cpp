/*
 * Serves paste-target requests one at a time on a worker thread and gives callers answers they can
 * wait for. A capture stores the focused field under a token; a restore saves the present focus,
 * brings the field back and records its value and caret; a verify compares the field with that
 * record; a last step gives the focus back. For one token the calls have to come in that order.
 * The worker's maps belong to its thread and need no lock, while the client side guards its slot
 * and its cancel flags with separate mutexes.
 */
#include "windows_uia.hpp"

#include <algorithm>
#include <cctype>

#include "audio_toolkit/unicode.hpp"
#include "core/thread.hpp"

namespace qh {

using platform::AccessibleDesktop;
using platform::UiElement;
using platform::WindowId;
using SteadyClock = std::chrono::steady_clock;

namespace uia {

// Only ASCII letters are lowered, which is enough for the ASCII needles. A match anywhere in the
// path counts, folders included: "C:\Citrix\client.exe" gives true through its folder.
bool is_remote_session_client_path(std::string_view image_path) {
  std::string lower(image_path);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view needle : {"citrix", "msrdc", "remote desktop", "windowsapp", "horizon"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

namespace {

// The longest wait for a field to report the focus after it was asked for; with a pause of 25 ms
// that is about 30 looks.
constexpr auto kFocusPoll = std::chrono::milliseconds(750);
constexpr auto kPollInterval = std::chrono::milliseconds(25);

// What is remembered of a captured field. The pid alone could later belong to another process, so
// the process identity is kept beside it. The baseline and paste_range are empty until
// restore_target_inner fills them.
struct PasteTarget {
  std::shared_ptr<UiElement> element;
  platform::RuntimeId runtime_id;
  std::uint32_t pid = 0;
  platform::ProcessIdentity identity;
  WindowId top_window = 0;
  // Empty when the element reports no window or the handle 0; target_has_focus turns 0 into empty
  // as well before it compares.
  std::optional<WindowId> element_window;
  std::optional<std::string> baseline;
  // The caret or selection the user left in the field when the dictation started, and the one the
  // paste goes to (the text outside it is the user's and must still be there afterwards).
  std::optional<platform::TextRange> captured_range;
  std::optional<platform::TextRange> paste_range;
  bool lenient = false;
};

// The byte offset of character `chars` of a text (its size when it has fewer characters).
std::size_t byte_offset(std::string_view text, std::size_t chars) {
  // Steps by the decoded length of each character: in the UTF-8 text "aé b" character 2, the
  // space, starts at byte 3.
  std::size_t i = 0;
  for (; i < text.size() && chars > 0; --chars) i += audio_toolkit::unicode::decode(text, i).len;
  return i;
}

// Whether `after` still holds the text of `before` outside `range`: what was before the range at
// its start and what was after it at its end.
bool keeps_text_outside(std::string_view before, std::string_view after, platform::TextRange range) {
  const std::size_t start = byte_offset(before, range.start);
  const std::size_t end = std::max(start, byte_offset(before, range.end));
  const std::string_view head = before.substr(0, start);
  const std::string_view tail = before.substr(end);
  // The size check keeps head and tail from sharing bytes: with "abab" and an empty range at 2,
  // the text "ab" starts and ends correctly but has 2 bytes where 4 are needed.
  return after.size() >= head.size() + tail.size() && after.starts_with(head) && after.ends_with(tail);
}

// Where the focus was before a restore moved it. The control is that of the restore itself, so the
// way back must also begin within the restore's 5-second deadline and before its cancellation.
struct PreviousFocus {
  WindowId foreground = 0;
  std::shared_ptr<UiElement> element;
  RequestControl control;
  std::optional<platform::TextRange> range;  // the element's caret or selection then
};

// Keyboard-focusable, enabled, not a password field; with a value interface it must be writable,
// without one (or an unreadable read-only flag) only the lenient rule accepts it.
bool is_editable_target(const UiElement& e, bool lenient) {
  auto focusable = e.is_keyboard_focusable();
  auto password = e.is_password();
  auto enabled = e.is_enabled();
  // A property that cannot be read counts against the element: an unknown password state is
  // refused just as a password field is.
  if (!focusable || !password || !enabled) return false;
  if (!*focusable || *password || !*enabled) return false;
  if (e.has_value()) {
    if (auto ro = e.value_read_only()) return !*ro;
  }
  return lenient;
}

// A slow accessibility call holds up the requests behind it; the clients' time-outs end their own
// waiting, not the call.
class Worker {
 public:
  explicit Worker(std::shared_ptr<AccessibleDesktop> desktop) : desktop_(std::move(desktop)) {}

  void run(Channel<UiaRequest>& requests) {
    while (auto request = requests.recv()) {
      if (std::holds_alternative<Shutdown>(*request)) break;
      std::visit([this](auto& r) { handle(r); }, *request);
    }
    // The stored elements are let go before the desktop they came from, on the thread that used
    // them.
    targets_.clear();
    previous_.clear();
    desktop_.reset();
  }

 private:
  // The strict rule is tried first even for a lenient request, so an ordinary field is stored as
  // strict and is held to the strict rule later. The second pass asks for the focused element
  // anew.
  void handle(Capture& r) {
    bool ok = capture(r.token, false);
    if (!ok && r.lenient) ok = capture(r.token, true);
    r.reply->send(ok);
    if (r.on_answer) r.on_answer(ok);
  }
  void handle(RestoreTarget& r) { r.reply->send(restore_target(r.token, r.control)); }
  void handle(Verify& r) { r.reply->send(static_cast<int>(verify(r.token))); }
  void handle(RestorePrevious& r) { r.reply->send(restore_previous(r.token, r.control)); }
  // Erasing an unknown token does nothing, which matters because failed captures are released too.
  void handle(Release& r) {
    targets_.erase(r.token);
    previous_.erase(r.token);
  }
  void handle(Shutdown&) {}

  bool capture(const std::string& token, bool lenient) {
    if (!desktop_) return false;
    auto element = desktop_->focused_element();
    if (!element || !is_editable_target(*element, lenient)) return false;
    auto runtime_id = element->runtime_id();
    if (!runtime_id || runtime_id->empty()) return false;
    auto pid = element->process_id();
    if (!pid || *pid == 0) return false;
    // Without this limit the lenient rule would take a focusable element without a writable value
    // in any program.
    if (lenient) {
      auto path = desktop_->process_image_path(*pid);
      if (!path || !is_remote_session_client_path(*path)) return false;
    }
    const WindowId handle = element->native_window().value_or(0);
    std::optional<WindowId> element_window;
    WindowId top = 0;
    // A valid handle leads to its root window, or stands for itself when it has no valid root.
    // Otherwise the foreground window is used, provided the field's own process owns it.
    if (handle != 0 && desktop_->is_window(handle)) {
      element_window = handle;
      const WindowId root = desktop_->root_window(handle);
      top = root != 0 && desktop_->is_window(root) ? root : handle;
    } else {
      if (handle != 0) element_window = handle;
      top = desktop_->foreground_window();
      if (top == 0 || desktop_->window_process(top) != *pid) return false;
    }
    // A root window can belong to another process than the field inside it; such a field is
    // refused, since the later checks expect one pid for both.
    if (desktop_->window_process(top) != *pid) return false;
    auto identity = desktop_->process_identity(*pid);
    if (!identity) return false;
    targets_[token] = PasteTarget{element,      *runtime_id,    *pid,         *identity,
                                  top,          element_window, std::nullopt, element->selection_range(),
                                  std::nullopt, lenient};
    return true;
  }

  // Element, process, window and runtime id must all agree with the capture; a process or runtime
  // id that can no longer be read compares unequal. Editability is asked again because the field
  // may have become disabled or read-only since.
  bool target_has_focus(const PasteTarget& t) {
    auto focused = desktop_->focused_element();
    if (!focused || !focused->same_as(*t.element)) return false;
    if (focused->process_id() != std::optional<std::uint32_t>(t.pid)) return false;
    std::optional<WindowId> window = focused->native_window();
    if (window == std::optional<WindowId>(0)) window.reset();
    if (window != t.element_window) return false;
    if (focused->runtime_id() != std::optional<platform::RuntimeId>(t.runtime_id)) return false;
    return is_editable_target(*focused, t.lenient);
  }

  bool restore_target(const std::string& token, const RequestControl& control) {
    const bool answer = restore_target_inner(token, control);
    // The saved focus shares this control, so once the request is over restore_previous would
    // refuse it anyway.
    if (!control.may_continue()) previous_.erase(token);
    return answer;
  }

  bool restore_target_inner(const std::string& token, const RequestControl& control) {
    if (!desktop_ || !control.may_continue()) return false;
    // The present focus is saved before the target is looked up, so that there is a way back even
    // when a later step answers false.
    PreviousFocus saved{desktop_->foreground_window(), desktop_->focused_element(), control, std::nullopt};
    if (saved.element) saved.range = saved.element->selection_range();
    if (control.may_continue()) previous_[token] = std::move(saved);
    auto it = targets_.find(token);
    if (it == targets_.end()) return false;
    if (!desktop_->input_desktop_available()) return false;
    PasteTarget& t = it->second;
    const auto identity = desktop_->process_identity(t.pid);
    // A pid or a window handle can be reused; creation time and session tell the old process from
    // a new one. A target that fails here cannot return and is erased, whereas the failures
    // further down keep it for another try.
    if (!desktop_->is_window(t.top_window) || desktop_->window_process(t.top_window) != t.pid || !identity ||
        identity->creation_time != t.identity.creation_time || identity->session_id != t.identity.session_id) {
      targets_.erase(it);
      return false;
    }
    t.paste_range.reset();
    // A field that still has the focus is left as it is: a focus request can change its caret
    // (an entry selects its whole text when it is given the focus).
    std::optional<platform::TextRange> range;
    if (desktop_->foreground_window() == t.top_window && target_has_focus(t)) {
      range = t.element->selection_range();
    } else {
      if (desktop_->is_minimized(t.top_window)) {
        if (!control.may_continue()) return false;
        desktop_->restore_window(t.top_window);
      }
      if (!desktop_->bring_to_foreground(t.top_window, [&] { return control.may_continue(); })) return false;
      if (!control.may_continue()) return false;
      // A field without the focus keeps its caret; when it cannot be read, the one of the start holds.
      range = t.element->selection_range();
      if (!range) range = t.captured_range;
      if (!t.element->set_focus()) return false;
      if (!wait_for_focus(token, t, control)) return false;
      if (range && !put_caret_back(t, *range)) return false;
    }
    // The value is read last, once focus and caret are settled, so that verify measures the paste
    // and not what the focus change did to the field.
    auto value = t.element->value();
    if (!control.may_continue() || !targets_.contains(token)) return false;
    t.baseline = value;
    t.paste_range = range;
    // A strict target without a readable value is refused, as nothing could confirm the paste. A
    // lenient one goes on, and verify then answers Unobserved while it keeps the focus.
    return value.has_value() || t.lenient;
  }

  // The focus may arrive some time after set_focus returns. Each round looks before it checks the
  // elapsed time, so a focus that arrives during the last pause still counts.
  bool wait_for_focus(const std::string& token, const PasteTarget& t, const RequestControl& control) {
    const auto start = SteadyClock::now();
    while (control.may_continue() && targets_.contains(token)) {
      if (target_has_focus(t)) return true;
      if (SteadyClock::now() - start >= kFocusPoll) return false;
      std::this_thread::sleep_for(kPollInterval);
    }
    return false;
  }

  // After a focus request, the caret or selection is put back where the user left it; a field that
  // keeps another selection is not pasted into, since the paste would replace the user's text.
  bool put_caret_back(PasteTarget& t, platform::TextRange range) {
    if (t.element->selection_range() == range) return true;
    (void)t.element->set_selection_range(range);
    // The range is read back because the result of the set call is not used; a range that cannot
    // be read compares unequal and gives false.
    return t.element->selection_range() == range;
  }

  // With the baseline "Hello world" and "world" selected (6 to 11), the value "Hello there" gives
  // Changed; the value "there" gives Lost, because the "Hello " before the selection is gone.
  VerifyAnswer verify(const std::string& token) {
    if (!desktop_) return VerifyAnswer::Lost;
    auto it = targets_.find(token);
    if (it == targets_.end()) return VerifyAnswer::Lost;
    const PasteTarget& t = it->second;
    if (!target_has_focus(t)) return VerifyAnswer::Lost;
    if (!t.baseline) return VerifyAnswer::Unobserved;
    auto value = t.element->value();
    if (!value) return VerifyAnswer::Unobserved;
    if (*value == *t.baseline) return VerifyAnswer::Lost;
    // Text the user had outside the place of the paste is gone: this is no paste to confirm.
    if (t.paste_range && !keeps_text_outside(*t.baseline, *value, *t.paste_range)) return VerifyAnswer::Lost;
    return VerifyAnswer::Changed;
  }

  bool restore_previous(const std::string& token, const RequestControl& control) {
    if (!desktop_ || !control.may_continue()) return false;
    // The record is taken out of the map at once, so a saved focus is used one time at most,
    // whatever the outcome.
    auto node = previous_.extract(token);
    if (node.empty()) return false;
    PreviousFocus saved = std::move(node.mapped());
    if (!saved.control.may_continue()) return false;
    auto may_continue = [&] { return control.may_continue() && saved.control.may_continue(); };
    if (!desktop_->input_desktop_available()) return false;
    // A former foreground window that is gone does not end the attempt: a saved element is still
    // given the focus, but the answer is then false.
    bool window_ok = true;
    if (saved.foreground != 0) {
      window_ok =
          desktop_->is_window(saved.foreground) && desktop_->bring_to_foreground(saved.foreground, may_continue);
    }
    if (!saved.element) return window_ok && may_continue();
    if (!may_continue()) return false;
    // An element that has the focus already keeps it, and its caret stays after the pasted text.
    if (auto focused = desktop_->focused_element(); focused && focused->same_as(*saved.element)) {
      return window_ok && may_continue();
    }
    if (!saved.element->set_focus()) return false;
    // The element may have changed its selection on receiving the focus. Failing to put it back
    // does not alter the answer here, unlike in the target field, where a paste would follow.
    if (saved.range && saved.element->selection_range() != saved.range) {
      (void)saved.element->set_selection_range(*saved.range);
    }
    return window_ok && may_continue();
  }

  std::shared_ptr<AccessibleDesktop> desktop_;
  std::map<std::string, PasteTarget> targets_;
  std::map<std::string, PreviousFocus> previous_;
};

}  // namespace
}  // namespace uia

Result<std::shared_ptr<UiaWorker>> UiaWorker::spawn(std::shared_ptr<platform::AccessibleDesktop> desktop) {
  std::shared_ptr<UiaWorker> worker(new UiaWorker());
  try {
    // The thread shares the channel and owns its hold on the desktop but never refers to the
    // UiaWorker, so a detached thread can finish after that object is gone.
    worker->thread_ = spawn_named_thread(
        kUiaWorkerThreadName, [requests = worker->requests_, desktop = std::move(desktop)](std::stop_token) mutable {
          uia::Worker w(std::move(desktop));
          w.run(*requests);
        });
  } catch (const std::system_error&) {
    return Err("failed to spawn UIA worker thread");
  }
  return worker;
}

// The cancel flags are raised before Shutdown is queued, so that a focus request under way stops
// at its next check and the join does not have to wait for its deadline.
UiaWorker::~UiaWorker() {
  {
    std::lock_guard lock(flags_mutex_);
    for (auto& [token, flag] : cancel_flags_) flag->store(true);
    cancel_flags_.clear();
  }
  requests_->try_send(uia::Shutdown{});
  std::jthread thread;
  {
    std::lock_guard lock(thread_mutex_);
    thread = std::move(thread_);
  }
  if (thread.joinable()) {
    // The last reference may be dropped on the worker thread itself, for instance by an on_answer
    // callback. A thread cannot join itself, so it is detached there.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

// A focus request under way shares the flag and sees it raised; a later one finds no flag and
// fails without reaching the worker. The worker's own records go when it handles the Release.
bool UiaWorker::release_token(const std::string& token) {
  {
    std::lock_guard lock(flags_mutex_);
    if (auto it = cancel_flags_.find(token); it != cancel_flags_.end()) {
      it->second->store(true);
      cancel_flags_.erase(it);
    }
  }
  requests_->try_send(uia::Release{token});
  return true;
}

void UiaWorker::begin_capture_paste_target(const Uuid& operation_id, bool attempt, bool lenient,
                                           std::function<void(bool captured)> on_answer) {
  std::lock_guard slot_lock(slot_mutex_);
  // A capture of an earlier operation still under way is let go like a captured target.
  if (auto pending = std::exchange(slot_.pending, std::nullopt)) release_token(pending->token);
  if (auto old = std::exchange(slot_.token, std::nullopt)) release_token(*old);
  // Armed even when no capture follows, so that the release for this operation is recognised and
  // answers true.
  slot_.armed = true;
  slot_.operation_id = operation_id;
  if (!attempt) {
    // Here, and after a failed send below, on_answer runs on the caller's thread with the slot
    // locked, so it must not call a slot operation such as current_target_token, which locks the
    // same mutex.
    if (on_answer) on_answer(false);
    return;
  }
  const std::string token = Uuid::new_v4().to_string();
  {
    std::lock_guard lock(flags_mutex_);
    // focus_request refuses a token without a flag, so the flag is made together with the token.
    cancel_flags_[token] = std::make_shared<std::atomic<bool>>(false);
  }
  auto [tx, rx] = oneshot<bool>();
  if (!requests_->try_send(
          uia::Capture{token, lenient, std::make_shared<OneShotSender<bool>>(std::move(tx)), on_answer})) {
    release_token(token);
    if (on_answer) on_answer(false);
    return;
  }
  slot_.pending = PendingCapture{token, std::move(rx)};
}

// Leaves nothing pending, whatever the outcome. No answer in time counts as a failed capture; the
// Release is queued after the Capture, so a target stored late is erased again.
void UiaWorker::settle_capture() {
  auto pending = std::exchange(slot_.pending, std::nullopt);
  if (!pending) return;
  auto answer = pending->answer.wait_for(kReplyTimeout);
  if (answer && *answer) {
    slot_.token = pending->token;
  } else {
    release_token(pending->token);
  }
}

std::optional<std::string> UiaWorker::capture_paste_target(const Uuid& operation_id, bool attempt, bool lenient) {
  begin_capture_paste_target(operation_id, attempt, lenient);
  // begin_capture_paste_target locks the slot itself, so the lock can be taken only after it
  // returns.
  std::lock_guard slot_lock(slot_mutex_);
  settle_capture();
  return slot_.token;
}

bool UiaWorker::release_target_for_operation(const Uuid& operation_id) {
  std::lock_guard slot_lock(slot_mutex_);
  // The id keeps a late end of an older operation from dropping a newer target: once B has armed
  // the slot, a release for A answers false and changes nothing.
  if (!slot_.armed || slot_.operation_id != operation_id) return false;
  // A capture still under way is let go without waiting for it.
  if (auto pending = std::exchange(slot_.pending, std::nullopt)) release_token(pending->token);
  if (auto old = std::exchange(slot_.token, std::nullopt)) release_token(*old);
  slot_.armed = false;
  return true;
}

std::optional<std::string> UiaWorker::current_target_token() {
  std::lock_guard lock(slot_mutex_);
  settle_capture();
  return slot_.token;
}

bool UiaWorker::is_current_target(const std::string& token) {
  std::lock_guard lock(slot_mutex_);
  settle_capture();
  return slot_.token == token;
}

bool UiaWorker::focus_request(const std::string& token, bool restore_target) {
  std::shared_ptr<std::atomic<bool>> cancel;
  {
    std::lock_guard lock(flags_mutex_);
    auto it = cancel_flags_.find(token);
    if (it == cancel_flags_.end()) return false;
    cancel = it->second;
  }
  // Both sides work to the same deadline; done is how the client tells the worker that it no
  // longer waits.
  uia::RequestControl control{cancel, std::make_shared<std::atomic<bool>>(false), SteadyClock::now() + kReplyTimeout};
  auto [tx, rx] = oneshot<bool>();
  auto reply = std::make_shared<OneShotSender<bool>>(std::move(tx));
  const bool sent = restore_target ? requests_->try_send(uia::RestoreTarget{token, control, reply})
                                   : requests_->try_send(uia::RestorePrevious{token, control, reply});
  // Lets go of the client's share of the sender, which then lives only as long as the request
  // holds it.
  reply.reset();
  if (sent) {
    auto answer = rx.wait_for(kReplyTimeout);
    // Even a true answer is refused when the token was released or the deadline passed in the
    // meantime.
    if (answer && SteadyClock::now() < control.deadline && !cancel->load()) return *answer;
  }
  // Stops the worker at its next check and also voids a previous focus saved under this control.
  control.done->store(true);
  return false;
}

bool UiaWorker::restore_target_focus(const std::string& token) {
  if (!is_current_target(token)) return false;
  if (!focus_request(token, true)) return false;
  // The slot is not locked during the wait, so another operation may have replaced the target; the
  // token is checked again before success is reported.
  return is_current_target(token);
}

VerifyAnswer UiaWorker::verify_insertion(const std::string& token) {
  if (!is_current_target(token)) return VerifyAnswer::Lost;
  auto [tx, rx] = oneshot<int>();
  if (!requests_->try_send(uia::Verify{token, std::make_shared<OneShotSender<int>>(std::move(tx))})) {
    return VerifyAnswer::Lost;
  }
  auto answer = rx.wait_for(kReplyTimeout);
  if (!answer || !is_current_target(token)) return VerifyAnswer::Lost;
  // The answer travels as an int; a number outside 0 to 2 becomes Lost instead of being cast to an
  // enumerator that does not exist.
  if (*answer < 0 || *answer > 2) return VerifyAnswer::Lost;
  return static_cast<VerifyAnswer>(*answer);
}

bool UiaWorker::finish_target(const std::string& token) {
  if (!is_current_target(token)) return false;
  // This has to come before the release, which would raise the cancel flag and erase the saved
  // focus that the request needs.
  const bool answer = focus_request(token, false);
  std::lock_guard slot_lock(slot_mutex_);
  settle_capture();
  // A new capture may have taken the slot during the wait; it is cleared only while it still holds
  // this token.
  if (slot_.token == token) {
    release_token(token);
    slot_.token.reset();
    slot_.armed = false;
  }
  return answer;
}

}  // namespace qh
