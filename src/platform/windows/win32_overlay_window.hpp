#pragma once

// The overlay windows on Windows (the recording overlay and its controls): an undecorated WS_POPUP
// with WS_EX_LAYERED (which click-through needs), WS_EX_TOPMOST while it stays on top,
// WS_EX_TOOLWINDOW (no taskbar button) and WS_EX_NOACTIVATE (it never takes the focus: showing or
// clicking it leaves the user's window active), made and driven on the window thread
// (`MessageLoopThread`). Positions and outer/inner sizes are physical pixels; set_size and the
// configuration's size and place are logical, converted through the window's DPI
// (GetDpiForWindow; 96 is a scale of 1). Window events reach the handler on the window thread.
//
// The page inside is not attached yet: this is the native host that the WebView2 controller is to
// be created in (CreateCoreWebView2Controller on host_window(), its bounds following the client
// area), the same window whatever draws into it. Until then the window shows nothing but its
// background (none for a transparent one).

#include <windows.h>

#include <functional>
#include <memory>

#include "platform/shell.hpp"
#include "platform/windows/message_loop_thread.hpp"

namespace qh::platform::windows {

// The extended styles a window of this configuration starts with.
DWORD overlay_extended_style(const WindowConfig& config);
// Logical to physical pixels at `dpi` (96 when a window cannot tell), rounded to the nearest.
int logical_to_physical(double logical, UINT dpi);

class Win32OverlayWindow final : public Window, public std::enable_shared_from_this<Win32OverlayWindow> {
 public:
  using EventHandler = std::function<void(WindowEvent&)>;

  static Result<std::shared_ptr<Win32OverlayWindow>> create(std::shared_ptr<MessageLoopThread> loop,
                                                            WindowConfig config, EventHandler on_event);
  // Destroys the native window if it is still open, without a Destroyed event.
  ~Win32OverlayWindow() override;

  const std::string& label() const override { return config_.label; }
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Status unminimize() override;
  Result<bool> is_visible() const override;
  Status set_position(Position physical) override;
  Result<Position> outer_position() const override;
  Status set_size(Size logical) override;
  Result<Size> inner_size() const override;
  Result<Size> outer_size() const override;
  Status set_always_on_top(bool on) override;
  Status set_ignore_cursor_events(bool ignore) override;
  Result<double> scale_factor() const override;
  // Destroys the window at once (no CloseRequested; the Destroyed event follows).
  Status close() override;
  Status start_dragging() override;
  Result<bool> is_focused() const override;

  // The native window the web view is to be attached to; null once destroyed. Window thread.
  HWND host_window() const { return hwnd_; }

  Win32OverlayWindow(std::shared_ptr<MessageLoopThread> loop, WindowConfig config);  // use create()

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  void emit(WindowEvent& event);
  UINT dpi() const;
  template <class R, class F>
  R on_window(F&& fn) const;

  std::shared_ptr<MessageLoopThread> loop_;
  WindowConfig config_;
  EventHandler on_event_;  // set once the window is made; window thread
  HWND hwnd_ = nullptr;    // window thread
  HBRUSH background_ = nullptr;
  POINT last_position_{INT32_MIN, INT32_MIN};
};

}  // namespace qh::platform::windows
