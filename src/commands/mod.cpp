/*
 * Puts all commands of the application into one table and carries the few that belong to the
 * program itself. `build_command_table` creates an empty table and hands it by reference to one
 * registration function per area, so each area adds its own entries to the same object. The
 * restart command reads the recording state from the user session and the installer state from the
 * updater, and from these decides between refusing, ending and restarting.
 */
#include "commands/mod.hpp"

#include "../updater.hpp"
#include "build_identity.hpp"
#include "commands/audio.hpp"
#include "commands/cloud_dictation.hpp"
#include "commands/desktop_auth.hpp"
#include "commands/emr.hpp"
#include "commands/facilities.hpp"
#include "commands/formatting.hpp"
#include "commands/llm_sidecar.hpp"
#include "commands/local_scribes.hpp"
#include "commands/models.hpp"
#include "commands/offline_password.hpp"
#include "commands/overlay.hpp"
#include "commands/paste.hpp"
#include "commands/settings.hpp"
#include "commands/shell.hpp"
#include "commands/updater.hpp"
#include "commands/user_session.hpp"
#include "commands/uzu_sidecar.hpp"
#include "core/log.hpp"
#include "managers/user_session.hpp"

namespace qh::commands {

// The recording check comes first, so a started installer does not let the program end in the
// middle of a recording. Both shared objects are optional here: where one is not registered, its
// check is skipped and the restart goes ahead.
Status restart_current_app(const AppHandle& app, bool /*resume_setup: accepted, not used*/) {
  if (auto session = app.state<UserSession>(); session && session->current_operation()) {
    return Err("Finish your recording and let the note save before restarting.");
  }
  // An update's installer waits for this program to end and then starts the new version.
  if (auto updates = app.state<updater::Updater>(); updates && updates->installer_started()) {
    app.request_exit(0);
    return {};
  }
  app.request_restart();
  return {};
}

void register_app_commands(CommandTable& table) {
  table.add({"get_build_identity",
             Kind::Sync,
             {},
             "object {version, buildId, executable, resumeSetup}",
             [](Call&) -> CommandResult { return get_build_identity(); }});
  table.add({"restart_current_app",
             Kind::Sync,
             {app_arg(), json_arg("resumeSetup", "bool")},
             "null, or error text",
             [](Call& c) -> CommandResult {
               const auto& app = c.app();
               // The value has no effect on the restart, but it is still read: a call whose
               // `resumeSetup` cannot be read as a bool fails before anything is restarted.
               bool resume_setup = QH_TRY(c.arg<bool>("resumeSetup"));
               QH_TRY_STATUS(restart_current_app(app, resume_setup));
               return nullptr;
             }});
}

// A new area needs its call here, or its commands stay out of the table that is returned.
std::shared_ptr<CommandTable> build_command_table() {
  auto table = std::make_shared<CommandTable>();
  register_app_commands(*table);
  register_settings_commands(*table);
  register_formatting_commands(*table);
  user_session::register_user_session_commands(*table);
  desktop_auth::register_desktop_auth_commands(*table);
  register_local_scribes_commands(*table);
  register_offline_password_commands(*table);
  register_audio_commands(*table);
  register_shell_commands(*table);
  register_cloud_dictation_commands(*table);
  register_overlay_commands(*table);
  register_paste_commands(*table);
  register_emr_commands(*table);
  register_model_commands(*table);
  register_facility_commands(*table);
  register_updater_commands(*table);
  register_llm_sidecar_commands(*table);
  register_uzu_sidecar_commands(*table);
  return table;
}

}  // namespace qh::commands
