#pragma once
// Which shell the process runs on, the desktop's or the headless page bridge, and the desktop
// facilities that go with it: the composition of each system's backends
// (platform/linux/desktop_backend.cpp, platform/windows/desktop_backend.cpp).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app_context.hpp"
#include "platform/app_handle.hpp"
#include "platform/opener.hpp"
#include "platform/shell.hpp"

namespace qh::platform {

enum class Backend { Desktop, Headless };

// Headless when asked for (headless_requested) or, on Linux, when there is no display (neither
// DISPLAY nor WAYLAND_DISPLAY is set).
Backend choose_backend(const std::vector<std::string>& args);
// Whether the launch asks for the headless shell: the argument "--headless" or QUILLHARBOR_HEADLESS=1.
bool headless_requested(const std::vector<std::string>& args);

struct StartedShell {
  std::shared_ptr<Shell> shell;  // null when a running instance took over this launch
  std::string banner;            // what the program prints once it is ready (the pages' address when headless)
};

// Registers the desktop facilities with the application's shared objects, by their interface type:
// GlobalShortcutService, Clipboard, KeyboardSimulator, AccessibleDesktop, GlobalMouseHook and Autostart
// (on Linux X11/GTK/AT-SPI/XDG on the desktop, in-process stand-ins when headless, among them a
// scripted desktop that the simulated keyboard types and pastes into; XDG start at login in both.
// On Windows the system's own in both: hot keys, the clipboard, SendInput, UI Automation, the
// low-level mouse hook and the Run key).
void register_desktop_facilities(Backend backend, const AppHandle& app);

// The opener of addresses: the desktop's default handler (on Linux a recording stand-in when
// headless, which has no desktop).
std::shared_ptr<Opener> make_opener(Backend backend);

// The adapters that `register_desktop_facilities` and `make_opener` register on this system, as the
// start-up's wiring table names them ("a | b": one of them).
struct FacilityAdapters {
  std::string_view shortcuts;
  std::string_view clipboard;
  std::string_view keyboard;
  std::string_view mouse_hook;
  std::string_view accessibility;
  std::string_view autostart;
  std::string_view opener;
};
const FacilityAdapters& facility_adapters();

Result<StartedShell> make_shell(Backend backend, ShellConfig config, const app_context::AppContext& context);

// The parts of the shared code that both systems' `make_shell` use (platform/backend.cpp):
// the shell's facilities get their part of the configuration (the asset scheme's scope, the
// updater's endpoints and key), and the headless shell is started with it.
void give_shell_its_configuration(ShellConfig& config, const app_context::AppContext& context);
Result<StartedShell> start_headless_shell(ShellConfig config, const app_context::AppContext& context);

}  // namespace qh::platform
