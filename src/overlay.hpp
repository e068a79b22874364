#pragma once
// The two overlay windows ("recording_overlay", a small always-on-top pill, and
// "recording_controls", the panel that opens beside it), their placement on the screen, and the
// one way the rest of the system announces overlay changes to the pages.
//
// For other subsystems (each call returns nothing and never fails towards its caller; any thread):
//   set_overlay_state(app, "recording" | "transcribing" | "inserted" | "sent" | "unavailable", session id)
//   show_copied_overlay(app)     the text was left on the clipboard
//   hide_overlay(app)            the visit is over (the companion decides whether the window stays)
//   emit_recording_timer(app, payload)
// The level meters go through managers::audio::emit_mic_level.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "overlay_geometry.hpp"
#include "settings.hpp"

namespace qh {
class AppHandle;
}

namespace qh::overlay {

inline constexpr std::string_view kOverlayTitle = "Quillharbor Overlay";
inline constexpr std::string_view kControlsTitle = "Quillharbor Recording Controls";
inline constexpr std::string_view kOverlayPage = "src/overlay/index.html";
inline constexpr double kOverlayWidth = 36;
inline constexpr double kOverlayHeight = 72;
inline constexpr double kControlsSize = 320;

// The window settings shared by both windows: transparent, undecorated, no shadow, kept above,
// not in the taskbar, hidden and unfocused at creation, never focusable, on every workspace.
platform::WindowConfig overlay_window_config(std::string label, std::string title, double width, double height);

// The default logical position of the overlay's top-left corner on this work area and scale.
std::pair<double, double> overlay_position_on(const overlay_geometry::WorkArea& area, double scale,
                                              settings::OverlayPosition position);
// On the primary monitor; none without one.
std::optional<std::pair<double, double>> calculate_overlay_position(const AppHandle& app);

// Start-up, main thread: creates both windows hidden, restores the saved overlay location and
// starts the outside-click monitor.
void create_overlay_windows(const AppHandle& app);
// Main thread: back to the default size and place; the panel collapses.
void update_overlay_position(const AppHandle& app);

ojson overlay_state_payload(std::string_view state, const std::optional<std::string>& session_id);
void set_overlay_state(const AppHandle& app, std::string_view state, const std::optional<std::string>& session_id = {});
void show_copied_overlay(const AppHandle& app);
void hide_overlay(const AppHandle& app);
void emit_recording_timer(const AppHandle& app, const ojson& payload);

}  // namespace qh::overlay
