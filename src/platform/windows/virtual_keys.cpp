/*
 * Turns keys into Windows virtual-key codes by two separate routes, one from a key's textual name
 * and one from the Key enum. The textual route looks in a fixed table first, then tries the
 * patterns for letters, digits, numpad digits and function keys, whose codes can be computed. Both
 * routes give 0 for a key they do not map, so 0 is the failure value and not a key.
 */
#include "platform/windows/virtual_keys.hpp"

#include <windows.h>

#include <charconv>
#include <optional>
#include <string>
#include <unordered_map>

namespace qh::platform::windows {

namespace {

// The number after `prefix` in `code` ("F12" -> 12), when `code` is `prefix` and digits only.
std::optional<int> number_after(std::string_view code, std::string_view prefix) {
  if (!code.starts_with(prefix) || code.size() == prefix.size()) return std::nullopt;
  int n = 0;
  const auto* end = code.data() + code.size();
  // from_chars accepts a leading minus, so "F-3" yields -3 here and is turned away only by the
  // callers' lower bounds. Comparing ptr with end rejects trailing text, as in "F5x".
  const auto [ptr, ec] = std::from_chars(code.data() + prefix.size(), end, n);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return n;
}

}  // namespace

std::uint16_t virtual_key_for_code(std::string_view code) {
  // The keys are views of string literals, which live as long as the program, so the static map
  // can hold them. NumpadEnter and Enter share VK_RETURN, and the result cannot tell them apart.
  static const std::unordered_map<std::string_view, std::uint16_t> named = {
      {"Space", VK_SPACE},
      {"Enter", VK_RETURN},
      {"Tab", VK_TAB},
      {"Escape", VK_ESCAPE},
      {"Backspace", VK_BACK},
      {"Delete", VK_DELETE},
      {"Insert", VK_INSERT},
      {"Home", VK_HOME},
      {"End", VK_END},
      {"PageUp", VK_PRIOR},
      {"PageDown", VK_NEXT},
      {"ArrowUp", VK_UP},
      {"ArrowDown", VK_DOWN},
      {"ArrowLeft", VK_LEFT},
      {"ArrowRight", VK_RIGHT},
      {"Minus", VK_OEM_MINUS},
      {"Equal", VK_OEM_PLUS},
      {"Comma", VK_OEM_COMMA},
      {"Period", VK_OEM_PERIOD},
      {"Slash", VK_OEM_2},
      {"Semicolon", VK_OEM_1},
      {"Quote", VK_OEM_7},
      {"BracketLeft", VK_OEM_4},
      {"BracketRight", VK_OEM_6},
      {"Backslash", VK_OEM_5},
      {"Backquote", VK_OEM_3},
      {"CapsLock", VK_CAPITAL},
      {"PrintScreen", VK_SNAPSHOT},
      {"Pause", VK_PAUSE},
      {"NumpadAdd", VK_ADD},
      {"NumpadSubtract", VK_SUBTRACT},
      {"NumpadMultiply", VK_MULTIPLY},
      {"NumpadDivide", VK_DIVIDE},
      {"NumpadDecimal", VK_DECIMAL},
      {"NumpadEnter", VK_RETURN},
  };
  if (const auto it = named.find(code); it != named.end()) return it->second;
  // Windows gives letters and digits their ASCII values as virtual keys: "KeyA" becomes 0x41 and
  // "Digit7" becomes 0x37.
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z')
    return static_cast<std::uint16_t>(code[3]);
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9')
    return static_cast<std::uint16_t>(code[5]);
  if (const auto n = number_after(code, "Numpad"); n && *n >= 0 && *n <= 9)
    return static_cast<std::uint16_t>(VK_NUMPAD0 + *n);
  // The function keys are consecutive from VK_F1 (0x70), so "F5" gives 0x70 + 5 - 1 = 0x74; "F0"
  // and "F25" fall through to 0.
  if (const auto n = number_after(code, "F"); n && *n >= 1 && *n <= 24)
    return static_cast<std::uint16_t>(VK_F1 + *n - 1);
  return 0;
}

std::uint16_t virtual_key_for(Key key) {
  switch (key) {
    case Key::Control:
      return VK_CONTROL;
    case Key::Shift:
      return VK_SHIFT;
    case Key::Alt:
      return VK_MENU;
    case Key::Super:
      return VK_LWIN;
    case Key::V:
      return 'V';
    case Key::C:
      return 'C';
    case Key::A:
      return 'A';
    case Key::Insert:
      return VK_INSERT;
    case Key::Enter:
      return VK_RETURN;
    case Key::Tab:
      return VK_TAB;
    case Key::Backspace:
      return VK_BACK;
    case Key::Escape:
      return VK_ESCAPE;
  }
  return 0;
}

}  // namespace qh::platform::windows
