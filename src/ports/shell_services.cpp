/*
 * Passes the shell's window and tray calls to the `WindowFeedback` registered at the time of the
 * call. Where one exists, the `return` in its branch keeps the fallback from running too, so a
 * change is not announced twice. Clearing the transcript has no fallback and is then skipped.
 */
#include "ports/shell_services.hpp"

#include "platform/app_handle.hpp"
#include "ports/settings_services.hpp"

namespace qh::shell {

void companion_clear_transcript(const AppHandle& app) {
  if (auto w = app.state<WindowFeedback>()) w->companion_clear_transcript(app);
}

void hide_overlay(const AppHandle& app) {
  if (auto w = app.state<WindowFeedback>()) return w->hide_overlay(app);
  app.emit("hide-overlay", nullptr);
}

void set_tray_state(const AppHandle& app, TrayIconState state) {
  if (auto w = app.state<WindowFeedback>()) return w->set_tray_state(app, state);
  tray::set_tray_state(app, state);
}

void build_tray_menu(const AppHandle& app, TrayIconState state, const std::optional<std::string>& timer) {
  if (auto w = app.state<WindowFeedback>()) return w->build_tray_menu(app, state, timer);
  tray::build_tray_menu(app, state, timer);
}

void set_overlay_state(const AppHandle& app, std::string_view state) {
  if (auto w = app.state<WindowFeedback>()) return w->set_overlay_state(app, state);
  app.emit("overlay-state-changed", ojson{{"state", std::string(state)}});
}

void show_copied_overlay(const AppHandle& app) {
  if (auto w = app.state<WindowFeedback>()) return w->show_copied_overlay(app);
  app.emit("clipboard-ready", nullptr);
  app.emit("overlay-state-changed", ojson{{"state", "copied"}});
}

TrayIconState tray_state_for_recording(const AppHandle& app) {
  auto recording = app.state<settings::RecordingStatus>();
  // The pause flag is asked for only once a recording is known to run, so an absent recorder or a
  // stopped recording gives Idle whatever the flag says.
  if (!recording || !recording->is_recording()) return TrayIconState::Idle;
  return recording->is_paused() ? TrayIconState::Paused : TrayIconState::Recording;
}

}  // namespace qh::shell
