#pragma once
// The tray icon's menu per recording state, its title and icon. Every call carries the state to
// show; the last call wins. Any thread (the shell performs the tray work on the main thread).

#include <optional>
#include <string>

#include "platform/shell.hpp"
#include "ports/companion_windows.hpp"

namespace qh {
class AppHandle;
}

namespace qh::tray {

using qh::TrayIconState;

// The menu of a state ("⏱ Recording: " + timer text when one is given).
platform::Menu tray_menu(TrayIconState state, const std::optional<std::string>& timer_text);
// Installs the menu of the state; items the platform cannot create are logged and left out.
void build_tray_menu(const AppHandle& app, TrayIconState state, const std::optional<std::string>& timer_text = {});
// Title (cleared except while recording), icon and menu of the state.
void set_tray_state(const AppHandle& app, TrayIconState state);

}  // namespace qh::tray
