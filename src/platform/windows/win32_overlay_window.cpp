/*
 * Creates a layered popup window and drives it from any caller by running each operation on the
 * message loop's thread. Public methods go through `on_window`, which keeps the object alive and
 * refuses once the native window is gone. In the other direction `proc` finds the object through
 * the window's user data and passes messages to `handle`, which turns some of them into events for
 * the handler. Both directions share `hwnd_`: it is set right after creation and cleared at
 * WM_NCDESTROY, and native calls depend on it.
 */
#include "platform/windows/win32_overlay_window.hpp"

#include <cmath>
#include <cstdlib>
#include <optional>

#include "platform/windows/wide.hpp"

namespace qh::platform::windows {

namespace {

constexpr wchar_t kOverlayClass[] = L"QuillharborOverlay";

// "#rrggbb" as a COLORREF; none for anything else.
std::optional<COLORREF> parse_color(const std::string& text) {
  // The length check leaves six characters for the digits, and the end check below rejects text
  // where parsing stops early, such as "#12345g". "#336699" gives red 0x33, green 0x66 and blue
  // 0x99; RGB() stores them in reverse order, as 0x00996633.
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  char* end = nullptr;
  const unsigned long rgb = std::strtoul(text.c_str() + 1, &end, 16);
  if (end != text.c_str() + 7) return std::nullopt;
  return RGB((rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff);
}

}  // namespace

// Only the starting styles come from here; set_always_on_top and set_ignore_cursor_events later
// change the live window and leave the configuration as it was.
DWORD overlay_extended_style(const WindowConfig& config) {
  DWORD style = WS_EX_LAYERED;
  if (config.always_on_top) style |= WS_EX_TOPMOST;
  if (config.skip_taskbar) style |= WS_EX_TOOLWINDOW;
  if (!config.focusable) style |= WS_EX_NOACTIVATE;
  return style;
}

// 101 logical pixels at 120 dpi are 126.25, so 126; halves round away from zero, so 1 at 144 dpi
// becomes 2. A dpi of 0 counts as 96.
int logical_to_physical(double logical, UINT dpi) {
  return static_cast<int>(std::lround(logical * static_cast<double>(dpi == 0 ? 96 : dpi) / 96.0));
}

Win32OverlayWindow::Win32OverlayWindow(std::shared_ptr<MessageLoopThread> loop, WindowConfig config)
    : loop_(std::move(loop)), config_(std::move(config)) {}

// Runs `fn` on the window thread and returns its result. The captured `self` keeps the object
// alive until then, which needs the object to be owned by a shared_ptr. `hwnd_` is tested inside
// the call, on the thread that clears it, so `fn` can rely on it being set on entry. R must be
// constructible from Err, hence Status or a Result.
template <class R, class F>
R Win32OverlayWindow::on_window(F&& fn) const {
  auto self = std::const_pointer_cast<Win32OverlayWindow>(shared_from_this());
  return loop_->call([self, fn = std::forward<F>(fn)]() -> R {
    if (self->hwnd_ == nullptr) return Err("window closed");
    return fn(*self);
  });
}

UINT Win32OverlayWindow::dpi() const {
  const UINT dpi = ::GetDpiForWindow(hwnd_);
  return dpi == 0 ? 96 : dpi;
}

Result<std::shared_ptr<Win32OverlayWindow>> Win32OverlayWindow::create(std::shared_ptr<MessageLoopThread> loop,
                                                                       WindowConfig config, EventHandler on_event) {
  if (config.label.empty()) return Err("a window needs a label");
  auto window = std::make_shared<Win32OverlayWindow>(loop, std::move(config));
  // The raw pointer suffices here because `window` holds the object throughout the call. On an
  // early error return its destructor also releases a brush that was already made.
  QH_TRY_STATUS(loop->call([w = window.get(), on_event = std::move(on_event)]() mutable -> Status {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = &Win32OverlayWindow::proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512) /* IDC_ARROW */);
    wc.lpszClassName = kOverlayClass;
    // A second overlay finds the class already registered, which is the normal case and no error.
    if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return Err("Could not register the overlay's window class: " + error_text(::GetLastError()));
    }
    const WindowConfig& c = w->config_;
    if (!c.transparent) {
      if (auto color = parse_color(c.background_color)) w->background_ = ::CreateSolidBrush(*color);
    }
    // The window starts hidden and 1 by 1 because its DPI can only be asked once it exists; size
    // and place follow below. The last argument reaches `proc` in WM_NCCREATE.
    HWND hwnd = ::CreateWindowExW(overlay_extended_style(c), kOverlayClass, widen(c.title).c_str(), WS_POPUP, 0, 0, 1,
                                  1, nullptr, nullptr, ::GetModuleHandleW(nullptr), w);
    if (hwnd == nullptr) return Err("Could not create the window " + c.label + ": " + error_text(::GetLastError()));
    w->hwnd_ = hwnd;
    // A layered window shows nothing until it has its attributes: fully opaque as a whole; what
    // is transparent is up to the pixels drawn into it.
    ::SetLayeredWindowAttributes(hwnd, 0, 255, LWA_ALPHA);
    const UINT dpi = w->dpi();
    const int width = logical_to_physical(c.width, dpi);
    const int height = logical_to_physical(c.height, dpi);
    int x = 0, y = 0;
    // Both coordinates are needed; with only one given, the window is centred as if there were
    // none.
    if (c.x && c.y) {
      x = logical_to_physical(*c.x, dpi);
      y = logical_to_physical(*c.y, dpi);
    } else {
      // No place asked for: the middle of the primary monitor's work area.
      MONITORINFO info{};
      info.cbSize = sizeof(info);
      ::GetMonitorInfoW(::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info);
      // Example: a work area from 0 to 1920 and a width of 400 give x = 0 + (1920 - 400) / 2 =
      // 760. A window larger than the work area sticks out on both sides.
      x = info.rcWork.left + (info.rcWork.right - info.rcWork.left - width) / 2;
      y = info.rcWork.top + (info.rcWork.bottom - info.rcWork.top - height) / 2;
    }
    ::SetWindowPos(hwnd, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    RECT placed{};
    ::GetWindowRect(hwnd, &placed);
    w->last_position_ = {placed.left, placed.top};
    // The handler is installed only after the window has been placed, so the initial placement
    // reports no Moved event. It precedes ShowWindow, so a Focused event from the first activation
    // does get through.
    w->on_event_ = std::move(on_event);
    if (c.visible) ::ShowWindow(hwnd, c.focusable && c.focus ? SW_SHOW : SW_SHOWNOACTIVATE);
    return {};
  }));
  return window;
}

Win32OverlayWindow::~Win32OverlayWindow() {
  // Windows lets only the thread that created a window destroy it, so the teardown runs there.
  loop_->call([this] {
    if (hwnd_ != nullptr) {
      // DestroyWindow sends WM_DESTROY before it returns; with the handler cleared first, `emit`
      // does nothing.
      on_event_ = nullptr;
      ::DestroyWindow(hwnd_);
      hwnd_ = nullptr;
    }
    // Deleted after the window, since WM_ERASEBKGND paints with it, and also when the window had
    // already been closed.
    if (background_ != nullptr) ::DeleteObject(background_);
  });
}

LRESULT CALLBACK Win32OverlayWindow::proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<Win32OverlayWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // While CreateWindowExW is still running `hwnd_` is null, so the creation messages get default
  // handling and `handle` never sees a half-made window. The same holds for messages after
  // WM_NCDESTROY.
  if (self == nullptr || self->hwnd_ != hwnd) return ::DefWindowProcW(hwnd, message, wparam, lparam);
  return self->handle(message, wparam, lparam);
}

void Win32OverlayWindow::emit(WindowEvent& event) {
  if (on_event_) on_event_(event);
}

LRESULT Win32OverlayWindow::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  // A local copy, because WM_NCDESTROY clears the member and still has to pass the handle on.
  HWND hwnd = hwnd_;
  switch (message) {
    case WM_MOVE: {
      RECT r{};
      ::GetWindowRect(hwnd, &r);
      // Reports a place only when it differs from the last known one. The new place is stored
      // before the event goes out, so a handler that moves the window again compares against the
      // current value.
      if (r.left != last_position_.x || r.top != last_position_.y) {
        last_position_ = {r.left, r.top};
        WindowEvent event{WindowEventKind::Moved, config_.label};
        event.position = {static_cast<double>(r.left), static_cast<double>(r.top)};
        emit(event);
      }
      return 0;
    }
    case WM_CLOSE: {
      WindowEvent event{WindowEventKind::CloseRequested, config_.label};
      emit(event);
      // The handler can keep the window open by setting `prevent` on the event, which is passed by
      // reference. With no handler the window is destroyed.
      if (!event.prevent) ::DestroyWindow(hwnd);
      return 0;
    }
    case WM_DESTROY: {
      WindowEvent event{WindowEventKind::Destroyed, config_.label};
      emit(event);
      return 0;
    }
    // The last message a window gets. Unlinking the object here makes later `on_window` calls
    // answer "window closed"; during WM_DESTROY the handle is still set.
    case WM_NCDESTROY:
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      hwnd_ = nullptr;
      return ::DefWindowProcW(hwnd, message, wparam, lparam);
    case WM_MOUSEACTIVATE:
      // The click is still delivered to the window; only the activation is refused.
      if (!config_.focusable) return MA_NOACTIVATE;
      break;
    case WM_ACTIVATE:
      // Only gaining activation is reported. Both cases go on to DefWindowProcW, which sets the
      // keyboard focus on activation.
      if (LOWORD(wparam) != WA_INACTIVE) {
        WindowEvent event{WindowEventKind::Focused, config_.label};
        event.focused = true;
        emit(event);
      }
      break;
    case WM_DPICHANGED: {
      // Moved to a monitor of another scale: the size the system suggests keeps the logical size.
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_ERASEBKGND:
      // There is no brush for a transparent window or for a background colour that did not parse.
      if (background_ != nullptr) {
        RECT client{};
        ::GetClientRect(hwnd, &client);
        ::FillRect(reinterpret_cast<HDC>(wparam), &client, background_);
      }
      return 1;  // a transparent window paints nothing of its own
    default:
      break;
  }
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

Status Win32OverlayWindow::show() {
  return on_window<Status>([](Win32OverlayWindow& w) -> Status {
    ::ShowWindow(w.hwnd_, w.config_.focusable && w.config_.focus ? SW_SHOW : SW_SHOWNOACTIVATE);
    return {};
  });
}

Status Win32OverlayWindow::hide() {
  return on_window<Status>([](Win32OverlayWindow& w) -> Status {
    ::ShowWindow(w.hwnd_, SW_HIDE);
    return {};
  });
}

Status Win32OverlayWindow::set_focus() {
  return on_window<Status>([](Win32OverlayWindow& w) -> Status {
    // Asking a window that cannot take the focus counts as success and changes nothing.
    if (!w.config_.focusable) return {};
    ::SetForegroundWindow(w.hwnd_);
    return {};
  });
}

Status Win32OverlayWindow::unminimize() {
  return on_window<Status>([](Win32OverlayWindow& w) -> Status {
    // A window that is not minimized is left alone, so a hidden one is not shown by this.
    // SW_SHOWNOACTIVATE also restores a minimized window, but without activating it.
    if (::IsIconic(w.hwnd_)) ::ShowWindow(w.hwnd_, w.config_.focusable ? SW_RESTORE : SW_SHOWNOACTIVATE);
    return {};
  });
}

Result<bool> Win32OverlayWindow::is_visible() const {
  return on_window<Result<bool>>(
      [](Win32OverlayWindow& w) -> Result<bool> { return ::IsWindowVisible(w.hwnd_) != FALSE; });
}

Status Win32OverlayWindow::set_position(Position physical) {
  return on_window<Status>([physical](Win32OverlayWindow& w) -> Status {
    // Takes the same physical pixels that outer_position returns, rounded to whole ones. A real
    // change of place arrives as WM_MOVE and so also produces a Moved event.
    if (!::SetWindowPos(w.hwnd_, nullptr, static_cast<int>(std::lround(physical.x)),
                        static_cast<int>(std::lround(physical.y)), 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE)) {
      return Err("Could not move the window: " + error_text(::GetLastError()));
    }
    return {};
  });
}

Result<Position> Win32OverlayWindow::outer_position() const {
  return on_window<Result<Position>>([](Win32OverlayWindow& w) -> Result<Position> {
    RECT r{};
    if (!::GetWindowRect(w.hwnd_, &r)) return Err("Could not read the window's place: " + error_text(::GetLastError()));
    return Position{static_cast<double>(r.left), static_cast<double>(r.top)};
  });
}

// Takes logical pixels while inner_size and outer_size return physical ones: 400 by 300 at 192 dpi
// becomes 800 by 600. A size read back must be divided by scale_factor before it is passed in
// here.
Status Win32OverlayWindow::set_size(Size logical) {
  return on_window<Status>([logical](Win32OverlayWindow& w) -> Status {
    const UINT dpi = w.dpi();
    if (!::SetWindowPos(w.hwnd_, nullptr, 0, 0, logical_to_physical(logical.width, dpi),
                        logical_to_physical(logical.height, dpi), SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE)) {
      return Err("Could not resize the window: " + error_text(::GetLastError()));
    }
    return {};
  });
}

Result<Size> Win32OverlayWindow::inner_size() const {
  return on_window<Result<Size>>([](Win32OverlayWindow& w) -> Result<Size> {
    RECT r{};
    if (!::GetClientRect(w.hwnd_, &r)) return Err("Could not read the window's size: " + error_text(::GetLastError()));
    return Size{static_cast<double>(r.right - r.left), static_cast<double>(r.bottom - r.top)};
  });
}

Result<Size> Win32OverlayWindow::outer_size() const {
  return on_window<Result<Size>>([](Win32OverlayWindow& w) -> Result<Size> {
    RECT r{};
    if (!::GetWindowRect(w.hwnd_, &r)) return Err("Could not read the window's size: " + error_text(::GetLastError()));
    return Size{static_cast<double>(r.right - r.left), static_cast<double>(r.bottom - r.top)};
  });
}

Status Win32OverlayWindow::set_always_on_top(bool on) {
  return on_window<Status>([on](Win32OverlayWindow& w) -> Status {
    // SWP_NOZORDER is left out on purpose: with it the system would ignore the HWND_TOPMOST or
    // HWND_NOTOPMOST argument.
    if (!::SetWindowPos(w.hwnd_, on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                        SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE)) {
      return Err("Could not change the window's stacking: " + error_text(::GetLastError()));
    }
    return {};
  });
}

Status Win32OverlayWindow::set_ignore_cursor_events(bool ignore) {
  return on_window<Status>([ignore](Win32OverlayWindow& w) -> Status {
    // A layered window with WS_EX_TRANSPARENT lets clicks through to whatever is below it.
    const LONG_PTR before = ::GetWindowLongPtrW(w.hwnd_, GWL_EXSTYLE);
    // Turning it off removes only WS_EX_TRANSPARENT; WS_EX_LAYERED stays, as the window is layered
    // from the start.
    const LONG_PTR after =
        ignore ? (before | WS_EX_TRANSPARENT | WS_EX_LAYERED) : (before & ~LONG_PTR{WS_EX_TRANSPARENT});
    if (after == before) return {};
    ::SetLastError(0);
    // The call returns the previous style, which may itself be 0, so 0 means failure only together
    // with an error code. That is why the code is cleared beforehand.
    if (::SetWindowLongPtrW(w.hwnd_, GWL_EXSTYLE, after) == 0 && ::GetLastError() != 0) {
      return Err("Could not change the window's styles: " + error_text(::GetLastError()));
    }
    // Changed styles take effect through a frame change.
    ::SetWindowPos(w.hwnd_, nullptr, 0, 0, 0, 0,
                   SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    return {};
  });
}

Result<double> Win32OverlayWindow::scale_factor() const {
  return on_window<Result<double>>(
      [](Win32OverlayWindow& w) -> Result<double> { return static_cast<double>(w.dpi()) / 96.0; });
}

// WM_DESTROY and WM_NCDESTROY are handled inside DestroyWindow, so `hwnd_` is null when this
// returns and a second close fails with "window closed".
Status Win32OverlayWindow::close() {
  return on_window<Status>([](Win32OverlayWindow& w) -> Status {
    if (!::DestroyWindow(w.hwnd_)) return Err("Could not close the window: " + error_text(::GetLastError()));
    return {};
  });
}

Status Win32OverlayWindow::start_dragging() {
  return on_window<Status>([](Win32OverlayWindow& w) -> Status {
    // The system's move loop, as if the (absent) title bar had been pressed; it runs once this
    // call has returned, following the pressed button until it is released.
    ::ReleaseCapture();
    ::PostMessageW(w.hwnd_, WM_NCLBUTTONDOWN, HTCAPTION, 0);
    return {};
  });
}

Result<bool> Win32OverlayWindow::is_focused() const {
  return on_window<Result<bool>>(
      [](Win32OverlayWindow& w) -> Result<bool> { return ::GetForegroundWindow() == w.hwnd_; });
}

}  // namespace qh::platform::windows
