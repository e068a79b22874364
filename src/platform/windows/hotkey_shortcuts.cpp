/*
 * Turns system hot keys into handler calls. A hot key registered without a window belongs to the
 * thread that registered it, and its WM_HOTKEY messages arrive in that thread's queue, so one
 * thread runs the message loop and also carries out registering and unregistering, sent to it as
 * tasks. A mutex guards the table of registrations, which callers on other threads read directly.
 */
#include "platform/windows/hotkey_shortcuts.hpp"

#include <windows.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/windows/virtual_keys.hpp"
#include "platform/windows/wide.hpp"

namespace qh::platform::windows {

namespace {

constexpr UINT kRunTask = WM_APP + 1;  // lParam: a std::function<void()>* to run on the thread

UINT hotkey_modifiers(std::uint8_t modifiers) {
  // MOD_NOREPEAT keeps a held key from sending further WM_HOTKEY messages, so one hold gives one
  // press.
  UINT out = MOD_NOREPEAT;
  if (modifiers & kShift) out |= MOD_SHIFT;
  if (modifiers & kControl) out |= MOD_CONTROL;
  if (modifiers & kAlt) out |= MOD_ALT;
  if (modifiers & kSuper) out |= MOD_WIN;
  return out;
}

}  // namespace

struct HotKeyShortcutService::Impl {
  struct Registration {
    int id;
    UINT vk;
    Handler handler;
  };

  PostToMain post_to_main;
  std::thread thread;
  DWORD thread_id = 0;
  mutable std::mutex mutex;
  std::map<Shortcut, Registration> registrations;
  int next_id = 1;

  // Runs `task` on the message-loop thread and waits for it.
  template <class T>
  T run_on_thread(std::function<T()> task) {
    // The task lives on the caller's stack and is captured by reference; that holds because the
    // caller blocks on the result below. Called on the loop thread itself, this would wait for
    // itself forever. Once posted, the heap-allocated wrapper belongs to the loop, which deletes
    // it after the call.
    std::packaged_task<T()> packaged(std::move(task));
    auto result = packaged.get_future();
    auto* call = new std::function<void()>([&packaged] { packaged(); });
    if (!::PostThreadMessageW(thread_id, kRunTask, 0, reinterpret_cast<LPARAM>(call))) {
      delete call;
      packaged();  // the loop is gone; run here (only unregistration happens then)
    }
    return result.get();
  }

  void on_hotkey(int id) {
    std::unique_lock lock(mutex);
    for (const auto& [shortcut, registration] : registrations) {
      // An id with no match, such as a message still queued when its shortcut was unregistered,
      // falls through and is ignored.
      if (registration.id != id) continue;
      Handler handler = registration.handler;
      const UINT vk = registration.vk;
      // Unlocked before posting, so that code run by post_to_main can take the mutex, for instance
      // through is_registered.
      lock.unlock();
      post_to_main([handler, shortcut] { handler(shortcut, ShortcutState::Pressed); });
      // WM_HOTKEY reports just the press, so the release is found by polling every 10 ms until the
      // key's down bit (0x8000) clears. The modifiers are not watched. The handler is called right
      // here, not through post_to_main, so it must accept calls from a thread other than the main
      // one.
      std::thread([handler, shortcut, vk] {
        while (::GetAsyncKeyState(static_cast<int>(vk)) & 0x8000) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        handler(shortcut, ShortcutState::Released);
      }).detach();
      return;
    }
  }

  void loop(std::promise<DWORD>& started) {
    MSG msg;
    ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // makes the thread's queue
    // Announced once the queue exists, because posting to a thread without one fails.
    started.set_value(::GetCurrentThreadId());
    // Ends on WM_QUIT, which gives 0, and on an error, which gives -1.
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (msg.message == WM_HOTKEY) {
        on_hotkey(static_cast<int>(msg.wParam));
      } else if (msg.message == kRunTask) {
        std::unique_ptr<std::function<void()>> call(reinterpret_cast<std::function<void()>*>(msg.lParam));
        (*call)();
      }
    }
    // Hot keys still held are released here because the system lets only the registering thread
    // remove them.
    std::lock_guard lock(mutex);
    for (const auto& [shortcut, registration] : registrations) ::UnregisterHotKey(nullptr, registration.id);
    registrations.clear();
  }
};

HotKeyShortcutService::HotKeyShortcutService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<HotKeyShortcutService>> HotKeyShortcutService::start(PostToMain post_to_main) {
  auto impl = std::make_unique<Impl>();
  impl->post_to_main = std::move(post_to_main);
  std::promise<DWORD> started;
  auto id = started.get_future();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw, &started] { raw->loop(started); });
  // Waits until the loop can receive messages. The raw pointer given to the thread stays good when
  // the unique_ptr moves, since the Impl itself does not.
  impl->thread_id = id.get();
  return std::unique_ptr<HotKeyShortcutService>(new HotKeyShortcutService(std::move(impl)));
}

HotKeyShortcutService::~HotKeyShortcutService() {
  ::PostThreadMessageW(impl_->thread_id, WM_QUIT, 0, 0);
  // The loop uses the Impl until it returns, so it has to finish before the members are destroyed.
  impl_->thread.join();
}

bool HotKeyShortcutService::is_registered(const Shortcut& shortcut) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->registrations.contains(shortcut);
}

Result<void> HotKeyShortcutService::register_shortcut(const Shortcut& shortcut, Handler handler) {
  QH_TRY_STATUS(check_hot_key(shortcut));
  const UINT vk = virtual_key_for_code(shortcut.key);
  // Asked outside the task, which holds the mutex itself: is_registered locks it too, and it is
  // not recursive.
  if (is_registered(shortcut)) return Err("The shortcut " + shortcut.to_string() + " is already registered.");
  return impl_->run_on_thread<Result<void>>([&]() -> Result<void> {
    std::lock_guard lock(impl_->mutex);
    // The number is used up even when registration fails, so an id is not handed out twice.
    const int id = impl_->next_id++;
    if (!::RegisterHotKey(nullptr, id, hotkey_modifiers(shortcut.modifiers), vk)) {
      return Err("Could not register the shortcut " + shortcut.to_string() + ": " + error_text(::GetLastError()));
    }
    impl_->registrations.emplace(shortcut, Impl::Registration{id, vk, std::move(handler)});
    return {};
  });
}

Result<void> HotKeyShortcutService::unregister(const Shortcut& shortcut) {
  return impl_->run_on_thread<Result<void>>([&]() -> Result<void> {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->registrations.find(shortcut);
    if (it == impl_->registrations.end()) return Err("The shortcut " + shortcut.to_string() + " is not registered.");
    ::UnregisterHotKey(nullptr, it->second.id);
    impl_->registrations.erase(it);
    return {};
  });
}

Status check_hot_key(const Shortcut& shortcut) {
  if (virtual_key_for_code(shortcut.key) == 0) return Err("Unsupported key for a global shortcut: " + shortcut.key);
  return {};
}

// The key check comes first, so an unsupported key never reaches the inner service.
Result<void> HotKeysOnly::register_shortcut(const Shortcut& shortcut, Handler handler) {
  QH_TRY_STATUS(check_hot_key(shortcut));
  return inner_->register_shortcut(shortcut, std::move(handler));
}

}  // namespace qh::platform::windows
