/*
 * Creates and places the two overlay windows and announces recording state to the pages and the
 * companion. Placement turns a work area in physical pixels into a logical default, which a saved
 * location may replace at start-up. State functions do not show or hide a window themselves: they
 * emit events, and the overlay_position setting decides whether a show request is added. They find
 * the overlay by its label, so creation comes first.
 */
#include "overlay.hpp"

#include <cmath>
#include <cstdlib>

#include "companion.hpp"
#include "core/log.hpp"
#include "platform/app_handle.hpp"

namespace qh::overlay {

namespace {

constexpr std::string_view kLogTarget = "overlay";

using overlay_geometry::add_i32;
using overlay_geometry::round_i32;
using overlay_geometry::trunc_i32;
using overlay_geometry::work_area_of;
using overlay_geometry::WorkArea;

bool overlay_shown_by_position(const AppHandle& app) {
  return settings::read_settings(app).overlay_position != settings::OverlayPosition::None;
}

// Step 3 of the creation: puts the overlay where the user left it, when that place is on a monitor.
void restore_saved_location(const AppHandle& app, platform::Window& overlay) {
  const auto s = settings::read_settings(app);
  if (!s.overlay_location) return;
  const auto [x, y] = *s.overlay_location;
  const auto monitors = app.shell().monitors();
  const platform::Monitor* on = nullptr;
  for (const auto& m : monitors) {
    if (overlay_geometry::contains(work_area_of(m), x, y)) {
      on = &m;
      break;
    }
  }
  if (!on) return;  // the monitor is gone: keep the saved place for when it comes back
  const WorkArea a = work_area_of(*on);
  const double scale = on->scale_factor;
  // Keeps the whole overlay inside the work area; if the area is smaller than the overlay, its
  // left or top edge wins. At scale 1 on a 1920 by 1080 area at the origin, a saved (1900, 1050)
  // becomes (1884, 1008).
  const std::int32_t cx = std::max(
      a.x, std::min(x, add_i32(add_i32(a.x, a.width), -static_cast<std::int64_t>(trunc_i32(kOverlayWidth * scale)))));
  const std::int32_t cy = std::max(
      a.y, std::min(y, add_i32(add_i32(a.y, a.height), -static_cast<std::int64_t>(trunc_i32(kOverlayHeight * scale)))));
  if (s.overlay_position == settings::OverlayPosition::Bottom) {
    // Under the Bottom setting, a saved place within 2 pixels of this bottom centre is cleared,
    // and the overlay stays where it was created. On the same area bx is (1920 - 32) / 2 = 944 and
    // by is 1008, so a saved (945, 1007) is dropped.
    const std::int32_t bx = add_i32(a.x, round_i32((static_cast<double>(a.width) - 32 * scale) / 2));
    const std::int32_t by =
        add_i32(add_i32(a.y, a.height), -static_cast<std::int64_t>(round_i32(kOverlayHeight * scale)));
    if (std::llabs(static_cast<long long>(x) - bx) <= 2 && std::llabs(static_cast<long long>(y) - by) <= 2) {
      (void)settings::update_settings(app, [](settings::AppSettings& fresh) -> Result<void> {
        fresh.overlay_location.reset();
        return {};
      });
      return;
    }
  }
  (void)overlay.set_position({static_cast<double>(cx), static_cast<double>(cy)});
}

}  // namespace

platform::WindowConfig overlay_window_config(std::string label, std::string title, double width, double height) {
  platform::WindowConfig c;
  c.label = std::move(label);
  c.url = std::string(kOverlayPage);
  c.title = std::move(title);
  c.width = width;
  c.height = height;
  c.resizable = false;
  c.decorations = false;
  c.shadow = false;
  c.transparent = true;
  c.always_on_top = true;
  c.skip_taskbar = true;
  c.visible = false;
  c.focus = false;
  c.focusable = false;
  c.visible_on_all_workspaces = true;
  c.accept_first_mouse = true;
  return c;
}

// Divides by the scale to return logical units. For a 3840 by 2160 area at the origin with scale
// 2, Top gives (942, 4). Every other position, None included, takes px = 3840 - 108 = 3732 and py
// = 1620 - 72 = 1548, returned as (1866, 774).
std::pair<double, double> overlay_position_on(const WorkArea& a, double s, settings::OverlayPosition position) {
  if (position == settings::OverlayPosition::Top) {
    return {(static_cast<double>(a.width) / s - kOverlayWidth) * 0.5 + a.x / s, a.y / s + 4};
  }
  const std::int32_t px = add_i32(add_i32(a.x, a.width), -static_cast<std::int64_t>(round_i32(54 * s)));
  const std::int32_t py = add_i32(a.y, round_i32(0.75 * static_cast<double>(a.height) - kOverlayHeight / 2 * s));
  return {px / s, py / s};
}

std::optional<std::pair<double, double>> calculate_overlay_position(const AppHandle& app) {
  const auto monitors = app.shell().monitors();
  if (monitors.empty()) return std::nullopt;
  const auto s = settings::read_settings(app);
  return overlay_position_on(work_area_of(monitors.front()), monitors.front().scale_factor, s.overlay_position);
}

void create_overlay_windows(const AppHandle& app) {
  auto position = calculate_overlay_position(app);
  if (!position) {
    QH_ERROR(kLogTarget, "Failed to calculate overlay position - using fallback position");
    position = std::pair{100.0, 50.0};
  }
  auto config = overlay_window_config(std::string(overlay_geometry::kOverlayLabel), std::string(kOverlayTitle),
                                      kOverlayWidth, kOverlayHeight);
  config.x = position->first;
  config.y = position->second;
  auto overlay = app.shell().create_window(config);
  if (!overlay) {
    QH_ERROR(kLogTarget, "Failed to create recording overlay window: {}", overlay.error());
    return;
  }
  // Needs the window already at its default place, which stays in force when no saved location
  // applies.
  restore_saved_location(app, **overlay);
  QH_INFO(kLogTarget, "Recording overlay window created at ({}, {})", position->first, position->second);

  auto controls = app.shell().create_window(overlay_window_config(
      std::string(overlay_geometry::kControlsLabel), std::string(kControlsTitle), kControlsSize, kControlsSize));
  if (!controls) {
    QH_ERROR(kLogTarget, "Could not create recording controls: {}", controls.error());
    return;
  }
  // Reached only when both windows exist. Without the monitor, begin_overlay_drag does not mark a
  // drag.
  overlay_geometry::start_outside_click_monitor(app);
}

void update_overlay_position(const AppHandle& app) {
  auto overlay = app.window(overlay_geometry::kOverlayLabel);
  if (!overlay) return;
  auto position = calculate_overlay_position(app);
  if (!position) return;
  (void)overlay->set_size({kOverlayWidth, kOverlayHeight});
  const auto monitors = app.shell().monitors();
  // The computed place is logical but set_position takes physical pixels, so (942, 4) at scale 2
  // becomes (1884, 8). The size above is passed in logical units.
  const double s = monitors.empty() ? 1.0 : monitors.front().scale_factor;
  (void)overlay->set_position({position->first * s, position->second * s});
  (void)overlay_geometry::set_controls_expanded(app, false, std::nullopt);
}

ojson overlay_state_payload(std::string_view state, const std::optional<std::string>& session_id) {
  ojson out = ojson::object();
  out["state"] = std::string(state);
  if (session_id) out["sessionId"] = *session_id;
  return out;
}

void set_overlay_state(const AppHandle& app, std::string_view state, const std::optional<std::string>& session_id) {
  const auto payload = overlay_state_payload(state, session_id);
  app.emit("overlay-state-changed", payload);
  companion::companion_note_overlay_state(app, state);
  // The setting gates only the show request; the pages and the companion have been told of the
  // state by now.
  if (!overlay_shown_by_position(app)) return;
  if (app.window(overlay_geometry::kOverlayLabel)) {
    app.emit("show-overlay", payload);
  } else {
    QH_ERROR(kLogTarget, "Recording overlay window not found when trying to show");
  }
}

// Follows the order of set_overlay_state after announcing the clipboard, but passes over a missing
// window without a log entry.
void show_copied_overlay(const AppHandle& app) {
  app.emit("clipboard-ready", nullptr);
  const auto payload = overlay_state_payload("copied", std::nullopt);
  app.emit("overlay-state-changed", payload);
  companion::companion_note_overlay_state(app, "copied");
  if (overlay_shown_by_position(app) && app.window(overlay_geometry::kOverlayLabel)) app.emit("show-overlay", payload);
}

// Does not look at the overlay_position setting, so the hide request goes out even if that changed
// to None while the overlay was up.
void hide_overlay(const AppHandle& app) {
  app.emit("hide-overlay", nullptr);
  companion::companion_note_overlay_state(app, "idle");
}

void emit_recording_timer(const AppHandle& app, const ojson& payload) { app.emit("recording-timer", payload); }

}  // namespace qh::overlay
