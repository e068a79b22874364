#pragma once
// Small X11 look-ups for the display tests (kept apart: Xlib's macros clash with other headers).
#include <string>
#include <vector>

namespace qh::test {

// The window holding the input focus and its ancestors below the root.
std::vector<unsigned long> focus_chain(const std::string& display);
// Gives the focus back to the root window (no application focused).
bool focus_nothing(const std::string& display);
// Asks the window to close as a window manager's close button does (WM_DELETE_WINDOW).
bool request_close(const std::string& display, unsigned long window);
// Whether the window is mapped (shown) right now.
bool is_mapped(const std::string& display, unsigned long window);

}  // namespace qh::test
