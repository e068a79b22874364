#pragma once

// A thread that runs a Win32 message loop and owns the windows made on it: the tray's window and
// the overlay windows. Window messages, menu choices and window events are handled on it,
// synchronously, the way the Linux shell handles them on the GTK main thread (a Windows shell is
// to run the same loop on the thread that calls its run()). Calls from other threads are carried
// over as closures through a message-only window of the loop, so they still run while the thread
// sits in a modal loop of the system (a popup menu, a window drag), where thread messages would be
// lost.

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include "core/result.hpp"

namespace qh::platform::windows {

class MessageLoopThread {
 public:
  // Starts the thread (named `name`) and waits until its loop takes closures.
  static Result<std::shared_ptr<MessageLoopThread>> start(std::string name);
  // Ends the loop once the closures queued so far have run, and joins the thread; closures posted
  // after that are dropped unrun.
  ~MessageLoopThread();
  MessageLoopThread(const MessageLoopThread&) = delete;
  MessageLoopThread& operator=(const MessageLoopThread&) = delete;

  bool on_loop_thread() const { return std::this_thread::get_id() == thread_.get_id(); }
  // Queues `fn` on the loop; false when the loop has ended (then `fn` is dropped).
  bool post(std::function<void()> fn);

  // Runs `fn` on the loop thread and answers its result: at once on the loop thread itself,
  // otherwise after waiting for the loop. A loop that has ended answers "the window thread has
  // ended" (Result types) or a default value.
  template <class F>
  auto call(F&& fn) -> std::invoke_result_t<F>;

 private:
  struct Private;
  explicit MessageLoopThread(std::shared_ptr<Private> p);

  std::shared_ptr<Private> p_;  // shared with the thread, which may outlive this object
  std::thread thread_;
};

template <class F>
auto MessageLoopThread::call(F&& fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (on_loop_thread()) return fn();
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  auto callable = std::make_shared<std::decay_t<F>>(std::forward<F>(fn));
  const bool queued = post([promise, callable]() mutable {
    // The closure and what it captured are gone before the caller hears back: a caller that lets
    // go of an object right after the call is then its last owner.
    auto owned = std::move(callable);
    try {
      if constexpr (std::is_void_v<R>) {
        (*owned)();
        owned.reset();
        promise->set_value();
      } else {
        R result = (*owned)();
        owned.reset();
        promise->set_value(std::move(result));
      }
    } catch (...) {
      owned.reset();
      promise->set_exception(std::current_exception());
    }
  });
  auto ended = []() -> R {
    if constexpr (std::is_void_v<R>) {
      return;
    } else if constexpr (requires { typename R::error_type; }) {
      return R(std::unexpected(std::string("the window thread has ended")));
    } else {
      return R{};
    }
  };
  if (!queued) return ended();
  try {
    return future.get();
  } catch (const std::future_error&) {  // dropped unrun when the loop ended
    return ended();
  }
}

}  // namespace qh::platform::windows
