#pragma once
// Which shell the process runs on: the desktop (GTK windows) or the headless page bridge.
#include <memory>
#include <string>
#include <vector>

#include "app_context.hpp"
#include "platform/app_handle.hpp"
#include "platform/shell.hpp"

namespace qh::platform {

enum class Backend { Desktop, Headless };

// Headless when asked for (the argument "--headless" or QUILLHARBOR_HEADLESS=1) or when there is
// no display (neither DISPLAY nor WAYLAND_DISPLAY is set).
Backend choose_backend(const std::vector<std::string>& args);

struct StartedShell {
  std::shared_ptr<Shell> shell;  // null when a running instance took over this launch
  std::string banner;            // what the program prints once it is ready (the pages' address when headless)
};

// Registers the desktop facilities with the application's shared objects, by their interface type:
// GlobalShortcutService, Clipboard, KeyboardSimulator, AccessibleDesktop, GlobalMouseHook and Autostart
// (X11/GTK/AT-SPI/XDG on the desktop, in-process stand-ins when headless, among them a scripted
// desktop that the simulated keyboard types and pastes into; XDG start at login in both).
void register_desktop_facilities(Backend backend, const AppHandle& app);

Result<StartedShell> make_shell(Backend backend, ShellConfig config, const app_context::AppContext& context);

}  // namespace qh::platform
