#include "commands/updater.hpp"

#include "../updater.hpp"
#include "ports/settings_services.hpp"

namespace qh::commands {
namespace {

CommandResult check(Call& c) {
  auto facility = QH_TRY(c.state<updater::Updater>("updater"));
  const auto update = QH_TRY(facility->check());
  if (!update) return nullptr;
  return updater::to_json(*update);
}

// Replacing the program would end a running visit: installing waits until it is finished.
CommandResult download_and_install(Call& c) {
  auto facility = QH_TRY(c.state<updater::Updater>("updater"));
  if (!settings::ensure_no_active_visit(c.app())) return Err("Finish the active visit before installing the update.");
  const auto update = QH_TRY(facility->check());
  if (!update) return Err("No update is available.");
  const auto app = c.app();
  const std::string window = c.invocation().window_label;
  const auto path = QH_TRY(facility->download(*update, [&](const ojson& event) {
    try {
      app.emit_to(window, "updater-progress", event);
    } catch (...) {
      // A failed emission is ignored.
    }
  }));
  // Only an installation that happened may be followed by a restart: the page restarts on
  // `installed` alone and otherwise shows `message`.
  const auto installation = updater::install(*update, path);
  if (installation.installed) facility->note_installer_started();
  ojson result = ojson::object();
  result["installed"] = installation.installed;
  result["path"] = path.string();
  result["message"] = installation.installed ? ojson(nullptr) : ojson(installation.message);
  return result;
}

}  // namespace

void register_updater_commands(CommandTable& table) {
  table.add("plugin:updater|check", Kind::Async, check);
  table.add("plugin:updater|download_and_install", Kind::Async, download_and_install);
}

}  // namespace qh::commands
