/*
 * Manages the password that protects a user's local notes, and the verifier that is stored for it.
 * Handlers first find the signed-in user, then take that user's exclusive guard, and only then
 * read or write the verifier, which keeps two commands of one user from working on half-changed
 * files. The unlocked state is held by `OfflinePasswordManager`, while the verifier lies in the
 * application's data directory, so set-up, change and reset have to update both. The password
 * arguments are read before the guard is taken.
 */
#include "commands/offline_password.hpp"

#include "cleanup.hpp"
#include "managers/local_scribes.hpp"
#include "managers/offline_password.hpp"
#include "managers/user_dir.hpp"
#include "ports/current_user.hpp"

namespace qh::commands {
namespace {

namespace op = offline_password;

// Wraps the handle's directory in the type that the `offline_password` functions take.
op::AppDataDir app_data_dir(const AppHandle& app) { return app.app_data_dir(); }

// Checks the id before a guard is made for it.
Result<std::unique_lock<SharedMutex>> exclusive_guard(OfflinePasswordManager& manager, const std::string& user) {
  // An id that fails the check never reaches the manager. The returned lock belongs to the caller,
  // who keeps it in a local variable until the command ends.
  QH_TRY_STATUS(user_dir::check_user_id(user));
  return manager.exclusive_user_guard(user);
}

// The verifier, after completing any password change that a crash interrupted.
Result<std::optional<OfflinePasswordConfig>> load_config(const AppHandle& app, const std::string& user) {
  // Must come before the read: after an interrupted change the verifier on disk may not yet be the
  // one that fits the notes. Since this step can write files, callers hold the user's exclusive
  // guard.
  QH_TRY_STATUS(LocalScribesManager::finish_password_switch(app_data_dir(app), user));
  return op::load_password_config(app_data_dir(app), user);
}

// Takes the exclusive guard although it only asks, because `load_config` may first have to
// complete an interrupted change. `is_set` comes from the stored verifier and `is_unlocked` from
// the manager's memory, so a password can be set and still locked.
CommandResult get_status(Call& c) {
  const auto& app = c.app();
  auto manager = QH_TRY(c.state<OfflinePasswordManager>("manager"));
  auto session = QH_TRY(c.state<CurrentUserProvider>("session"));
  const auto user = QH_TRY(signed_in_user(*session));
  auto guard = QH_TRY(exclusive_guard(*manager, user));
  const auto config = QH_TRY(load_config(app, user));
  ojson status = ojson::object();
  status["is_set"] = config.has_value();
  status["is_unlocked"] = manager->is_unlocked(user);
  return status;
}

// An existing verifier is never replaced here, since notes may already depend on it; that is left
// to `change` and `reset`. The existing password is reported before a mismatch of the two entries:
// with none set, "abc" and "abd" give "Passwords do not match" and nothing is written.
CommandResult setup(Call& c) {
  const auto& app = c.app();
  auto manager = QH_TRY(c.state<OfflinePasswordManager>("manager"));
  auto session = QH_TRY(c.state<CurrentUserProvider>("session"));
  const auto password = QH_TRY(c.arg<std::string>("password"));
  const auto confirm = QH_TRY(c.arg<std::string>("passwordConfirm"));
  const SecretBytes wipe_password(password), wipe_confirm(confirm);
  const auto user = QH_TRY(signed_in_user(*session));
  auto guard = QH_TRY(exclusive_guard(*manager, user));
  const auto existing = QH_TRY(load_config(app, user));
  if (existing) return Err("Offline password already set. Use change password or reset.");
  if (password != confirm) return Err("Passwords do not match");
  const auto config = QH_TRY(OfflinePasswordManager::create_config(password));
  // Saved before unlocking, so the session is not unlocked with a password that was never stored.
  // If unlocking then fails, the verifier remains and a second set-up is refused as already set.
  QH_TRY_STATUS(op::save_password_config(app_data_dir(app), user, config));
  QH_TRY_STATUS(manager->unlock(user, password, config));
  return nullptr;
}

// Needs a stored verifier, because the manager checks the password against it. Without one the
// answer is its own error text, so the page can tell a missing password from a wrong one.
CommandResult unlock(Call& c) {
  const auto& app = c.app();
  auto manager = QH_TRY(c.state<OfflinePasswordManager>("manager"));
  auto session = QH_TRY(c.state<CurrentUserProvider>("session"));
  const auto password = QH_TRY(c.arg<std::string>("password"));
  const SecretBytes wipe_password(password);
  const auto user = QH_TRY(signed_in_user(*session));
  auto guard = QH_TRY(exclusive_guard(*manager, user));
  const auto config = QH_TRY(load_config(app, user));
  if (!config) return Err("No offline password set");
  QH_TRY_STATUS(manager->unlock(user, password, *config));
  return nullptr;
}

CommandResult lock(Call& c) {
  auto manager = QH_TRY(c.state<OfflinePasswordManager>("manager"));
  auto session = QH_TRY(c.state<CurrentUserProvider>("session"));
  const auto user = QH_TRY(signed_in_user(*session));
  // Locking should not fail because of an unusual user id. No guard is requested for an id that is
  // not a plain path component, but the manager is still told to lock it.
  if (user_dir::is_plain_component(user)) {
    auto guard = manager->exclusive_user_guard(user);
    manager->lock(user);
  } else {
    manager->lock(user);
  }
  return nullptr;
}

// The notes stored under the old password are re-encrypted under the new one in the same step
// that replaces the verifier, so no note is left readable only with a password that no longer
// unlocks, even after a crash (see LocalScribesManager::change_password).
CommandResult change(Call& c) {
  const auto& app = c.app();
  auto manager = QH_TRY(c.state<OfflinePasswordManager>("manager"));
  auto session = QH_TRY(c.state<CurrentUserProvider>("session"));
  const auto current = QH_TRY(c.arg<std::string>("currentPassword"));
  const auto fresh = QH_TRY(c.arg<std::string>("newPassword"));
  const auto confirm = QH_TRY(c.arg<std::string>("newPasswordConfirm"));
  // The notes are re-encrypted through their manager, which the page does not name.
  auto scribes = app.state<LocalScribesManager>();
  // Looked up by hand because it is not among the command's declared arguments. Its absence is
  // reported before the guard is taken or any file is touched.
  if (!scribes) return Err("Local notes are not available");
  const SecretBytes old_password(current), new_password(fresh), wipe_confirm(confirm);
  const auto user = QH_TRY(signed_in_user(*session));
  auto guard = QH_TRY(exclusive_guard(*manager, user));
  const auto old_config = QH_TRY(load_config(app, user));
  if (!old_config) return Err("No offline password set");
  // Proves knowledge of the current password before anything is re-encrypted. Whatever the reason
  // for the failure, the page gets this one text, and it comes before a mismatch of the new
  // entries.
  if (!manager->unlock(user, current, *old_config)) return Err("Current password is incorrect");
  if (fresh != confirm) return Err("New passwords do not match");
  const auto new_config = QH_TRY(OfflinePasswordManager::create_config(fresh));
  // The guard is handed on, so the re-encryption and the new verifier fall under the same
  // exclusive hold as the checks above.
  QH_TRY_STATUS(
      scribes->change_password(app_data_dir(app), user, old_password, new_password, *old_config, new_config, guard));
  // The unlock above was made with the old password; this one repeats it with the new password and
  // verifier once these are stored.
  QH_TRY_STATUS(manager->unlock(user, fresh, new_config));
  return nullptr;
}

// Asks for no password and does not load the verifier, so it also serves a user who has forgotten
// the password. The notes go first and the verifier after them: if a deletion fails, the command
// stops with the verifier still stored, and it can be called again.
CommandResult reset(Call& c) {
  const auto& app = c.app();
  auto scribes = QH_TRY(c.state<LocalScribesManager>("localScribesManager"));
  auto manager = QH_TRY(c.state<OfflinePasswordManager>("passwordManager"));
  auto session = QH_TRY(c.state<CurrentUserProvider>("session"));
  const auto user = QH_TRY(signed_in_user(*session));
  auto guard = QH_TRY(exclusive_guard(*manager, user));
  QH_TRY_STATUS(scribes->delete_all(user, guard));
  QH_TRY_STATUS(cleanup::delete_user_data_files(app.app_data_dir(), user));
  QH_TRY_STATUS(op::save_password_config(app_data_dir(app), user, std::nullopt));
  QH_TRY_STATUS(op::remove_previous_password_config(app_data_dir(app), user));
  manager->lock(user);
  return nullptr;
}

}  // namespace

// Setting, unlocking and changing the password hash it, and a change re-encrypts the user's notes:
// they run on the blocking pool, so the task threads keep answering other commands meanwhile; the
// page learns that one ended from its answer.
void register_offline_password_commands(CommandTable& table) {
  table.add({"get_offline_password_status",
             Kind::Async,
             {app_arg(), state_arg<OfflinePasswordManager>("manager", "OfflinePasswordManager"),
              state_arg<CurrentUserProvider>("session", "UserSession")},
             "OfflinePasswordStatus, or error text",
             get_status});
  // The plain handler is null here because the work is given in the last field, wrapped for the
  // blocking pool. The unlock and change entries do the same; status, lock and reset use the plain
  // field.
  table.add({"setup_offline_password",
             Kind::Async,
             {app_arg(), state_arg<OfflinePasswordManager>("manager", "OfflinePasswordManager"),
              state_arg<CurrentUserProvider>("session", "UserSession"), json_arg("password", "string"),
              json_arg("passwordConfirm", "string")},
             "null, or error text",
             nullptr,
             on_blocking_pool(setup)});
  table.add({"unlock_offline_session",
             Kind::Async,
             {app_arg(), state_arg<OfflinePasswordManager>("manager", "OfflinePasswordManager"),
              state_arg<CurrentUserProvider>("session", "UserSession"), json_arg("password", "string")},
             "null, or error text",
             nullptr,
             on_blocking_pool(unlock)});
  table.add({"lock_offline_session",
             Kind::Async,
             {state_arg<OfflinePasswordManager>("manager", "OfflinePasswordManager"),
              state_arg<CurrentUserProvider>("session", "UserSession")},
             "null, or error text",
             lock});
  table.add({"change_offline_password",
             Kind::Async,
             {app_arg(), state_arg<OfflinePasswordManager>("manager", "OfflinePasswordManager"),
              state_arg<CurrentUserProvider>("session", "UserSession"), json_arg("currentPassword", "string"),
              json_arg("newPassword", "string"), json_arg("newPasswordConfirm", "string")},
             "null, or error text",
             nullptr,
             on_blocking_pool(change)});
  // The password manager is called `passwordManager` in this entry and `manager` in the others.
  // `reset` asks for it by this name, so the two must be changed together.
  table.add({"reset_offline_data",
             Kind::Async,
             {app_arg(), state_arg<LocalScribesManager>("localScribesManager", "LocalScribesManager"),
              state_arg<OfflinePasswordManager>("passwordManager", "OfflinePasswordManager"),
              state_arg<CurrentUserProvider>("session", "UserSession")},
             "null, or error text",
             reset});
}

}  // namespace qh::commands
