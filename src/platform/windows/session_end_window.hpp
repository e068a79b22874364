#pragma once

// The end of the user's session (log-off, shut-down) as the desktop shell meets it: a hidden
// top-level window on the shell's loop thread receives the system's WM_QUERYENDSESSION and
// WM_ENDSESSION. The first is allowed; when the session really ends, `on_end` runs once and the
// window's thread keeps serving its loop (the program's own end needs it) until the loop is ended,
// so that the system does not end the process before the program has finished what it was doing
// (a recording is stopped and kept, as for a termination request).

#include <functional>
#include <memory>

#include "core/result.hpp"
#include "platform/windows/message_loop_thread.hpp"

namespace qh::platform::windows {

class SessionEndWindow {
 public:
  static Result<std::unique_ptr<SessionEndWindow>> create(std::shared_ptr<MessageLoopThread> loop,
                                                          std::function<void()> on_end);
  // Destroys the window on its thread.
  ~SessionEndWindow();
  SessionEndWindow(const SessionEndWindow&) = delete;
  SessionEndWindow& operator=(const SessionEndWindow&) = delete;

  void* window() const { return window_; }
  static const wchar_t* window_class();

  struct State;

 private:
  SessionEndWindow(std::shared_ptr<MessageLoopThread> loop, void* window, std::unique_ptr<State> state);
  std::shared_ptr<MessageLoopThread> loop_;
  void* window_;
  std::unique_ptr<State> state_;
};

}  // namespace qh::platform::windows
