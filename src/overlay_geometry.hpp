#pragma once
// The recording controls panel beside the recording overlay: whether it is open, where it sits
// relative to the overlay, dragging the overlay, remembering where the user left it, and the
// outside-click monitor that closes the panel when the user clicks anywhere else.
//
// `GeometryState` has one mutex, held across the window calls of a layout change (all on the main
// thread). `set_controls_expanded` must not be called while it is held. The monitor thread never
// touches a window: it reads the layout and posts work to the main thread.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/input_hook.hpp"
#include "platform/shell.hpp"

namespace qh {
class AppHandle;
}

namespace qh::overlay_geometry {

inline constexpr std::string_view kOverlayLabel = "recording_overlay";
inline constexpr std::string_view kControlsLabel = "recording_controls";

// The longest a thread waits for the main thread to apply a layout change (a setting of the
// GeometryState, so that tests can shorten it).
inline constexpr std::chrono::milliseconds kMainThreadWait{5000};

struct OverlayLayout {
  std::uint64_t revision = 0;
  bool expanded = false;
  double panel_left = 0;
  double panel_top = 0;
  bool operator==(const OverlayLayout&) const = default;
};

// {revision, expanded, panelLeft, panelTop}
ojson to_json(const OverlayLayout& layout);

class GeometryState {
 public:
  std::mutex mutex;
  OverlayLayout layout;
  bool dragging = false;
  // Whether the outside-click monitor is listening (the only one who sees the end of a drag).
  bool monitor_running = false;
  std::chrono::milliseconds main_thread_wait = kMainThreadWait;
};

// A work area in physical pixels.
struct WorkArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Rounding half away from zero, saturated to 32 bits (NaN gives 0).
std::int32_t round_i32(double value);
// Truncation toward zero, saturated to 32 bits (NaN gives 0).
std::int32_t trunc_i32(double value);
// 32-bit integer sum, saturated.
std::int32_t add_i32(std::int64_t a, std::int64_t b);
WorkArea work_area_of(const platform::Monitor& monitor);
bool contains(const WorkArea& area, std::int32_t x, std::int32_t y);

// Where the panel goes for an overlay at (x, y) physical on a monitor with this work area and scale.
std::pair<std::int32_t, std::int32_t> controls_panel_position(std::int32_t overlay_x, std::int32_t overlay_y,
                                                              const WorkArea& area, double scale);

// Applies a layout change on the main thread (inline when called there) and answers the layout.
// Another thread waits at most `main_thread_wait` for it ("Timed out waiting for the main thread").
Result<OverlayLayout> set_controls_expanded(const AppHandle& app, bool expanded,
                                            std::optional<std::uint64_t> expected_revision);
// Main thread only.
Result<OverlayLayout> apply_overlay_layout(const AppHandle& app, bool expanded,
                                           std::optional<std::uint64_t> expected_revision);
// Main thread: an open panel follows the overlay to its new physical position.
void follow_overlay_move(const AppHandle& app, std::int32_t x, std::int32_t y);
OverlayLayout get_overlay_layout(const AppHandle& app);
bool is_dragging(const AppHandle& app);
Status remember_companion_position(const AppHandle& app);
Status start_overlay_drag(const AppHandle& app);
void begin_overlay_drag(const AppHandle& app);
void finish_overlay_drag(const AppHandle& app);
// Monitor thread: decides on the event kind and posts work to the main thread.
void handle_outside_click_event(const AppHandle& app, const platform::MouseButtonEvent& event);
void collapse_controls_if_click_outside(const AppHandle& app);

// The outside-click monitor thread: started once both overlay windows exist, it listens through
// the registered GlobalMouseHook until the application ends.
void start_outside_click_monitor(const AppHandle& app);

}  // namespace qh::overlay_geometry
