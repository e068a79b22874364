/*
 * Signs users in, takes back a failed logout and answers the page's session commands. A sign-in
 * takes a ticket from `UserSession`, has the token verified and then commits under that ticket; a
 * switch to another user also ends the running dictation and clears what the neighbours hold of
 * the previous one. The auth token is stored last, once the session has accepted the user. The
 * other commands decode their arguments and hand them to the session, whose state they all share.
 * The retrying clean-up stands apart and works on temporary folders.
 */
#include "commands/user_session.hpp"

#include <thread>

#include "commands/dispatcher.hpp"
#include "core/log.hpp"
#include "firebase_auth.hpp"
#include "managers/last_scribe_cache.hpp"
#include "managers/offline_password.hpp"
#include "managers/user_session.hpp"
#include "operation_context.hpp"
#include "platform/app_handle.hpp"

namespace qh::commands::user_session {
namespace {

constexpr const char* kLogTarget = "commands::user_session";

// Uses the registered `Verifier` if the app has one and the free function otherwise, so the token
// is checked even with an empty app handle. Both also receive the user id, and a failure comes
// back prefixed with "Authentication failed: ".
Status verify(const AppHandle& app, const std::string& auth_token, const std::string& user_id) {
  auto verifier = app ? app.state<firebase_auth::Verifier>() : nullptr;
  auto verified =
      verifier ? verifier->verify_id_token(auth_token, user_id) : firebase_auth::verify_id_token(auth_token, user_id);
  if (!verified) return Err("Authentication failed: " + verified.error());
  return {};
}

// Ends any running dictation; without the shell's full cancel, at least the session's operation.
void cancel_operation(const AppHandle& app, UserSession& session) {
  // A registered canceller takes over completely: the session is not touched here and no event is
  // emitted from here.
  if (auto canceller = app ? app.state<OperationCanceller>() : nullptr) {
    canceller->cancel_operation(app);
    return;
  }
  // Read before the cancel, so that the event tells of an operation that existed beforehand;
  // without one, or without an app, nothing is emitted.
  bool had_operation = session.current_operation().has_value();
  session.cancel_recording_operation();
  if (had_operation && app) app.emit("operation-cancelled", nullptr);
}

}  // namespace

Status set_current_user(const AppHandle& app, UserSession& session, const SignInNeighbours& neighbours,
                        const std::string& user_id, const std::string& auth_token) {
  const std::optional<std::string> previous = session.get_current_user();
  // An empty `previous` equals no id, so a first sign-in takes the switching branch too; it still
  // cancels an operation but has no earlier user to clear.
  const bool same_user = previous == user_id;
  // Taken before the verification, so that the session can tell whether another transition began
  // while the token was being checked.
  const std::uint64_t ticket = QH_TRY(session.begin_auth_transition());

  // Nothing of the current user's work is touched before the new token has verified: a failed or
  // forged sign-in costs the signed-in user nothing.
  QH_TRY_STATUS(verify(app, auth_token, user_id));

  // The same user signing in again, for instance with a renewed token, keeps the running
  // dictation, the cached note and the password state.
  if (same_user) {
    QH_TRY_STATUS(session.set_user(ticket, user_id));
  } else {
    // A newer sign-in or a logout that began while this one was verifying supersedes it, and then
    // it clears nothing; once the previous user's state is being cleared, no newer one can begin
    // until the switch is done.
    QH_TRY_STATUS(session.switch_user(ticket, user_id, [&] {
      cancel_operation(app, session);
      // `lock` needs the id of the user who is leaving, which is why `previous` was read before
      // the switch.
      if (previous) {
        neighbours.cloud_dictation.discard_pending();
        neighbours.passwords.lock(*previous);
        neighbours.last_scribe_cache.clear();
      }
    }));
    QH_INFO(kLogTarget, "A user signed in");
  }
  // Reached once the session has accepted the user; a refused ticket returns earlier and leaves
  // the stored token as it was.
  session.set_auth_token(auth_token);
  return {};
}

// The pending logout is checked before the token, so a wrong user is turned away without a
// verification. The session gets the pending logout's own ticket, not a new one, which ties the
// undoing to that very logout.
Status resume_session_after_failed_logout(const AppHandle& app, UserSession& session, const std::string& user_id,
                                          const std::string& auth_token) {
  auto pending = session.pending_logout();
  if (!pending) return Err("No logout is pending");
  // A pending logout that carries no user matches nobody and cannot be resumed here.
  if (!pending->user_id || *pending->user_id != user_id) return Err("Logout user does not match");
  QH_TRY_STATUS(verify(app, auth_token, user_id));
  QH_TRY_STATUS(session.resume_after_failed_logout(pending->ticket, user_id));
  session.set_auth_token(auth_token);
  return {};
}

void retry_cleanup(const std::function<Status()>& attempt, Clock& clock) {
  std::string last_error;
  for (int number = 1; number <= 3; ++number) {
    auto done = attempt();
    if (done) return;
    last_error = done.error();
    // The wait grows with the attempt number; after the third failure no attempt is left to wait
    // for, so the warning follows at once.
    if (number < 3) clock.sleep_for(std::chrono::milliseconds(100 * number));
  }
  QH_WARN(kLogTarget, "Temporary file cleanup failed after retries: {}", last_error);
}

void cleanup_temp_files_with_retry(const AppHandle& app, const std::optional<std::string>& user_id) {
  auto cleanup = app ? app.state<TempFileCleanup>() : nullptr;
  if (!cleanup) {
    QH_WARN(kLogTarget, "Temporary file cleanup failed after retries: {}", "no clean-up service is registered");
    return;
  }
  // The lambda borrows `cleanup` and `user_id` by reference, which holds because `retry_cleanup`
  // makes every attempt before it returns. The waits block the calling thread, 300 ms in all when
  // each attempt fails.
  retry_cleanup(
      [&]() -> Status {
        return user_id ? cleanup->cleanup_user_temp_dir(app, *user_id) : cleanup->cleanup_temp_chunk_dirs();
      },
      SystemClock::instance());
}

// The name in each argument entry is the key its handler asks for with `state` or `arg`, so the
// two have to change together. A handler stops at the first `QH_TRY` that fails, and that error
// becomes the command's answer.
void register_user_session_commands(CommandTable& table) {
  table.add({"set_current_user",
             Kind::Async,
             {app_arg(), state_arg<UserSession>("session", "UserSession"),
              state_arg<OfflinePasswordManager>("passwordManager", "OfflinePasswordManager"),
              state_arg<LastScribeCache>("lastScribeCache", "LastScribeCache"),
              state_arg<PendingDictation>("cloudDictation", "CloudDictationManager"), json_arg("userId", "string"),
              json_arg("authToken", "string")},
             "null, or error text",
             nullptr,
             on_blocking_pool([](Call& c) -> CommandResult {
               auto app = c.app();
               auto session = QH_TRY(c.state<UserSession>("session"));
               auto passwords = QH_TRY(c.state<OfflinePasswordManager>("passwordManager"));
               auto cache = QH_TRY(c.state<LastScribeCache>("lastScribeCache"));
               auto cloud = QH_TRY(c.state<PendingDictation>("cloudDictation"));
               auto user_id = QH_TRY(c.arg<std::string>("userId"));
               auto auth_token = QH_TRY(c.arg<std::string>("authToken"));
               QH_TRY_STATUS(set_current_user(app, *session, {*passwords, *cache, *cloud}, user_id, auth_token));
               return nullptr;
             })});
  table.add({"resume_session_after_failed_logout",
             Kind::Async,
             {state_arg<UserSession>("session", "UserSession"), json_arg("userId", "string"),
              json_arg("authToken", "string")},
             "null, or error text",
             nullptr,
             on_blocking_pool([](Call& c) -> CommandResult {
               auto session = QH_TRY(c.state<UserSession>("session"));
               auto user_id = QH_TRY(c.arg<std::string>("userId"));
               auto auth_token = QH_TRY(c.arg<std::string>("authToken"));
               QH_TRY_STATUS(resume_session_after_failed_logout(c.app(), *session, user_id, auth_token));
               return nullptr;
             })});
  table.add({"get_current_user",
             Kind::Sync,
             {state_arg<UserSession>("session", "UserSession")},
             "string or null",
             [](Call& c) -> CommandResult {
               auto session = QH_TRY(c.state<UserSession>("session"));
               auto user = session->get_current_user();
               return user ? ojson(*user) : ojson(nullptr);
             }});
  table.add({"get_operation_context",
             Kind::Sync,
             {state_arg<UserSession>("session", "UserSession")},
             "OperationContext, or error text",
             [](Call& c) -> CommandResult {
               auto session = QH_TRY(c.state<UserSession>("session"));
               auto context = session->new_operation_context();
               // Unlike `get_current_user`, which answers null when nobody is signed in, this
               // command answers with an error.
               if (!context) return Err("Authentication required: No active user");
               return to_json(*context);
             }});
  table.add({"validate_operation_context",
             Kind::Sync,
             {state_arg<UserSession>("session", "UserSession"), json_arg("context", "OperationContext")},
             "bool",
             [](Call& c) -> CommandResult {
               auto session = QH_TRY(c.state<UserSession>("session"));
               // A context that does not decode is an error; false is kept for one that decodes
               // but that the session rejects.
               auto context = QH_TRY(c.arg<OperationContext>("context"));
               return ojson(session->validate_operation_context(context));
             }});
  table.add({"complete_recording_operation",
             Kind::Sync,
             {state_arg<UserSession>("session", "UserSession"), json_arg("context", "OperationContext")},
             "null",
             [](Call& c) -> CommandResult {
               auto session = QH_TRY(c.state<UserSession>("session"));
               auto context = QH_TRY(c.arg<OperationContext>("context"));
               session->complete_operation(context);
               return nullptr;
             }});
  table.add({"commit_logout",
             Kind::Sync,
             {state_arg<UserSession>("session", "UserSession"), json_arg("ticket", "u64")},
             "null, or error text",
             [](Call& c) -> CommandResult {
               auto session = QH_TRY(c.state<UserSession>("session"));
               // The ticket names the logout to commit; for a pending one the page can fetch it
               // with `resume_logout`.
               auto ticket = QH_TRY(c.arg<std::uint64_t>("ticket"));
               QH_TRY_STATUS(session->commit_logout(ticket));
               return nullptr;
             }});
  table.add({"resume_logout",
             Kind::Sync,
             {state_arg<UserSession>("session", "UserSession")},
             "LogoutTicket or null",
             [](Call& c) -> CommandResult {
               auto session = QH_TRY(c.state<UserSession>("session"));
               // Asks for the pending logout and reports it; putting the user back is the work of
               // `resume_session_after_failed_logout`.
               auto pending = session->pending_logout();
               return pending ? to_json(*pending) : ojson(nullptr);
             }});
}

}  // namespace qh::commands::user_session
