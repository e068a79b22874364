/*
 * Reports mouse button presses and releases from the whole system to a callback. The hook
 * procedure runs on a message-loop thread, turns each button message into an event and pushes it
 * to a queue; listen() blocks its caller, takes events out in order and runs the callback there.
 * The two threads share only that queue, under its mutex. A stop request ends the wait, after
 * which the hook is removed on the thread that installed it.
 */
#include "platform/windows/low_level_mouse_hook.hpp"

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "platform/windows/message_loop_thread.hpp"
#include "platform/windows/wide.hpp"

namespace qh::platform::windows {

namespace {

// Button events the hook has taken and the listener has not had yet.
struct EventQueue {
  std::mutex mutex;
  // The _any variant is needed because only its wait accepts a stop token.
  std::condition_variable_any arrived;
  std::deque<MouseButtonEvent> events;

  void push(const MouseButtonEvent& event) {
    {
      std::lock_guard lock(mutex);
      events.push_back(event);
    }
    // Notified after the lock is released, so the woken listener does not run straight into a held
    // mutex.
    arrived.notify_one();
  }
};

// The queue of the hook installed on this thread (a hook procedure has no context argument).
thread_local EventQueue* t_queue = nullptr;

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
    // Both extra buttons are reported as Other; which one it was is not kept.
    case WM_XBUTTONDOWN:
      return MouseButtonEvent{MouseButtonAction::Press, MouseButton::Other};
    case WM_XBUTTONUP:
      return MouseButtonEvent{MouseButtonAction::Release, MouseButton::Other};
    default:
      return std::nullopt;
  }
}

LRESULT CALLBACK hook_procedure(int code, WPARAM message, LPARAM data) {
  if (code == HC_ACTION && t_queue != nullptr) {
    if (const auto event = button_event(message)) t_queue->push(*event);
  }
  // Reached on every path, so events are observed and never swallowed.
  return ::CallNextHookEx(nullptr, code, message, data);
}

}  // namespace

Status LowLevelMouseHook::listen(const Callback& callback, std::stop_token stop) {
  auto queue = std::make_shared<EventQueue>();
  auto started = MessageLoopThread::start("quillharbor-mouse");
  if (!started) return Err("The mouse hook's thread could not start: " + started.error());
  const std::shared_ptr<MessageLoopThread> loop = std::move(*started);

  // A hook belongs to the thread that installs it and is called in that thread's wait for messages.
  auto installed = loop->call([queue]() -> Result<HHOOK> {
    HHOOK hook = ::SetWindowsHookExW(WH_MOUSE_LL, hook_procedure, ::GetModuleHandleW(nullptr), 0);
    if (hook == nullptr) return Err("The mouse hook could not be installed: " + error_text(::GetLastError()));
    // Set after installing without losing events: the hook is called only when this thread waits
    // for messages again, after the closure. The raw pointer stays valid because listen() holds
    // the queue until it has cleared t_queue.
    t_queue = queue.get();
    return hook;
  });
  if (!installed) return Err(installed.error());

  std::unique_lock lock(queue->mutex);
  // The wait answers true when events are queued, even after a stop request, hence the second
  // test: events still queued at a stop are dropped.
  while (queue->arrived.wait(lock, stop, [&] { return !queue->events.empty(); }) && !stop.stop_requested()) {
    const MouseButtonEvent event = queue->events.front();
    queue->events.pop_front();
    // Unlocked during the callback, so that a slow one does not block the hook in push().
    lock.unlock();
    callback(event);
    lock.lock();
  }
  // Must come before the call below: a hook waiting for this mutex would keep the loop thread from
  // running the closure, and both threads would hang.
  lock.unlock();

  loop->call([hook = *installed] {
    ::UnhookWindowsHookEx(hook);
    t_queue = nullptr;
  });
  return {};
}

}  // namespace qh::platform::windows
