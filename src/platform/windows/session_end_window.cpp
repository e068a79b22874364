#include "platform/windows/session_end_window.hpp"

#include <windows.h>

#include <atomic>

#include "core/log.hpp"
#include "platform/windows/wide.hpp"

namespace qh::platform::windows {

namespace {
constexpr wchar_t kClass[] = L"QuillharborSessionEnd";
constexpr const char* kLogTarget = "platform::windows::session_end_window";
}  // namespace

struct SessionEndWindow::State {
  std::function<void()> on_end;
  std::atomic<bool> ended{false};
};

namespace {

// Serves the loop's messages (the closures of the program's own end among them) until the loop is
// asked to end; that request is passed on to the loop this call came from.
void serve_until_quit() {
  MSG msg;
  int got = 0;
  while ((got = ::GetMessageW(&msg, nullptr, 0, 0)) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  if (got == 0) ::PostQuitMessage(static_cast<int>(msg.wParam));
}

LRESULT CALLBACK session_end_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* state = reinterpret_cast<SessionEndWindow::State*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (message) {
    case WM_NCCREATE: {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
      break;
    }
    case WM_QUERYENDSESSION:
      return TRUE;  // the session may end; the program finishes when it does
    case WM_ENDSESSION:
      if (wparam == FALSE || state == nullptr) return 0;  // the end was called off
      if (!state->ended.exchange(true)) {
        QH_INFO(kLogTarget, "The session is ending: finishing and closing the program");
        if (state->on_end) state->on_end();
        // The system may end the process as soon as this returns.
        serve_until_quit();
      }
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

const wchar_t* SessionEndWindow::window_class() { return kClass; }

Result<std::unique_ptr<SessionEndWindow>> SessionEndWindow::create(std::shared_ptr<MessageLoopThread> loop,
                                                                   std::function<void()> on_end) {
  auto state = std::make_unique<State>();
  state->on_end = std::move(on_end);
  State* raw = state.get();
  auto window = loop->call([raw]() -> Result<HWND> {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = session_end_proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = kClass;
    if (::RegisterClassExW(&wc) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return Err("Could not register the session window's class: " + error_text(::GetLastError()));
    }
    // A top-level window (never shown): message-only windows do not hear of the session's end.
    HWND hwnd = ::CreateWindowExW(WS_EX_TOOLWINDOW, kClass, L"Quillharbor", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  ::GetModuleHandleW(nullptr), raw);
    if (hwnd == nullptr) return Err("Could not create the session window: " + error_text(::GetLastError()));
    return hwnd;
  });
  if (!window) return std::unexpected(window.error());
  return std::unique_ptr<SessionEndWindow>(new SessionEndWindow(std::move(loop), *window, std::move(state)));
}

SessionEndWindow::SessionEndWindow(std::shared_ptr<MessageLoopThread> loop, void* window, std::unique_ptr<State> state)
    : loop_(std::move(loop)), window_(window), state_(std::move(state)) {}

SessionEndWindow::~SessionEndWindow() {
  loop_->call([hwnd = static_cast<HWND>(window_)] { ::DestroyWindow(hwnd); });
}

}  // namespace qh::platform::windows
