#pragma once
// Which shell the process runs on: the desktop (GTK windows) or the headless page bridge.
#include <memory>
#include <string>
#include <vector>

#include "app_context.hpp"
#include "platform/shell.hpp"

namespace qh::platform {

enum class Backend { Desktop, Headless };

// Headless when asked for (the argument "--headless" or QUILLHARBOR_HEADLESS=1) or when there is
// no display (neither DISPLAY nor WAYLAND_DISPLAY is set).
Backend choose_backend(const std::vector<std::string>& args);

struct StartedShell {
  std::shared_ptr<Shell> shell;  // null when a running instance took over this launch
  std::string banner;  // what the program prints once it is ready (the pages' address when headless)
};

Result<StartedShell> make_shell(Backend backend, ShellConfig config, const app_context::AppContext& context);

}  // namespace qh::platform
