/*
 * Places the controls panel beside the overlay and decides when it opens, moves and closes. One
 * GeometryState, guarded by its mutex, holds the layout, the drag flag and whether the click
 * monitor runs. Requests go through set_controls_expanded to the main thread, where
 * apply_overlay_layout changes the panel, raises the revision and emits the layout. A background
 * thread listens for mouse buttons and posts work to the main thread: a press may collapse the
 * panel, and a left release ends a drag, refits an open panel and saves the overlay's place.
 */
#include "overlay_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "core/log.hpp"
#include "core/thread.hpp"
#include "platform/app_handle.hpp"
#include "settings.hpp"

namespace qh::overlay_geometry {

namespace {

constexpr std::string_view kLogTarget = "overlay_geometry";

// Logical units, scaled before they are used in positions. Beside the 36 by 72 overlay, 44 to the
// right leaves a gap of 8, 328 to the left is the panel's 320 plus 8, and half of 248 centres the
// panel vertically: 124 + 72 + 124 = 320.
constexpr double kPanelSize = 320;
constexpr double kGapRight = 44;
constexpr double kShiftLeft = 328;
constexpr double kShiftUp = 248;

// The range is checked before the cast because converting a NaN or an out-of-range double to an
// integer is undefined behaviour.
std::int32_t saturate(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

std::shared_ptr<GeometryState> geometry(const AppHandle& app) {
  auto state = app.state<GeometryState>();
  if (!state) {
    // Start-up registers it before anything can reach this module.
    QH_ERROR(kLogTarget, "GeometryState is not registered");
    std::abort();
  }
  return state;
}

std::pair<std::int32_t, std::int32_t> point_of(const platform::Position& p) {
  return {saturate(std::round(p.x)), saturate(std::round(p.y))};
}

// The first monitor whose work area contains the point, else the first monitor.
const platform::Monitor* monitor_for(const std::vector<platform::Monitor>& monitors, std::int32_t x, std::int32_t y) {
  for (const auto& m : monitors) {
    if (contains(work_area_of(m), x, y)) return &m;
  }
  return monitors.empty() ? nullptr : &monitors.front();
}

}  // namespace

ojson to_json(const OverlayLayout& layout) {
  ojson out = ojson::object();
  out["revision"] = layout.revision;
  out["expanded"] = layout.expanded;
  out["panelLeft"] = layout.panel_left;
  out["panelTop"] = layout.panel_top;
  return out;
}

std::int32_t round_i32(double value) { return saturate(std::round(value)); }
std::int32_t trunc_i32(double value) { return saturate(std::trunc(value)); }
// Adds in 64 bits and then clamps, so 2147483647 + 10 stays 2147483647. Callers widen before
// negating because the negative of the smallest 32-bit value does not fit in 32 bits.
std::int32_t add_i32(std::int64_t a, std::int64_t b) { return saturate(static_cast<double>(a + b)); }

WorkArea work_area_of(const platform::Monitor& monitor) {
  auto dim = [](double v) -> std::uint32_t {
    if (std::isnan(v) || v <= 0) return 0;
    if (v >= 4294967295.0) return 4294967295U;
    return static_cast<std::uint32_t>(std::round(v));
  };
  return WorkArea{round_i32(monitor.work_position.x), round_i32(monitor.work_position.y), dim(monitor.work_size.width),
                  dim(monitor.work_size.height)};
}

bool contains(const WorkArea& a, std::int32_t x, std::int32_t y) {
  // The right and bottom edges are exclusive, so a point on the seam of two adjoining monitors
  // belongs to one of them: from x = 0 with width 1920, 1919 is inside and 1920 is not.
  return a.x <= x && static_cast<std::int64_t>(x) < static_cast<std::int64_t>(a.x) + a.width && a.y <= y &&
         static_cast<std::int64_t>(y) < static_cast<std::int64_t>(a.y) + a.height;
}

std::pair<std::int32_t, std::int32_t> controls_panel_position(std::int32_t ox, std::int32_t oy, const WorkArea& a,
                                                              double s) {
  const std::int32_t panel = round_i32(kPanelSize * s);
  const std::int32_t right = add_i32(a.x, a.width);
  const std::int32_t bottom = add_i32(a.y, a.height);
  std::int32_t px = add_i32(ox, round_i32(kGapRight * s));
  // Opens on the left when the right side is too narrow. On a 1920 by 1080 area at the origin with
  // scale 1, an overlay at (1866, 774) gives 1910 + 320 = 2230, past 1920, so the result is (1538,
  // 650).
  if (static_cast<std::int64_t>(px) + panel > right)
    px = add_i32(ox, -static_cast<std::int64_t>(round_i32(kShiftLeft * s)));
  const std::int32_t py = add_i32(oy, -static_cast<std::int64_t>(round_i32(s * kShiftUp * 0.5)));
  // The inner max handles a panel larger than the work area, which then starts at the left or top
  // edge. On the same area, an overlay at (942, 4) asks for y = -120 and gets 0.
  const std::int32_t x =
      px < a.x ? a.x : std::min(px, std::max(a.x, add_i32(right, -static_cast<std::int64_t>(panel))));
  const std::int32_t y =
      py < a.y ? a.y : std::min(py, std::max(a.y, add_i32(bottom, -static_cast<std::int64_t>(panel))));
  return {x, y};
}

Result<OverlayLayout> apply_overlay_layout(const AppHandle& app, bool expanded,
                                           std::optional<std::uint64_t> expected_revision) {
  auto overlay = app.window(kOverlayLabel);
  if (!overlay) return Err("Overlay unavailable");
  auto controls = app.window(kControlsLabel);
  if (!controls) return Err("Recording controls unavailable");
  auto state = geometry(app);
  OverlayLayout layout;
  {
    std::lock_guard lock(state->mutex);
    if (!expanded) {
      auto visible = controls->is_visible();
      if (visible && *visible) QH_TRY_STATUS(controls->hide());
    } else {
      // A stale request to open gets the current layout back, with no change and no event.
      // Collapsing ignores the expected revision.
      if (expected_revision && *expected_revision != state->layout.revision) return state->layout;
      auto origin = QH_TRY(overlay->outer_position());
      const auto [ox, oy] = point_of(origin);
      const auto monitors = app.shell().monitors();
      const auto* monitor = monitor_for(monitors, ox, oy);
      if (!monitor) return Err("No display available");
      const double s = monitor->scale_factor;
      const auto [x, y] = controls_panel_position(ox, oy, work_area_of(*monitor), s);
      const auto panel_extent = static_cast<std::uint32_t>(std::max(0, round_i32(kPanelSize * s)));
      auto to_u32 = [](double v) {
        return v <= 0 || std::isnan(v) ? 0U : static_cast<std::uint32_t>(std::min(v, 4294967295.0));
      };
      auto size = controls->outer_size();
      if (!size || to_u32(size->width) != panel_extent || to_u32(size->height) != panel_extent) {
        // The size is requested in logical units but compared in physical pixels: at scale 1.5 the
        // comparison is with 480 while the request stays 320.
        QH_TRY_STATUS(controls->set_size({kPanelSize, kPanelSize}));
      }
      auto at = controls->outer_position();
      if (!at || point_of(*at) != std::pair{x, y}) {
        QH_TRY_STATUS(controls->set_position({static_cast<double>(x), static_cast<double>(y)}));
      }
      state->layout.panel_left = (static_cast<double>(x) - ox) / s;
      state->layout.panel_top = (static_cast<double>(y) - oy) / s;
      auto visible = controls->is_visible();
      // Shown last so that the panel does not appear at its former place; an unknown visibility
      // counts as hidden.
      if (!visible || !*visible) QH_TRY_STATUS(controls->show());
    }
    // An error returned above skips this, leaving the flag and revision as they were. The revision
    // rises even when the flag keeps its value, which makes earlier expected revisions stale.
    state->layout.expanded = expanded;
    ++state->layout.revision;
    layout = state->layout;
  }
  app.emit("overlay-layout", to_json(layout));
  return layout;
}

Result<OverlayLayout> set_controls_expanded(const AppHandle& app, bool expanded,
                                            std::optional<std::uint64_t> expected_revision) {
  std::chrono::milliseconds wait;
  {
    // The wait is copied and the lock released before run_on_main, because apply_overlay_layout
    // takes the same mutex and would otherwise block when run inline.
    auto state = geometry(app);
    std::lock_guard lock(state->mutex);
    wait = state->main_thread_wait;
  }
  // Runs inline on the main thread; elsewhere the wait is bounded, so a thread whose main thread
  // is itself waiting on it gets an error instead of a deadlock.
  auto answer = app.run_on_main(
      [app, expanded, expected_revision] { return apply_overlay_layout(app, expanded, expected_revision); }, wait);
  if (!answer) return Err(answer.error());
  return std::move(*answer);
}

void follow_overlay_move(const AppHandle& app, std::int32_t x, std::int32_t y) {
  const auto layout = get_overlay_layout(app);
  if (!layout.expanded) return;
  auto overlay = app.window(kOverlayLabel);
  auto controls = app.window(kControlsLabel);
  if (!overlay || !controls) return;
  // The stored offsets are logical, so -328 at scale 1.5 puts the panel 492 pixels to the left.
  // Nothing is clamped here; finish_overlay_drag fits the panel into the work area afterwards.
  const double s = overlay->scale_factor().value_or(1.0);
  (void)controls->set_position({static_cast<double>(add_i32(x, round_i32(layout.panel_left * s))),
                                static_cast<double>(add_i32(y, round_i32(s * layout.panel_top)))});
}

OverlayLayout get_overlay_layout(const AppHandle& app) {
  auto state = geometry(app);
  std::lock_guard lock(state->mutex);
  return state->layout;
}

bool is_dragging(const AppHandle& app) {
  auto state = geometry(app);
  std::lock_guard lock(state->mutex);
  return state->dragging;
}

Status remember_companion_position(const AppHandle& app) {
  auto overlay = app.window(kOverlayLabel);
  if (!overlay) return Err("Overlay unavailable");
  const auto [x, y] = point_of(QH_TRY(overlay->outer_position()));
  const settings::OverlayLocation location{x, y};
  auto s = settings::read_settings(app);
  // An unchanged place causes no settings write.
  if (s.overlay_location == location) return {};
  s.overlay_location = location;
  settings::write_settings(app, std::move(s));
  return {};
}

Status start_overlay_drag(const AppHandle& app) {
  // Success means only that the drag was queued; if it cannot start, begin_overlay_drag logs that.
  app.post_to_main([app] { begin_overlay_drag(app); });
  return {};
}

void begin_overlay_drag(const AppHandle& app) {
  auto overlay = app.window(kOverlayLabel);
  if (!overlay) return;
  auto state = geometry(app);
  bool watched = false;
  {
    std::lock_guard lock(state->mutex);
    // Only the outside-click monitor sees the button go up; without it nobody would ever clear
    // the flag, so a drag is then not marked at all.
    watched = state->monitor_running;
    state->dragging = watched;
  }
  // The flag is already set, so a release seen while start_dragging is still running finds the
  // drag marked.
  if (auto started = overlay->start_dragging(); !started) {
    {
      std::lock_guard lock(state->mutex);
      state->dragging = false;
    }
    QH_WARN(kLogTarget, "Could not drag recording overlay: {}", started.error());
  }
}

void finish_overlay_drag(const AppHandle& app) {
  auto state = geometry(app);
  bool expanded = false;
  {
    std::lock_guard lock(state->mutex);
    // Makes the end of a drag run once, even if more than one release was queued for it.
    if (!state->dragging) return;
    state->dragging = false;
    expanded = state->layout.expanded;
  }
  if (expanded) {
    if (auto fitted = apply_overlay_layout(app, true, std::nullopt); !fitted) {
      QH_WARN(kLogTarget, "Could not fit recording controls after drag: {}", fitted.error());
    }
  }
  if (auto saved = remember_companion_position(app); !saved) {
    QH_WARN(kLogTarget, "Could not save overlay position: {}", saved.error());
  }
}

// Called on the listening thread, so it only reads flags and posts. The posted functions check
// again on the main thread, where things may have changed.
void handle_outside_click_event(const AppHandle& app, const platform::MouseButtonEvent& event) {
  auto state = app.state<GeometryState>();  // none once the application has ended
  if (!state) return;
  if (event.action == platform::MouseButtonAction::Release) {
    if (event.button != platform::MouseButton::Left) return;
    bool dragging = false;
    {
      std::lock_guard lock(state->mutex);
      dragging = state->dragging;
    }
    if (dragging) app.post_to_main([app] { finish_overlay_drag(app); });
    return;
  }
  bool expanded = false;
  {
    std::lock_guard lock(state->mutex);
    expanded = state->layout.expanded;
  }
  if (expanded) app.post_to_main([app] { collapse_controls_if_click_outside(app); });
}

void collapse_controls_if_click_outside(const AppHandle& app) {
  if (!app.window(kControlsLabel)) return;
  auto cursor = app.shell().cursor_position();
  if (!cursor) return;
  for (auto label : {kOverlayLabel, kControlsLabel}) {
    auto w = app.window(label);
    if (!w) continue;
    auto at = w->outer_position();
    auto size = w->outer_size();
    // A window whose place or size cannot be read is skipped, so it cannot keep the panel open.
    if (!at || !size) continue;
    if (at->x <= cursor->x && cursor->x < at->x + size->width && at->y <= cursor->y &&
        cursor->y < at->y + size->height) {
      return;
    }
  }
  (void)set_controls_expanded(app, false, std::nullopt);
}

namespace {

// Owns the monitor thread; dropping it (at the end of the application) stops and joins the thread.
struct OutsideClickMonitor {
  std::jthread thread;
};

}  // namespace

void start_outside_click_monitor(const AppHandle& app) {
  if (app.state<OutsideClickMonitor>()) return;  // one monitor for the life of the application
  auto hook = app.state<platform::GlobalMouseHook>();
  if (!hook) {
    QH_WARN(kLogTarget, "Outside-click monitoring unavailable");
    return;
  }
  auto state = geometry(app);
  {
    std::lock_guard lock(state->mutex);
    // Set before the thread starts; otherwise a listener that ended at once could clear the flag
    // first, and it would then stay true with nobody listening.
    state->monitor_running = true;
  }
  auto monitor = std::make_shared<OutsideClickMonitor>();
  monitor->thread = spawn_named_thread("quillharbor-click", [app, hook, state](std::stop_token stop) {
    auto listened =
        hook->listen([&app](const platform::MouseButtonEvent& e) { handle_outside_click_event(app, e); }, stop);
    {
      std::lock_guard lock(state->mutex);
      // Once listening ends no release can be seen, so a current drag is unmarked and later ones
      // are not marked. The registered OutsideClickMonitor remains, so a further start call does
      // nothing.
      state->monitor_running = false;
      state->dragging = false;
    }
    if (!listened) QH_WARN(kLogTarget, "Outside-click monitoring unavailable");
  });
  app.manage(monitor);
}

}  // namespace qh::overlay_geometry
