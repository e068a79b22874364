/*
 * Turns a recording state into the tray's title, icon and menu. Each menu is built from scratch as
 * plain data and handed to the shell in one piece, so nothing of the previous state is kept here.
 * The shell answers with the ids of items it could not create, which become log texts. Failures
 * end in the log and do not reach the caller.
 */
#include "tray.hpp"

#include <fmt/format.h>

#include <map>

#include "build_config.hpp"
#include "core/log.hpp"
#include "platform/app_handle.hpp"
#include "platform/menu_items.hpp"

namespace qh::tray {

namespace {

constexpr std::string_view kLogTarget = "tray";

using platform::Menu;
using platform::MenuItem;

MenuItem item(std::string id, std::string text, bool enabled = true, std::string accelerator = {}) {
  return platform::menu_item(std::move(id), std::move(text), enabled, std::move(accelerator));
}
MenuItem separator() { return platform::menu_separator(); }

// What the log says when the platform could not create an item.
std::string failure_name(const std::string& id) {
  // Keyed by item id. An item added to tray_menu without an entry here still gets a text, built
  // from its id by the fallback below.
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"version", "failed to create version item"},
      {"settings", "failed to create settings item"},
      {"check_updates", "failed to create check updates item"},
      {"quit", "failed to create quit item"},
      {"companion.pause", "pause menu"},
      {"companion.show", "show menu"},
      {"companion.home", "home menu"},
      {"timer", "failed to create timer item"},
      {"done", "failed to create done item"},
      {"cancel", "failed to create cancel item"},
      {"status", "failed to create status item"},
      {"copy_last_scribe", "failed to create copy last scribe item"},
      {"separator", "failed to create separator"},
  };
  auto it = kNames.find(id);
  return it != kNames.end() ? it->second : "failed to create item " + id;
}

}  // namespace

Menu tray_menu(TrayIconState state, const std::optional<std::string>& timer_text) {
  // The settings, update and quit items appear in all three menus, so a change here shows in each.
  // The version item is disabled and serves as a label in the idle menu.
  const MenuItem version = item("version", fmt::format("{} v{}", build::kProductName, build::version()), false);
  const MenuItem settings = item("settings", "Settings...", true, "Ctrl+,");
  const MenuItem check_updates = item("check_updates", "Check for Updates...");
  const MenuItem quit = item("quit", "Quit", true, "Ctrl+Q");
  Menu menu;
  auto& m = menu.items;
  switch (state) {
    case TrayIconState::Idle:
      m = {version,
           item("companion.show", "Show Overlay"),
           item("companion.home", "Open Quillharbor"),
           separator(),
           item("copy_last_scribe", "Copy Last Scribe"),
           separator(),
           settings,
           check_updates,
           separator(),
           quit};
      break;
    case TrayIconState::Recording:
    case TrayIconState::Paused: {
      const bool paused = state == TrayIconState::Paused;
      // A given timer text wins in both states: "00:12" yields "⏱ Recording: 00:12". The state
      // decides the words only when there is none.
      const std::string timer =
          timer_text ? "\u23F1 Recording: " + *timer_text : std::string(paused ? "Paused" : "Recording\u2026");
      // The pause item keeps one id under both labels, so the id alone does not tell whether a
      // click means pause or resume.
      m = {item("timer", timer, false),
           separator(),
           item("done", "\u2713 Done Recording"),
           item("companion.pause", paused ? "Resume visit" : "Pause visit"),
           item("companion.show", "Show Overlay"),
           item("cancel", "Cancel Recording"),
           separator(),
           settings,
           check_updates,
           separator(),
           quit};
      break;
    }
    case TrayIconState::Transcribing:
      m = {item("status", "\u23F3 Transcribing...", false),
           separator(),
           item("cancel", "Cancel"),
           separator(),
           settings,
           check_updates,
           separator(),
           quit};
      break;
  }
  return menu;
}

void build_tray_menu(const AppHandle& app, TrayIconState state, const std::optional<std::string>& timer_text) {
  // An error means the menu as a whole was not set; a list of ids means it was set without those
  // items.
  auto installed = app.shell().tray().set_menu(tray_menu(state, timer_text));
  if (!installed) {
    QH_WARN(kLogTarget, "Could not set the tray menu: {}", installed.error());
    return;
  }
  for (const auto& id : *installed) QH_ERROR(kLogTarget, "{}", failure_name(id));
}

void set_tray_state(const AppHandle& app, TrayIconState state) {
  auto& tray = app.shell().tray();
  // While recording, the title is left as it is, so one set elsewhere survives a repeated call.
  if (state != TrayIconState::Recording) (void)tray.set_title(std::nullopt);
  if (auto set = tray.set_icon(""); !set) QH_DEBUG(kLogTarget, "Could not set the tray icon: {}", set.error());
  // No timer text is passed, so a recording's menu starts with "Recording…" until build_tray_menu
  // is called with one.
  build_tray_menu(app, state);
}

}  // namespace qh::tray
