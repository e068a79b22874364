/*
 * Types text and a key through SendInputKeyboard into a real, focused EDIT control and reads the
 * control's text back. The input reaches the control as messages of this thread, so
 * pump_messages() has to run between sending and reading.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/windows/send_input_keyboard.hpp"
#include "platform/windows/wide.hpp"

namespace qh::platform::windows {
namespace {

// Lets the focused window of this thread handle the input sent so far.
void pump_messages() {
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

TEST(WindowsSendInput, TypedTextAndKeysReachTheFocusedEdit) {
  HWND edit = ::CreateWindowExW(0, L"EDIT", L"", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300, 100, nullptr, nullptr,
                                ::GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(edit, nullptr);
  ::SetForegroundWindow(edit);
  ::SetFocus(edit);
  pump_messages();
  SendInputKeyboard keyboard;
  ASSERT_TRUE(keyboard.type_text("héllo 🎙x"));
  // Press and release delete the trailing x, leaving the emoji before it, a surrogate pair in
  // UTF-16, whole.
  const KeyEvent backspace[] = {{Key::Backspace, true}, {Key::Backspace, false}};
  ASSERT_TRUE(keyboard.send(backspace));
  pump_messages();
  wchar_t text[64] = {};
  ::GetWindowTextW(edit, text, 64);
  EXPECT_EQ(narrow(text), "héllo 🎙");
  ::DestroyWindow(edit);
}

}  // namespace
}  // namespace qh::platform::windows
