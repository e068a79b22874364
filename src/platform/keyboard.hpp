#pragma once
// Keyboard input simulation: key presses and releases as if typed by the user, the paste keystroke,
// and typing of any Unicode text.
#include <span>
#include <string_view>

#include "core/result.hpp"

namespace qh::platform {

enum class Key { Control, Shift, Alt, Super, V, C, A, Insert, Enter, Tab, Backspace, Escape };

struct KeyEvent {
  Key key;
  bool down;  // true: press, false: release
};

class KeyboardSimulator {
 public:
  virtual ~KeyboardSimulator() = default;
  virtual Status send(std::span<const KeyEvent> events) = 0;
  // Types `utf8` character by character into the focused application.
  virtual Status type_text(std::string_view utf8) = 0;
  // Control+V.
  Status paste() {
    static constexpr KeyEvent keys[] = {{Key::Control, true}, {Key::V, true}, {Key::V, false}, {Key::Control, false}};
    return send(keys);
  }
};

}  // namespace qh::platform
