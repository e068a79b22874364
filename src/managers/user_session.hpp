#pragma once
// The one record of who is signed in and which recording operation is current.
//
// A recording operation is identified by an `OperationContext`; before any side effect that
// belongs to an operation the holder presents its context and the session confirms that it is
// still current. Sign-in and logout are ordered by tickets drawn from one counter, and logout is
// two-phase (begin, then commit or undo). One mutex guards the whole state; every operation holds
// it from start to end, including three of the four side effects below, which therefore must not
// call back into the session. Saving a recovery note is the exception: it may wait on the
// credential store, so it validates under the lock and saves outside it, waiting a bounded time. A
// second, outer mutex orders drawing tickets against the switch of user.

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "operation_context.hpp"
#include "ports/current_user.hpp"

namespace qh {

class AppHandle;

// ---- What the locked side effects need of the neighbouring subsystems ----
// The clipboard is looked up as shared state; the paste keystroke is handed to the session when it
// is created. Notes go to the registered `LocalScribesManager` and `LastScribeCache`.

class TextClipboard {
 public:
  virtual ~TextClipboard() = default;
  // Writes plain text to the system clipboard; the error is the clipboard's own text.
  virtual Status write_text(const std::string& text) = 0;
};

class PasteKeystroke {
 public:
  virtual ~PasteKeystroke() = default;
  // Sends the paste keystroke to the focused application.
  virtual Status send_paste_shortcut() = 0;
};

namespace user_session {
// What signing in another user needs of cloud dictation (registered by the subsystem that provides
// it).
class PendingDictation {
 public:
  virtual ~PendingDictation() = default;
  // Drops the cloud dictation kept in memory for a retry.
  virtual void discard_pending() = 0;
};
}  // namespace user_session

// ---- Records ----

struct LogoutTicket {
  std::optional<std::string> user_id;
  std::uint64_t ticket = 0;

  bool operator==(const LogoutTicket&) const = default;
};

// {"userId": text or null, "ticket": number}
ojson to_json(const LogoutTicket& ticket);

namespace auth_state {
struct SignedIn {
  std::string user_id;
  bool operator==(const SignedIn&) const = default;
};
struct LogoutPending {
  std::string user_id;
  std::uint64_t ticket = 0;
  bool operator==(const LogoutPending&) const = default;
};
struct SignedOut {
  bool operator==(const SignedOut&) const = default;
};
}  // namespace auth_state

using AuthState = std::variant<auth_state::SignedIn, auth_state::LogoutPending, auth_state::SignedOut>;

struct UserSessionState {
  std::optional<OperationContext> current_operation;
  std::optional<std::string> auth_token;
  AuthState auth_state = auth_state::SignedOut{};
  std::uint64_t user_generation = 0;
  std::uint64_t recording_generation = 0;
  std::uint64_t auth_transition = 0;
  std::optional<Uuid> stopping_operation_id;
};

// How long saving a recovery note waits for the device key before it reports the note as not yet
// saved, and what it reports then.
inline constexpr std::chrono::milliseconds kRecoverySaveWait{std::chrono::seconds(5)};
inline constexpr const char* kRecoveryNoteWaits =
    "Saving the recovery note is waiting for the system keyring; it is saved once the keyring is unlocked";

class UserSession final : public CurrentUserProvider {
 public:
  // Starting values of the three counters (all 0 in the application).
  struct Counters {
    std::uint64_t user_generation = 0;
    std::uint64_t recording_generation = 0;
    std::uint64_t auth_transition = 0;
  };

  UserSession() : UserSession(nullptr) {}
  explicit UserSession(std::shared_ptr<PasteKeystroke> paste) : UserSession(std::move(paste), Counters{0, 0, 0}) {}
  UserSession(std::shared_ptr<PasteKeystroke> paste, Counters counters);

  std::optional<std::string> get_current_user() const override;
  bool validate_operation_context(const OperationContext& context) const;
  std::optional<OperationContext> current_operation() const;
  std::optional<OperationContext> new_operation_context() const;
  std::optional<OperationContext> begin_recording_operation(bool exclusive);
  bool begin_operation_stop(const OperationContext& context);
  bool is_operation_stopping() const;
  void complete_operation(const OperationContext& context);
  void cancel_recording_operation();

  std::optional<std::string> get_auth_token() const;
  void set_auth_token(const std::string& token);

  Result<std::uint64_t> begin_auth_transition();
  // True while `ticket` is the newest ticket handed out.
  bool is_newest_transition(std::uint64_t ticket) const;
  Status set_user(std::uint64_t ticket, const std::string& user_id);
  // The switch to another user as one step: while `ticket` is the newest, runs `leave_previous`
  // (which may call into the session) and sets the user, and no new ticket is drawn in between, so
  // a switch that has cleared the previous user's state always completes.
  Status switch_user(std::uint64_t ticket, const std::string& user_id, const std::function<void()>& leave_previous);
  Result<LogoutTicket> begin_logout();
  std::optional<LogoutTicket> pending_logout() const;
  Status commit_logout(std::uint64_t ticket);
  Status resume_after_failed_logout(std::uint64_t ticket, const std::string& user_id);

  // The side effects carried out after the context validated, under the session lock.
  Status copy_text_for_operation(const OperationContext& context, const AppHandle& app, const std::string& text);
  // Validates under the lock, then saves outside it and waits at most `recovery_save_wait` for the
  // note (the device key may wait on a locked keyring). Past that it fails with
  // `kRecoveryNoteWaits`, and the note is still saved once the keyring answers.
  Result<std::int64_t> save_incomplete_transcript_for_operation(const OperationContext& context, const AppHandle& app,
                                                                const std::string& text);
  void set_recovery_save_wait(std::chrono::milliseconds wait) { recovery_save_wait_ = wait; }
  Status send_paste_for_operation(const OperationContext& context);
  Status cache_and_copy_note_for_operation(const OperationContext& context, const AppHandle& app,
                                           const std::string& note);

  // A copy of the whole state, for tests and diagnostics.
  UserSessionState snapshot() const;

 private:
  bool validates(const OperationContext& context) const;  // lock held

  // Lock order: transition_mutex_ (drawing tickets and `switch_user`), then mutex_.
  std::mutex transition_mutex_;
  mutable std::mutex mutex_;
  UserSessionState state_;
  std::shared_ptr<PasteKeystroke> paste_;
  std::chrono::milliseconds recovery_save_wait_{kRecoverySaveWait};
};

// "Is this operation still current": the one check that every step belonging to a recording
// operation makes before it acts (the steps of a dictation and of its ending, a delivery, a paste,
// a companion update, a chunk's recognition). True while `context` is the session's current
// operation; otherwise the step stops (or reports the operation as stale to its caller), and the
// stale operation is logged here, with the step, so that no step logs it itself. Without a session
// nothing is current.
bool still_current(const UserSession& session, const OperationContext& context, std::string_view step);
bool still_current(const std::shared_ptr<UserSession>& session, const OperationContext& context, std::string_view step);

// Title of a saved incomplete transcript: "Incomplete transcript — 2024-05-01 14:03" (local time).
std::string incomplete_transcript_title(std::chrono::system_clock::time_point now);

}  // namespace qh
