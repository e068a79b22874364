#pragma once

// The desktop's monitors and the mouse cursor as the system reports them: each monitor's place and
// size, its work area (without the taskbar) and its scale (its DPI over 96), the primary monitor
// first; the cursor's place. In physical pixels when the program is per-monitor DPI aware (its
// manifest says so), as the overlay's placement expects.

#include <optional>
#include <vector>

#include "platform/shell.hpp"

namespace qh::platform::windows {

// Empty when the system reports no monitor (no desktop).
std::vector<Monitor> display_monitors();

// Nothing when the system cannot tell (no desktop, or the input desktop is another one).
std::optional<Position> cursor_position();

}  // namespace qh::platform::windows
