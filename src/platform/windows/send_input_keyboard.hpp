#pragma once

// Keystrokes into the focused application through SendInput: virtual keys for the named keys,
// KEYEVENTF_UNICODE for typed text (surrogate pairs for characters beyond the BMP).

#include "platform/keyboard.hpp"

namespace qh::platform::windows {

class SendInputKeyboard final : public KeyboardSimulator {
 public:
  Status send(std::span<const KeyEvent> events) override;
  Status type_text(std::string_view utf8) override;
};

}  // namespace qh::platform::windows
