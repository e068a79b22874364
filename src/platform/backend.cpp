#include "platform/backend.hpp"

#include "platform/headless_shell.hpp"

namespace qh::platform {

void give_shell_its_configuration(ShellConfig& config, const app_context::AppContext& context) {
  config.asset_scope = context.config.asset_scope;
  config.updater = context.config.updater;
}

Result<StartedShell> start_headless_shell(ShellConfig config, const app_context::AppContext& context) {
  give_shell_its_configuration(config, context);
  auto shell = QH_TRY(HeadlessShell::start(std::move(config), context));
  std::string banner = "quillharbor: pages served at " + shell->bridge().url("/");
  return StartedShell{shell, std::move(banner)};
}

}  // namespace qh::platform
