/*
 * Turns key events and UTF-8 text into a list of INPUT records and hands each list to SendInput in
 * a single call, so that other input does not get in between.
 */
#include "platform/windows/send_input_keyboard.hpp"

#include <windows.h>

#include <vector>

#include "platform/windows/virtual_keys.hpp"
#include "platform/windows/wide.hpp"

namespace qh::platform::windows {

namespace {

Status send_all(std::vector<INPUT>& inputs) {
  // SendInput answers 0 for an empty list, which would look like a failure.
  if (inputs.empty()) return {};
  const UINT sent = ::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  if (sent != inputs.size()) {
    // Input blocked by a window of higher integrity, or by another program.
    return Err("The keystrokes could not be sent: " + error_text(::GetLastError()));
  }
  return {};
}

INPUT key_input(WORD vk, WORD scan, DWORD flags) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = vk;
  input.ki.wScan = scan;
  input.ki.dwFlags = flags;
  return input;
}

}  // namespace

Status SendInputKeyboard::send(std::span<const KeyEvent> events) {
  std::vector<INPUT> inputs;
  for (const auto& event : events) {
    const WORD vk = virtual_key_for(event.key);
    // The scan code goes along for applications that read it instead of the virtual key.
    inputs.push_back(
        key_input(vk, static_cast<WORD>(::MapVirtualKeyW(vk, MAPVK_VK_TO_VSC)), event.down ? 0 : KEYEVENTF_KEYUP));
  }
  return send_all(inputs);
}

Status SendInputKeyboard::type_text(std::string_view utf8) {
  std::vector<INPUT> inputs;
  for (const wchar_t unit : widen(utf8)) {
    // With KEYEVENTF_UNICODE the virtual key must be 0 and the scan field carries the UTF-16 unit.
    // A surrogate pair gives four records, down and up for each half.
    inputs.push_back(key_input(0, unit, KEYEVENTF_UNICODE));
    inputs.push_back(key_input(0, unit, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP));
  }
  return send_all(inputs);
}

}  // namespace qh::platform::windows
