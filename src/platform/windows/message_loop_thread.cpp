#include "platform/windows/message_loop_thread.hpp"

#include <windows.h>
#include <objbase.h>

#include <mutex>

#include "core/thread.hpp"
#include "platform/windows/wide.hpp"

namespace qh::platform::windows {

namespace {

constexpr UINT kRunClosure = WM_APP + 1;  // lParam: a std::function<void()>* to run
constexpr wchar_t kDispatchClass[] = L"QuillharborLoopDispatch";

LRESULT CALLBACK dispatch_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunClosure) {
    std::unique_ptr<std::function<void()>> closure(reinterpret_cast<std::function<void()>*>(lparam));
    (*closure)();
    return 0;
  }
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

bool register_dispatch_class() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = dispatch_proc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = kDispatchClass;
  return ::RegisterClassExW(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace

struct MessageLoopThread::Private {
  std::string name;
  HWND dispatch = nullptr;  // set before start() returns, never changed after
  // Posting and the loop's end exclude each other, so that every closure posted before the end is
  // still in the queue when the loop drains it (a destroyed window's messages would be purged).
  std::mutex mutex;
  bool ended = false;

  void loop(std::promise<Status>& started) {
    set_current_thread_name(name);
    // A single-threaded apartment, as the web view and the imaging component want on the thread
    // that owns the windows.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    run(started);
    if (SUCCEEDED(com)) ::CoUninitialize();
  }

  void run(std::promise<Status>& started) {
    if (!register_dispatch_class()) {
      started.set_value(Err("Could not register the loop's window class: " + error_text(::GetLastError())));
      return;
    }
    dispatch = ::CreateWindowExW(0, kDispatchClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 ::GetModuleHandleW(nullptr), nullptr);
    if (dispatch == nullptr) {
      started.set_value(Err("Could not create the loop's window: " + error_text(::GetLastError())));
      return;
    }
    started.set_value({});
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    // Closures that arrived after the end are dropped: their callers hear that the loop has ended.
    while (::PeekMessageW(&msg, dispatch, kRunClosure, kRunClosure, PM_REMOVE)) {
      delete reinterpret_cast<std::function<void()>*>(msg.lParam);
    }
    ::DestroyWindow(dispatch);
  }
};

MessageLoopThread::MessageLoopThread(std::shared_ptr<Private> p) : p_(std::move(p)) {}

Result<std::shared_ptr<MessageLoopThread>> MessageLoopThread::start(std::string name) {
  auto p = std::make_shared<Private>();
  p->name = std::move(name);
  std::shared_ptr<MessageLoopThread> self(new MessageLoopThread(p));
  std::promise<Status> started;
  auto ready = started.get_future();
  self->thread_ = std::thread([p, &started] { p->loop(started); });
  if (auto status = ready.get(); !status) {
    self->thread_.join();
    return std::unexpected(status.error());
  }
  return self;
}

bool MessageLoopThread::post(std::function<void()> fn) {
  auto closure = std::make_unique<std::function<void()>>(std::move(fn));
  std::lock_guard lock(p_->mutex);
  if (p_->ended || !::PostMessageW(p_->dispatch, kRunClosure, 0, reinterpret_cast<LPARAM>(closure.get()))) {
    return false;
  }
  closure.release();
  return true;
}

MessageLoopThread::~MessageLoopThread() {
  if (!thread_.joinable()) return;
  if (on_loop_thread()) {
    // The last owner let go inside a closure of the loop: the loop ends once that closure returns.
    ::PostQuitMessage(0);
    thread_.detach();
    return;
  }
  post([] { ::PostQuitMessage(0); });
  thread_.join();
}

}  // namespace qh::platform::windows
