#pragma once
// Commands of the user session: making a verified user current, undoing a failed logout, and the
// thin commands over `UserSession`; the clean-up after a committed logout.

#include <functional>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "ports/command_services.hpp"

namespace qh {
class AppHandle;
class LastScribeCache;
class OfflinePasswordManager;
class UserSession;
namespace commands {
class CommandTable;
}
namespace user_session {
class PendingDictation;
}
}  // namespace qh

namespace qh::commands::user_session {

// What signing in another user needs of neighbours that are not built yet; each is registered as
// shared state by the subsystem that provides it.
using ::qh::user_session::PendingDictation;  // managers/user_session.hpp

struct SignInNeighbours {
  OfflinePasswordManager& passwords;
  LastScribeCache& last_scribe_cache;
  PendingDictation& cloud_dictation;
};

Status set_current_user(const AppHandle& app, UserSession& session, const SignInNeighbours& neighbours,
                        const std::string& user_id, const std::string& auth_token);
Status resume_session_after_failed_logout(const AppHandle& app, UserSession& session, const std::string& user_id,
                                          const std::string& auth_token);

// Runs `attempt` up to three times, waiting 100 ms and then 200 ms after a failure; logs a warning
// with the last error when all three fail.
void retry_cleanup(const std::function<Status()>& attempt, Clock& clock);
// The user's temporary folder, or the chunk folders when nobody was signed in.
void cleanup_temp_files_with_retry(const AppHandle& app, const std::optional<std::string>& user_id);

void register_user_session_commands(CommandTable& table);

}  // namespace qh::commands::user_session
