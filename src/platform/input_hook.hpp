#pragma once
// The global mouse-button hook: every press and release of a mouse button anywhere on the desktop,
// delivered to a callback on the thread that listens. It observes mouse buttons only; no keyboard
// event ever reaches this program through it. Backends: sim (scripted clicks) and linux (XInput2
// raw button events of the X server).

#include <functional>
#include <stop_token>

#include "core/result.hpp"

namespace qh::platform {

enum class MouseButton { Left, Right, Middle, Other };
enum class MouseButtonAction { Press, Release };

struct MouseButtonEvent {
  MouseButtonAction action = MouseButtonAction::Press;
  MouseButton button = MouseButton::Left;
};

class GlobalMouseHook {
 public:
  using Callback = std::function<void(const MouseButtonEvent&)>;
  virtual ~GlobalMouseHook() = default;
  // Installs the hook and calls `callback` on the calling thread for every button press and
  // release until `stop` is requested (then answers success). Fails at once, with the reason,
  // when the hook cannot be installed.
  virtual Status listen(const Callback& callback, std::stop_token stop) = 0;
};

}  // namespace qh::platform
