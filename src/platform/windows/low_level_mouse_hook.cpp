#include "platform/windows/low_level_mouse_hook.hpp"

#include <windows.h>

#include <optional>
#include <stop_token>

#include "platform/windows/wide.hpp"

namespace qh::platform::windows {

namespace {

// Posted by the hook procedure to its own thread for each button message: wParam is the action,
// lParam the button. The listener's callback runs when the loop takes it, after the hook has
// returned: the system waits for a low-level hook before it passes the mouse input on (to every
// program of the desktop), and removes a hook that keeps it waiting past its timeout
// (LowLevelHooksTimeout) without telling anyone. A callback that waits for another thread — one
// that may itself be waiting for mouse input — would stall the desktop's mouse or lose the hook.
constexpr UINT kButtonEvent = WM_APP + 1;

std::optional<MouseButtonEvent> button_event(WPARAM message) {
  switch (message) {
    case WM_LBUTTONDOWN:
      return MouseButtonEvent{MouseButtonAction::Press, MouseButton::Left};
    case WM_LBUTTONUP:
      return MouseButtonEvent{MouseButtonAction::Release, MouseButton::Left};
    case WM_RBUTTONDOWN:
      return MouseButtonEvent{MouseButtonAction::Press, MouseButton::Right};
    case WM_RBUTTONUP:
      return MouseButtonEvent{MouseButtonAction::Release, MouseButton::Right};
    case WM_MBUTTONDOWN:
      return MouseButtonEvent{MouseButtonAction::Press, MouseButton::Middle};
    case WM_MBUTTONUP:
      return MouseButtonEvent{MouseButtonAction::Release, MouseButton::Middle};
    case WM_XBUTTONDOWN:
      return MouseButtonEvent{MouseButtonAction::Press, MouseButton::Other};
    case WM_XBUTTONUP:
      return MouseButtonEvent{MouseButtonAction::Release, MouseButton::Other};
    default:
      return std::nullopt;
  }
}

// Runs on the thread that installed the hook, inside its wait for messages; only queues the event.
LRESULT CALLBACK hook_procedure(int code, WPARAM message, LPARAM data) {
  if (code == HC_ACTION) {
    if (const auto event = button_event(message)) {
      ::PostThreadMessageW(::GetCurrentThreadId(), kButtonEvent, static_cast<WPARAM>(event->action),
                           static_cast<LPARAM>(event->button));
    }
  }
  return ::CallNextHookEx(nullptr, code, message, data);
}

// An event object, closed with its owner.
struct EventHandle {
  HANDLE handle = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EventHandle() = default;
  EventHandle(const EventHandle&) = delete;
  EventHandle& operator=(const EventHandle&) = delete;
  ~EventHandle() {
    if (handle != nullptr) ::CloseHandle(handle);
  }
};

struct HookHandle {
  HHOOK handle;
  explicit HookHandle(HHOOK installed) : handle(installed) {}
  HookHandle(const HookHandle&) = delete;
  HookHandle& operator=(const HookHandle&) = delete;
  ~HookHandle() { ::UnhookWindowsHookEx(handle); }
};

}  // namespace

Status LowLevelMouseHook::listen(const Callback& callback, std::stop_token stop) {
  // The stop request sets an event the loop waits on beside its message queue: unlike a posted
  // WM_QUIT, it cannot be lost nor wait behind the queue's messages.
  EventHandle stopped;
  if (stopped.handle == nullptr) return Err("The mouse hook's stop event could not be made: " + error_text(::GetLastError()));
  std::stop_callback on_stop(stop, [&stopped] { ::SetEvent(stopped.handle); });

  MSG msg;
  ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // makes this thread's queue
  HHOOK installed = ::SetWindowsHookExW(WH_MOUSE_LL, hook_procedure, ::GetModuleHandleW(nullptr), 0);
  if (installed == nullptr) return Err("The mouse hook could not be installed: " + error_text(::GetLastError()));
  const HookHandle hook(installed);

  for (;;) {
    // Calls the hook procedure for input that waits on it, and answers what was posted.
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) return {};
      if (msg.message == kButtonEvent && msg.hwnd == nullptr) {
        callback(MouseButtonEvent{static_cast<MouseButtonAction>(msg.wParam), static_cast<MouseButton>(msg.lParam)});
      } else {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
    }
    if (stop.stop_requested()) return {};
    const DWORD woken = ::MsgWaitForMultipleObjectsEx(1, &stopped.handle, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (woken == WAIT_OBJECT_0) return {};
    if (woken == WAIT_FAILED) return Err("The mouse hook's wait failed: " + error_text(::GetLastError()));
  }
}

}  // namespace qh::platform::windows
