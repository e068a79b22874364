#pragma once
// What the shell's own routines (cancel, logout, copy, paste, the event-loop callbacks) need of
// neighbouring subsystems, each as a small interface looked up in the application's shared
// objects. The owning subsystem registers its implementation at its start-up step. The free
// functions below are what the shell calls: they use the registered implementation, and when none
// is registered they do the part the shell can do alone (announce the change to the pages) or
// nothing.

#include <optional>
#include <string>
#include <string_view>

#include "core/uuid.hpp"
#include "operation_context.hpp"
#include "tray.hpp"

namespace qh {
class AppHandle;
}

namespace qh::shell {

using TrayIconState = tray::TrayIconState;

// Overlay, tray and companion windows.
class WindowFeedback {
 public:
  virtual ~WindowFeedback() = default;
  virtual void companion_clear_transcript(const AppHandle& app) = 0;
  virtual void hide_overlay(const AppHandle& app) = 0;
  virtual void set_tray_state(const AppHandle& app, TrayIconState state) = 0;
  virtual void set_overlay_state(const AppHandle& app, std::string_view state) = 0;
  virtual void show_copied_overlay(const AppHandle& app) = 0;
  // The tray menu for the state (and the recording's timer text).
  virtual void build_tray_menu(const AppHandle& app, TrayIconState state, const std::optional<std::string>& timer) = 0;
  // "recording_overlay" moved to (x, y) physical pixels.
  virtual void follow_overlay_move(const AppHandle& app, double x, double y) = 0;
  // Every menu event (the companion's own items start with "companion.").
  virtual void handle_companion_menu_event(const AppHandle& app, std::string_view id) = 0;
};

// The shell's calls (fallbacks as described above).
void companion_clear_transcript(const AppHandle& app);
// Emits "hide-overlay" to every window when no window feedback is registered.
void hide_overlay(const AppHandle& app);
// Without window feedback: the tray module itself.
void set_tray_state(const AppHandle& app, TrayIconState state);
void build_tray_menu(const AppHandle& app, TrayIconState state, const std::optional<std::string>& timer);
// Emits "overlay-state-changed" {state} when no window feedback is registered.
void set_overlay_state(const AppHandle& app, std::string_view state);
// Emits "clipboard-ready" and the overlay state "copied" when no window feedback is registered.
void show_copied_overlay(const AppHandle& app);

// The tray state that the current recording needs: Paused, Recording, or Idle.
TrayIconState tray_state_for_recording(const AppHandle& app);

}  // namespace qh::shell
