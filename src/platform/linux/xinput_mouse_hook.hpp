#pragma once
// The mouse hook on an X11 desktop: XInput2 raw button events (presses and releases of every
// pointer device, whichever window is under the pointer), read on a connection of its own. Only
// the raw button events are selected; keys are never selected, so no keystroke is ever seen.
#include "platform/input_hook.hpp"

namespace qh::platform::linux_desktop {

class XInputMouseHook final : public GlobalMouseHook {
 public:
  Status listen(const Callback& callback, std::stop_token stop) override;
};

}  // namespace qh::platform::linux_desktop
