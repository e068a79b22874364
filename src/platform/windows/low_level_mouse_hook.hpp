#pragma once

// The mouse hook on Windows: a low-level mouse hook (WH_MOUSE_LL) on the listening thread, which
// runs a message loop while it listens. Only button messages are passed on; moves and wheel turns
// are ignored, and no keyboard hook is ever installed.

#include "platform/input_hook.hpp"

namespace qh::platform::windows {

class LowLevelMouseHook final : public GlobalMouseHook {
 public:
  Status listen(const Callback& callback, std::stop_token stop) override;
};

}  // namespace qh::platform::windows
