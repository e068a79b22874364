/*
 * Pins down shortcut text at two levels: the platform parser, which turns a user's spelling into
 * one canonical text or an error, and the settings validation, which asks just for a part that is
 * no modifier. The two accept different sets: "ctrl+" and "space+ctrl" pass the validation and are
 * refused by the parser, so a validated text may still fail to parse.
 */
#include <gtest/gtest.h>

#include "platform/global_shortcut.hpp"
#include "shortcut.hpp"

namespace qh {
namespace {

using platform::parse_shortcut;

// Modifiers come out in the order shift, control, alt, super, whatever order they were typed in:
// "shift+alt+ctrl+super+f5" gives "shift+control+alt+super+F5".
TEST(ShortcutText, ParsesToTheServiceTextForm) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"ctrl+space", "control+Space"},
      {"CTRL + Space", "control+Space"},
      {"a", "KeyA"},
      {"shift+alt+ctrl+super+f5", "shift+control+alt+super+F5"},
      {"CmdOrCtrl+Shift+KeyZ", "shift+control+KeyZ"},
      {"option+digit7", "alt+Digit7"},
      {"command+/", "super+Slash"},
      {"ctrl+numpadplus", "control+NumpadAdd"},
      {"ctrl+NUM5", "control+Numpad5"},
      {"alt+esc", "alt+Escape"},
      {"ctrl+up", "control+ArrowUp"},
      {"f24", "F24"},
      {"ctrl+mediatrackprev", "control+MediaTrackPrevious"},
      {"ctrl+volumemute", "control+AudioVolumeMute"},
      {"ctrl+pausebreak", "control+Pause"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_shortcut(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->to_string(), c.expected) << c.text;
  }
}

TEST(ShortcutText, SameModifiersAndKeyAreTheSameShortcut) {
  EXPECT_EQ(parse_shortcut("ctrl+space"), parse_shortcut(" Ctrl +  SPACE "));
  EXPECT_EQ(parse_shortcut("control+space"), parse_shortcut("ctrl+space"));
  EXPECT_NE(parse_shortcut("ctrl+space"), parse_shortcut("shift+space"));
}

// A key stands last and alone, and an empty part is an error. Spaces around the parts of " Ctrl +
// SPACE " are accepted, yet " a" is refused.
TEST(ShortcutText, GrammarRefusals) {
  for (const char* text : {"", " a", "ctrl", "ctrl+", "ctrl++a", "space+ctrl", "ctrl+a+b", "win+a", "meta+a",
                           "ctrl+shift", "ctrl+hyper"}) {
    EXPECT_FALSE(parse_shortcut(text)) << '"' << text << '"';
  }
}

TEST(ShortcutText, ValidationNeedsOneNonModifierPart) {
  struct Case {
    const char* text;
    bool ok;
  };
  // An empty part counts as a non-modifier, which is why "" and "ctrl+" pass.
  const Case cases[] = {
      {"ctrl+shift", false}, {"meta", false},      {"ctrl+alt", false}, {"Win + Windows", false},
      {"ctrl + a", true},    {"CTRL+Space", true}, {"", true},          {"ctrl+", true},
      {"win+a", true},       {"space+ctrl", true}, {"cmdorctrl", true},
  };
  for (const auto& c : cases) {
    auto r = shortcut::validate_shortcut_string(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << '"' << c.text << '"';
    if (!r) {
      EXPECT_EQ(r.error(), "Shortcut must contain at least one non-modifier key");
    }
  }
}

}  // namespace
}  // namespace qh
