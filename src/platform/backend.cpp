/*
 * Parts of the start-up that do not depend on the system: recognising a headless launch, and
 * copying the context's settings into the shell configuration before the headless shell starts
 * with it.
 */
#include "platform/backend.hpp"

#include <algorithm>
#include <cstdlib>

#include "platform/headless_shell.hpp"

namespace qh::platform {

bool headless_requested(const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), "--headless") != args.end()) return true;
  const char* h = std::getenv("QUILLHARBOR_HEADLESS");
  // Exactly "1" counts; "true" or an empty value does not.
  return h != nullptr && std::string_view(h) == "1";
}

void give_shell_its_configuration(ShellConfig& config, const app_context::AppContext& context) {
  config.asset_scope = context.config.asset_scope;
  config.updater = context.config.updater;
}

Result<StartedShell> start_headless_shell(ShellConfig config, const app_context::AppContext& context) {
  give_shell_its_configuration(config, context);
  // A failed start returns its error here, before a banner is built.
  auto shell = QH_TRY(HeadlessShell::start(std::move(config), context));
  std::string banner = "quillharbor: pages served at " + shell->bridge().url("/");
  return StartedShell{shell, std::move(banner)};
}

}  // namespace qh::platform
