/*
 * Checks how key codes become virtual keys, how registered hot keys report presses, and which keys
 * are refused. One test sends real keystrokes with SendInput and waits in Recorder until the
 * handler has seen both events. The services get a task runner that runs each task in place, so
 * handlers need no further message loop in the test. The refusal test puts the same keys through
 * the hot key service and through HotKeysOnly around a recording service, and expects the same
 * error from both.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/sim/sim_global_shortcut.hpp"
#include "platform/windows/hotkey_shortcuts.hpp"
#include "platform/windows/virtual_keys.hpp"

namespace qh::platform::windows {
namespace {

TEST(WindowsVirtualKeys, CodesMapToVirtualKeys) {
  struct Case {
    const char* code;
    std::uint16_t vk;
  };
  // Zero stands for a code without a virtual key. F0 and F25 lie just outside the range F1 to F24,
  // "Keya" has the wrong case, and "F1x" has a trailing character.
  for (const Case& c :
       {Case{"KeyA", 'A'}, Case{"KeyZ", 'Z'}, Case{"Digit7", '7'}, Case{"F1", VK_F1}, Case{"F24", VK_F24},
        Case{"Space", VK_SPACE}, Case{"Numpad3", VK_NUMPAD3}, Case{"ArrowLeft", VK_LEFT}, Case{"F0", 0}, Case{"F25", 0},
        Case{"Keya", 0}, Case{"F1x", 0}, Case{"Nothing", 0}}) {
    EXPECT_EQ(virtual_key_for_code(c.code), c.vk) << c.code;
  }
}

// Events as the handler saw them, and a way to wait for the n-th.
struct Recorder {
  // Guards the states, since the handler may run on another thread than the waiting test.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ShortcutState> states;
  void add(ShortcutState s) {
    std::lock_guard lock(mutex);
    states.push_back(s);
    changed.notify_all();
  }
  std::vector<ShortcutState> wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    // There is no timeout: a missing event leaves the test waiting here instead of failing.
    changed.wait(lock, [&] { return states.size() >= n; });
    return states;
  }
};

TEST(WindowsHotKeys, ASentKeystrokeReachesTheShortcutPressedThenReleased) {
  // Declared before the service so that it outlives the service whose handler refers to it.
  Recorder recorder;
  auto service = HotKeyShortcutService::start([](std::function<void()> task) { task(); });
  ASSERT_TRUE(service) << service.error();
  const auto shortcut = parse_shortcut("ctrl+alt+F9");
  ASSERT_TRUE(shortcut);
  auto registered = (*service)->register_shortcut(*shortcut, [&](const Shortcut& s, ShortcutState state) {
    EXPECT_EQ(s, *shortcut);
    recorder.add(state);
  });
  ASSERT_TRUE(registered) << registered.error();
  EXPECT_TRUE((*service)->is_registered(*shortcut));
  // A shortcut that is already registered cannot be registered again.
  EXPECT_FALSE((*service)->register_shortcut(*shortcut, [](const Shortcut&, ShortcutState) {}));

  INPUT inputs[6] = {};
  const WORD keys[3] = {VK_CONTROL, VK_MENU, VK_F9};
  // Fills the array from both ends, so that keys are released in reverse order: Ctrl, Alt, F9 down
  // at 0 to 2, then F9, Alt, Ctrl up at 3 to 5.
  for (int i = 0; i < 3; ++i) {
    inputs[i].type = inputs[5 - i].type = INPUT_KEYBOARD;
    inputs[i].ki.wVk = inputs[5 - i].ki.wVk = keys[i];
    inputs[5 - i].ki.dwFlags = KEYEVENTF_KEYUP;
  }
  // SendInput returns how many events it inserted, which is fewer than six when input is blocked.
  ASSERT_EQ(::SendInput(6, inputs, sizeof(INPUT)), 6u);
  EXPECT_EQ(recorder.wait_for(2), (std::vector<ShortcutState>{ShortcutState::Pressed, ShortcutState::Released}));

  ASSERT_TRUE((*service)->unregister(*shortcut));
  EXPECT_FALSE((*service)->is_registered(*shortcut));
  EXPECT_FALSE((*service)->unregister(*shortcut));
}

TEST(WindowsHotKeys, UnknownKeysAreRefused) {
  auto service = HotKeyShortcutService::start([](std::function<void()> task) { task(); });
  ASSERT_TRUE(service);
  // The shortcut is built by hand so that the unknown key reaches the service without going
  // through the parser.
  EXPECT_FALSE((*service)->register_shortcut(Shortcut{kControl, "Nothing"}, [](const Shortcut&, ShortcutState) {}));
}

// The keys the shortcut parser accepts that Windows cannot register as hot keys: a binding to one
// of them is refused when it is set, whether hot keys work here or shortcuts are only recorded.
TEST(WindowsHotKeys, KeysWindowsCannotRegisterAreRefusedByEitherService) {
  const char* const unsupported[] = {"scrolllock",     "numlock",    "numpadequal",    "volumeup",
                                     "volumedown",     "volumemute", "mediaplay",      "mediapause",
                                     "mediaplaypause", "mediastop",  "mediatracknext", "mediatrackprevious"};
  auto hot_keys = HotKeyShortcutService::start([](std::function<void()> task) { task(); });
  ASSERT_TRUE(hot_keys) << hot_keys.error();
  HotKeysOnly recorded(std::make_shared<sim::SimGlobalShortcutService>([](std::function<void()> task) { task(); }));
  for (const char* text : unsupported) {
    const auto shortcut = parse_shortcut(std::string("ctrl+") + text);
    ASSERT_TRUE(shortcut) << text;
    for (GlobalShortcutService* service :
         {static_cast<GlobalShortcutService*>(hot_keys->get()), static_cast<GlobalShortcutService*>(&recorded)}) {
      const auto registered = service->register_shortcut(*shortcut, [](const Shortcut&, ShortcutState) {});
      ASSERT_FALSE(registered) << text;
      EXPECT_EQ(registered.error(), "Unsupported key for a global shortcut: " + shortcut->key);
      EXPECT_FALSE(service->is_registered(*shortcut)) << text;
    }
  }
  // What Windows can register still passes through to the recording service.
  const auto supported = parse_shortcut("ctrl+space");
  ASSERT_TRUE(supported);
  EXPECT_TRUE(recorded.register_shortcut(*supported, [](const Shortcut&, ShortcutState) {}));
  EXPECT_TRUE(recorded.is_registered(*supported));
}

}  // namespace
}  // namespace qh::platform::windows
