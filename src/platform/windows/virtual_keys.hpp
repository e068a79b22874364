#pragma once

// Windows virtual-key codes for the keys the program names.

#include <cstdint>
#include <string_view>

#include "platform/keyboard.hpp"

namespace qh::platform::windows {

// The virtual key of a key named as in the UI Events "code" list ("KeyA", "F5", "Space"); 0 when
// the name is unknown.
std::uint16_t virtual_key_for_code(std::string_view code);

// The virtual key of a key the keyboard simulator sends.
std::uint16_t virtual_key_for(Key key);

}  // namespace qh::platform::windows
