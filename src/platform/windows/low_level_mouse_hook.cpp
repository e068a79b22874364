#include "platform/windows/low_level_mouse_hook.hpp"

#include <windows.h>

#include <optional>
#include <stop_token>

#include "platform/windows/wide.hpp"

namespace qh::platform::windows {

namespace {

// The callback of the hook installed on this thread (a hook procedure has no context argument).
thread_local const GlobalMouseHook::Callback* t_callback = nullptr;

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

LRESULT CALLBACK hook_procedure(int code, WPARAM message, LPARAM data) {
  if (code == HC_ACTION && t_callback != nullptr) {
    if (const auto event = button_event(message)) (*t_callback)(*event);
  }
  return ::CallNextHookEx(nullptr, code, message, data);
}

}  // namespace

Status LowLevelMouseHook::listen(const Callback& callback, std::stop_token stop) {
  MSG msg;
  ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // makes this thread's queue
  HHOOK hook = ::SetWindowsHookExW(WH_MOUSE_LL, hook_procedure, ::GetModuleHandleW(nullptr), 0);
  if (hook == nullptr) return Err("The mouse hook could not be installed: " + error_text(::GetLastError()));
  t_callback = &callback;
  const DWORD thread = ::GetCurrentThreadId();
  {
    std::stop_callback on_stop(stop, [thread] { ::PostThreadMessageW(thread, WM_QUIT, 0, 0); });
    while (!stop.stop_requested() && ::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
  t_callback = nullptr;
  ::UnhookWindowsHookEx(hook);
  return {};
}

}  // namespace qh::platform::windows
