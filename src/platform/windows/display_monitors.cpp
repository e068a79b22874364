/*
 * Lists the monitors by letting the system call back once per monitor, collecting them in a Found
 * passed through the callback's data parameter, then moves the primary one to the front. The
 * cursor's place is a separate, direct query.
 */
#include "platform/windows/display_monitors.hpp"

#include <windows.h>
#include <shellscalingapi.h>

#include <algorithm>

#include "platform/windows/wide.hpp"

namespace qh::platform::windows {

namespace {

constexpr double kDefaultDpi = 96.0;

struct Found {
  std::vector<Monitor> monitors;
  std::size_t primary = 0;
};

double scale_of(HMONITOR monitor) {
  UINT dpi_x = 0;
  UINT dpi_y = 0;
  // An unreadable DPI counts as unscaled; otherwise 144 DPI gives 144 / 96 = 1.5.
  if (::GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y) != S_OK || dpi_x == 0) return 1.0;
  return static_cast<double>(dpi_x) / kDefaultDpi;
}

BOOL CALLBACK add_monitor(HMONITOR monitor, HDC, RECT*, LPARAM data) {
  auto& found = *reinterpret_cast<Found*>(data);
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  // Returning TRUE goes on with the next monitor, so an unreadable one is left out without ending
  // the list.
  if (!::GetMonitorInfoW(monitor, &info)) return TRUE;
  const RECT& r = info.rcMonitor;
  const RECT& w = info.rcWork;
  // Taken before the push below, so the size is the index this monitor is about to get.
  if ((info.dwFlags & MONITORINFOF_PRIMARY) != 0) found.primary = found.monitors.size();
  found.monitors.push_back(Monitor{narrow(info.szDevice),
                                   {static_cast<double>(r.left), static_cast<double>(r.top)},
                                   {static_cast<double>(r.right - r.left), static_cast<double>(r.bottom - r.top)},
                                   {static_cast<double>(w.left), static_cast<double>(w.top)},
                                   {static_cast<double>(w.right - w.left), static_cast<double>(w.bottom - w.top)},
                                   scale_of(monitor)});
  return TRUE;
}

}  // namespace

std::vector<Monitor> display_monitors() {
  Found found;
  if (!::EnumDisplayMonitors(nullptr, nullptr, add_monitor, reinterpret_cast<LPARAM>(&found))) return {};
  // The primary monitor first: the overlay's default place is on it.
  if (found.primary != 0 && found.primary < found.monitors.size()) {
    // Rotating keeps the order of the others: with the primary at index 2, A B C becomes C A B.
    std::rotate(found.monitors.begin(), found.monitors.begin() + static_cast<std::ptrdiff_t>(found.primary),
                found.monitors.begin() + static_cast<std::ptrdiff_t>(found.primary) + 1);
  }
  return found.monitors;
}

std::optional<Position> cursor_position() {
  POINT at{};
  if (!::GetCursorPos(&at)) return std::nullopt;
  return Position{static_cast<double>(at.x), static_cast<double>(at.y)};
}

}  // namespace qh::platform::windows
