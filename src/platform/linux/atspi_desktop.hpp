#pragma once
// The desktop's accessibility on Linux: elements through AT-SPI (libatspi on the accessibility bus
// of the session), top-level windows through X11 (stacking order, titles, _NET_WM_PID, input focus)
// and processes through /proc. One lock serialises every call: libatspi and the X connection are
// not thread-safe, and the paste-target and EMR workers both use the desktop.
#include <memory>
#include <string>

#include "platform/accessibility.hpp"

namespace qh::platform::linux_desktop {

class AtspiDesktop final : public AccessibleDesktop {
 public:
  // Fails when the X display or the accessibility bus cannot be reached.
  static Result<std::shared_ptr<AtspiDesktop>> open(std::string display = {});
  ~AtspiDesktop() override;

  std::shared_ptr<UiElement> focused_element() override;
  std::shared_ptr<UiElement> element_from_window(WindowId window) override;
  WindowId foreground_window() override;
  bool is_window(WindowId window) override;
  WindowId root_window(WindowId window) override;
  std::uint32_t window_process(WindowId window) override;
  bool is_visible(WindowId window) override;
  bool is_minimized(WindowId window) override;
  bool is_tool_window(WindowId window) override;
  std::optional<std::string> window_class(WindowId window) override;
  std::string window_title(WindowId window) override;
  WindowId window_below(WindowId window) override;
  bool restore_window(WindowId window) override;
  bool bring_to_foreground(WindowId window, const std::function<bool()>& may_continue) override;
  bool input_desktop_available() override;
  std::uint32_t current_process_id() override;
  std::optional<ProcessIdentity> process_identity(std::uint32_t pid) override;
  std::optional<std::string> process_image_path(std::uint32_t pid) override;

  struct Impl;

 private:
  explicit AtspiDesktop(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace qh::platform::linux_desktop
