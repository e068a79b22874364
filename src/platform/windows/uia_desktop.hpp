#pragma once

// The desktop's accessibility on Windows: elements through the UI Automation client (IUIAutomation,
// the current-value properties, the value and text patterns, the control view's tree walker),
// windows through plain Win32 (foreground, ancestry, styles, z-order) and processes through their
// handles (creation time, session, image path).
//
// COM: every call made on a thread enters the multithreaded apartment for that thread first (once
// per thread; a thread that already chose an apartment keeps it), and the desktop keeps the
// apartment alive while it or any of its elements lives, so that an element may outlive the
// thread that found it. The client objects of UI Automation are free-threaded; no lock is needed.
// Calls that reach an application's window answer on the application's thread: call from a worker
// thread, never from a thread whose own windows are being inspected without pumping messages.

#include <memory>

#include "platform/accessibility.hpp"

namespace qh::platform::windows {

namespace uia {
struct IUIAutomation;
}

class UiaDesktop final : public AccessibleDesktop {
 public:
  // The system's UI Automation client (CUIAutomation). Fails when it cannot be created.
  static Result<std::shared_ptr<UiaDesktop>> open();
  // Over the given client (which it keeps a reference of). With none, the element calls find
  // nothing and the window and process calls work as usual.
  static std::shared_ptr<UiaDesktop> over_client(uia::IUIAutomation* client);
  ~UiaDesktop() override;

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
  explicit UiaDesktop(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace qh::platform::windows
