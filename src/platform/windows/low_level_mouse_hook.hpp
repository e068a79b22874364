#pragma once

// The mouse hook on Windows: a low-level mouse hook (WH_MOUSE_LL) on a message-loop thread of its
// own, which only queues the button messages; listen() hands them to the callback on the calling
// thread. The system waits for a low-level hook before it passes mouse input on, and drops the
// input (or, on Windows, removes the hook) once the hook has kept it waiting past its timeout: a
// callback run inside the hook — one that waits for a window thread, which may itself be waiting on
// the mouse — would lose clicks. Only button messages are passed on; moves and wheel turns are
// ignored, and no keyboard hook is ever installed.

#include "platform/input_hook.hpp"

namespace qh::platform::windows {

class LowLevelMouseHook final : public GlobalMouseHook {
 public:
  Status listen(const Callback& callback, std::stop_token stop) override;
};

}  // namespace qh::platform::windows
