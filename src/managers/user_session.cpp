/*
 * Tracks who is signed in and which recording operation is current, so that delayed work takes
 * effect only while both still match. An operation context copies the user id and the user and
 * recording counters; a change of user, a logout or a cancellation drops the current operation,
 * after which older contexts fail validation. Logins and logouts carry tickets from one counter,
 * and a step holding anything but the newest ticket is refused. mutex_ guards the state. Where
 * transition_mutex_ is needed too it is taken first, which keeps new tickets from being issued
 * during a user switch.
 */
#include "managers/user_session.hpp"

#include <condition_variable>
#include <ctime>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/os_time.hpp"
#include "managers/last_scribe_cache.hpp"
#include "managers/local_scribes.hpp"
#include "platform/app_handle.hpp"

namespace qh {
namespace {

constexpr const char* kStale = "Operation context is stale";
constexpr const char* kLogTarget = "user_session";

// Raises a counter by one; at the largest value it stays and the step fails with "<name> exhausted".
Status raise(std::uint64_t& counter, const char* name) {
  // Wrapping round to zero would let contexts and tickets from long ago match again, so the step
  // fails instead.
  if (counter == std::numeric_limits<std::uint64_t>::max()) return Err(fmt::format("{} exhausted", name));
  ++counter;
  return {};
}

constexpr const char* kAuthTransition = "Authentication transition";
constexpr const char* kUserGeneration = "User generation";
constexpr const char* kRecordingGeneration = "Recording generation";

// The pointer leads into the given state and is good only until auth_state is replaced, so on the
// live state use it while holding the session lock.
const auth_state::SignedIn* signed_in(const UserSessionState& state) {
  return std::get_if<auth_state::SignedIn>(&state.auth_state);
}

Status write_clipboard(const AppHandle& app, const std::string& text) {
  auto clipboard = app ? app.state<TextClipboard>() : nullptr;
  if (!clipboard) return Err("The clipboard is not available");
  return clipboard->write_text(text);
}

}  // namespace

ojson to_json(const LogoutTicket& ticket) {
  ojson j = ojson::object();
  // Null when nobody was signed in as the logout began.
  j["userId"] = ticket.user_id ? ojson(*ticket.user_id) : ojson(nullptr);
  j["ticket"] = ticket.ticket;
  return j;
}

std::string incomplete_transcript_title(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  const std::tm local = local_calendar_time(t);
  char buffer[32];
  // The format gives 16 characters for a four-digit year, which with the final NUL fits well
  // within the buffer.
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &local);
  return fmt::format("Incomplete transcript \u2014 {}", buffer);
}

UserSession::UserSession(std::shared_ptr<PasteKeystroke> paste, Counters counters) : paste_(std::move(paste)) {
  state_.user_generation = counters.user_generation;
  state_.recording_generation = counters.recording_generation;
  state_.auth_transition = counters.auth_transition;
}

// Takes no lock: the caller must already hold mutex_, which is not recursive. The context must
// also equal the current operation, so one that was never made current fails even when its user
// and counters match.
bool UserSession::validates(const OperationContext& context) const {
  const auto* in = signed_in(state_);
  return in && in->user_id == context.user_id && state_.user_generation == context.user_generation &&
         state_.recording_generation == context.recording_generation && state_.current_operation &&
         *state_.current_operation == context;
}

std::optional<std::string> UserSession::get_current_user() const {
  std::lock_guard lock(mutex_);
  if (const auto* in = signed_in(state_)) return in->user_id;
  return std::nullopt;
}

// The lock is gone when the answer arrives, so it may already be outdated. Work that must not
// outlive its operation checks and acts under one lock, as `copy_text_for_operation` does.
bool UserSession::validate_operation_context(const OperationContext& context) const {
  std::lock_guard lock(mutex_);
  return validates(context);
}

bool still_current(const UserSession& session, const OperationContext& context, std::string_view step) {
  if (session.validate_operation_context(context)) return true;
  QH_DEBUG(kLogTarget, "Operation {} is no longer current: {} stops", context.operation_id.to_string(), step);
  return false;
}

bool still_current(const std::shared_ptr<UserSession>& session, const OperationContext& context,
                   std::string_view step) {
  // Without a session nothing can be current, so the step stops just as it does for a stale
  // context.
  if (session) return still_current(*session, context, step);
  QH_DEBUG(kLogTarget, "No user session: operation {} is not current, {} stops", context.operation_id.to_string(),
           step);
  return false;
}

std::optional<OperationContext> UserSession::current_operation() const {
  std::lock_guard lock(mutex_);
  return state_.current_operation;
}

// Raises no counter and does not make the context current, so the running operation is left
// undisturbed.
std::optional<OperationContext> UserSession::new_operation_context() const {
  std::lock_guard lock(mutex_);
  const auto* in = signed_in(state_);
  if (!in) return std::nullopt;
  return OperationContext{in->user_id, state_.user_generation, state_.recording_generation, Uuid::new_v4()};
}

// With `exclusive` a running operation blocks the new one; without it the new one takes over. With
// the counter at 4, the new operation gets 5, and a context still holding 4 no longer validates.
std::optional<OperationContext> UserSession::begin_recording_operation(bool exclusive) {
  std::lock_guard lock(mutex_);
  if (exclusive && state_.current_operation) return std::nullopt;
  const auto* in = signed_in(state_);
  if (!in) return std::nullopt;
  // Comes before any other change, so a counter that cannot be raised leaves the running operation
  // as it was.
  if (!raise(state_.recording_generation, kRecordingGeneration)) return std::nullopt;
  OperationContext context{in->user_id, state_.user_generation, state_.recording_generation, Uuid::new_v4()};
  state_.current_operation = context;
  state_.stopping_operation_id.reset();
  return context;
}

// Answers true to one caller per operation: a second stop request for the same context finds its
// id already noted and gets false, so the work of stopping is not started twice.
bool UserSession::begin_operation_stop(const OperationContext& context) {
  std::lock_guard lock(mutex_);
  if (!validates(context)) return false;
  if (state_.stopping_operation_id == context.operation_id) return false;
  state_.stopping_operation_id = context.operation_id;
  return true;
}

bool UserSession::is_operation_stopping() const {
  std::lock_guard lock(mutex_);
  // The ids are compared because the stopping id is not cleared when an operation completes and
  // may belong to an earlier one.
  return state_.current_operation && state_.stopping_operation_id &&
         *state_.stopping_operation_id == state_.current_operation->operation_id;
}

void UserSession::complete_operation(const OperationContext& context) {
  std::lock_guard lock(mutex_);
  // Only an exact match is cleared, so an older operation that finishes late cannot end the one
  // that replaced it.
  if (state_.current_operation && *state_.current_operation == context) state_.current_operation.reset();
}

void UserSession::cancel_recording_operation() {
  std::lock_guard lock(mutex_);
  (void)raise(state_.recording_generation, kRecordingGeneration);
  // Enough by itself to make the context stale, which is why a counter already at its largest
  // value can be ignored above.
  state_.current_operation.reset();
}

std::optional<std::string> UserSession::get_auth_token() const {
  std::lock_guard lock(mutex_);
  if (!signed_in(state_)) return std::nullopt;
  return state_.auth_token;
}

void UserSession::set_auth_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  // A token that arrives while a logout is pending or after it is dropped, since no signed-in user
  // is there to own it.
  if (signed_in(state_)) state_.auth_token = token;
}

Result<std::uint64_t> UserSession::begin_auth_transition() {
  // Waits for a running `switch_user`, so its ticket cannot be overtaken between its check and the
  // change of user.
  std::lock_guard transition(transition_mutex_);
  std::lock_guard lock(mutex_);
  QH_TRY_STATUS(raise(state_.auth_transition, kAuthTransition));
  return state_.auth_transition;
}

bool UserSession::is_newest_transition(std::uint64_t ticket) const {
  std::lock_guard lock(mutex_);
  return ticket == state_.auth_transition;
}

Status UserSession::set_user(std::uint64_t ticket, const std::string& user_id) {
  std::lock_guard lock(mutex_);
  if (ticket != state_.auth_transition) return Err("Authentication transition was superseded");
  // Signing in again as the same user keeps the counters, the token and a recording in progress.
  if (const auto* in = signed_in(state_); in && in->user_id == user_id) return {};
  QH_TRY_STATUS(raise(state_.user_generation, kUserGeneration));
  QH_TRY_STATUS(raise(state_.recording_generation, kRecordingGeneration));
  state_.current_operation.reset();
  state_.auth_token.reset();
  state_.auth_state = auth_state::SignedIn{user_id};
  return {};
}

// The callback runs under transition_mutex_ but not under mutex_: it may query this session, but
// starting a login or logout from it would deadlock. An outdated ticket is refused first, so the
// previous user's work is not ended for a login that no longer counts.
Status UserSession::switch_user(std::uint64_t ticket, const std::string& user_id,
                                const std::function<void()>& leave_previous) {
  std::lock_guard transition(transition_mutex_);
  if (!is_newest_transition(ticket)) return Err("Authentication transition was superseded");
  if (leave_previous) leave_previous();
  return set_user(ticket, user_id);
}

Result<LogoutTicket> UserSession::begin_logout() {
  std::lock_guard transition(transition_mutex_);
  std::lock_guard lock(mutex_);
  if (const auto* pending = std::get_if<auth_state::LogoutPending>(&state_.auth_state)) {
    // Asking again while a logout is pending returns the same ticket and raises nothing, so
    // repeated requests share one logout.
    return LogoutTicket{pending->user_id, pending->ticket};
  }
  std::optional<std::string> user;
  if (const auto* in = signed_in(state_)) user = in->user_id;
  // The new ticket also overtakes a login begun earlier: its `set_user` will find a newer number
  // and fail.
  QH_TRY_STATUS(raise(state_.auth_transition, kAuthTransition));
  const std::uint64_t ticket = state_.auth_transition;
  QH_TRY_STATUS(raise(state_.user_generation, kUserGeneration));
  QH_TRY_STATUS(raise(state_.recording_generation, kRecordingGeneration));
  state_.current_operation.reset();
  state_.auth_token.reset();
  if (user) {
    state_.auth_state = auth_state::LogoutPending{*user, ticket};
  } else {
    // With nobody signed in there is nothing to wait for, so the logout is finished at once.
    state_.auth_state = auth_state::SignedOut{};
  }
  return LogoutTicket{user, ticket};
}

std::optional<LogoutTicket> UserSession::pending_logout() const {
  std::lock_guard lock(mutex_);
  if (const auto* pending = std::get_if<auth_state::LogoutPending>(&state_.auth_state)) {
    return LogoutTicket{pending->user_id, pending->ticket};
  }
  return std::nullopt;
}

Status UserSession::commit_logout(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  const char* superseded = "Logout transition was superseded";
  if (const auto* pending = std::get_if<auth_state::LogoutPending>(&state_.auth_state)) {
    if (ticket != pending->ticket || ticket != state_.auth_transition) return Err(superseded);
    state_.auth_state = auth_state::SignedOut{};
    state_.auth_token.reset();
    return {};
  }
  // Repeating a finished commit succeeds as long as nothing newer has begun. With ticket 7, a
  // second commit is accepted, but once a login has taken 8, 7 counts as superseded.
  if (std::holds_alternative<auth_state::SignedOut>(state_.auth_state) && ticket == state_.auth_transition) return {};
  return Err(superseded);
}

// Puts the user back only if user, ticket and newest transition all still agree. Contexts from
// before the logout stay stale because both counters move on, and the token was cleared when the
// logout began, so it has to be set again.
Status UserSession::resume_after_failed_logout(std::uint64_t ticket, const std::string& user_id) {
  std::lock_guard lock(mutex_);
  const auto* pending = std::get_if<auth_state::LogoutPending>(&state_.auth_state);
  if (!pending || pending->user_id != user_id || pending->ticket != ticket || ticket != state_.auth_transition) {
    return Err("Logout transition was superseded");
  }
  QH_TRY_STATUS(raise(state_.user_generation, kUserGeneration));
  QH_TRY_STATUS(raise(state_.recording_generation, kRecordingGeneration));
  state_.current_operation.reset();
  state_.auth_state = auth_state::SignedIn{user_id};
  return {};
}

Status UserSession::copy_text_for_operation(const OperationContext& context, const AppHandle& app,
                                            const std::string& text) {
  // Held across both the check and the write, so a logout or a new recording cannot slip in
  // between and leave an old operation's text on the clipboard. The clipboard must not call back
  // into this session, which would deadlock.
  std::lock_guard lock(mutex_);
  if (!validates(context)) return Err(kStale);
  auto written = write_clipboard(app, text);
  if (!written) return Err("Failed to copy text: " + written.error());
  return {};
}

Result<std::int64_t> UserSession::save_incomplete_transcript_for_operation(const OperationContext& context,
                                                                           const AppHandle& app,
                                                                           const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    if (!validates(context)) return Err(kStale);
  }
  auto notes = app ? app.state<LocalScribesManager>() : nullptr;
  if (!notes) return Err("Local notes are not available");
  // Encrypting the note may wait on the credential store (a locked keyring shows a prompt and
  // waits for the user): never under the session lock, which the main thread and the page bridge
  // take, and only so long. The text is first kept on this device, so that neither the wait nor
  // an exit meanwhile loses it: the save goes on with it, and whatever is not saved by the time
  // the program ends is saved in the user's notes when they are next listed with the keyring
  // unlocked.
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<std::int64_t>> saved;
    bool abandoned = false;
  };
  const auto title = incomplete_transcript_title(std::chrono::system_clock::now());
  auto kept = notes->keep_pending(context.user_id, title, text);
  if (!kept) QH_ERROR(kLogTarget, "Could not keep the recovery note on this device: {}", kept.error());
  // Shared by this call and the thread, because either may finish first; on the stack it would be
  // gone when a late save reports.
  auto outcome = std::make_shared<Outcome>();
  try {
    // The user id and text are copied, since the references belong to a caller that may have
    // returned before the save ends.
    std::thread([outcome, notes, user_id = context.user_id, text, title, kept = std::move(kept)] {
      auto saved = kept ? notes->save_pending(user_id, *kept) : notes->add(user_id, title, text, std::nullopt);
      // Locked only after the save. A timed-out wait must get this mutex back before it can
      // return, so holding it during the save would make the caller wait for the keyring after
      // all.
      std::lock_guard lock(outcome->mutex);
      if (outcome->abandoned) {
        // The caller stopped waiting and was told the note is not saved yet.
        if (saved) {
          QH_INFO(kLogTarget, "Recovery note {} saved once the keyring answered", *saved);
        } else if (kept) {
          QH_ERROR(kLogTarget,
                   "The recovery note is not saved yet ({}); it is kept on this device and saved in the local "
                   "notes once the keyring is unlocked",
                   saved.error());
        } else {
          QH_ERROR(kLogTarget, "Could not save the recovery note once the keyring answered: {}", saved.error());
        }
      }
      outcome->saved = std::move(saved);
      outcome->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Err(std::string("Could not save the recovery note: ") + e.what());
  }
  std::unique_lock lock(outcome->mutex);
  // The condition is checked before waiting, so a save that has already finished is not missed.
  // The flag is set under the same mutex: the thread either delivered its result in time or sees
  // that nobody is waiting and logs the outcome itself.
  if (!outcome->done.wait_for(lock, recovery_save_wait_, [&] { return outcome->saved.has_value(); })) {
    outcome->abandoned = true;
    return Err(std::string(kRecoveryNoteWaits));
  }
  return std::move(*outcome->saved);
}

Status UserSession::send_paste_for_operation(const OperationContext& context) {
  // Also held while the keystroke is sent, so a paste cannot start for an operation that has just
  // been cancelled.
  std::lock_guard lock(mutex_);
  if (!validates(context)) return Err(kStale);
  if (!paste_) return Err("The paste keystroke is not available");
  return paste_->send_paste_shortcut();
}

Status UserSession::cache_and_copy_note_for_operation(const OperationContext& context, const AppHandle& app,
                                                      const std::string& note) {
  std::lock_guard lock(mutex_);
  if (!validates(context)) return Err(kStale);
  // A missing cache is passed over. The note is cached before the copy, so it stays available
  // there when the clipboard fails and that error is returned.
  if (auto cache = app ? app.state<LastScribeCache>() : nullptr) cache->set(context.user_id, note, std::nullopt);
  return write_clipboard(app, note);
}

UserSessionState UserSession::snapshot() const {
  // One lock for the whole copy makes its fields agree with each other, which several separate
  // getter calls could not promise.
  std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace qh
