// The tray menu of each recording state, its title and icon, and an item the platform cannot make.
#include "overlay_fixture.hpp"
#include "tray.hpp"

namespace qh::test {
namespace {

using tray::TrayIconState;

// "id|text|enabled|accelerator" per entry, "---" for a separator.
std::vector<std::string> rows(const platform::Menu& menu) {
  // An entry without an accelerator ends in a bare bar, as in "quit|Quit|on|" against
  // "quit|Quit|on|Ctrl+Q".
  std::vector<std::string> out;
  for (const auto& i : menu.items) {
    out.push_back(i.separator ? "---" : i.id + "|" + i.text + "|" + (i.enabled ? "on" : "off") + "|" + i.accelerator);
  }
  return out;
}

// The four rows that close the menu in every state.
const std::vector<std::string> kTail = {"settings|Settings...|on|Ctrl+,", "check_updates|Check for Updates...|on|",
                                        "---", "quit|Quit|on|Ctrl+Q"};

// `head` is a copy, so the caller's list is not changed.
std::vector<std::string> with_tail(std::vector<std::string> head) {
  head.insert(head.end(), kTail.begin(), kTail.end());
  return head;
}

// Without a timer the first row reads "Recording…" or "Paused". With one, both states show the
// same wording, so a visit paused at 03:12 still reads "Recording: 03:12" and only the pause item,
// now "Resume visit", tells them apart.
TEST(TrayMenu, EachStateHasItsItemsInOrder) {
  struct Case {
    TrayIconState state;
    std::optional<std::string> timer;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> recording_body = {"---", "done|\u2713 Done Recording|on|"};
  const Case cases[] = {
      {TrayIconState::Idle, std::nullopt,
       with_tail({"version|Quillharbor v0.6.1|off|", "companion.show|Show Overlay|on|",
                  "companion.home|Open Quillharbor|on|", "---", "copy_last_scribe|Copy Last Scribe|on|", "---"})},
      {TrayIconState::Recording, std::nullopt,
       with_tail({"timer|Recording\u2026|off|", "---", "done|\u2713 Done Recording|on|",
                  "companion.pause|Pause visit|on|", "companion.show|Show Overlay|on|", "cancel|Cancel Recording|on|",
                  "---"})},
      {TrayIconState::Paused, std::nullopt,
       with_tail({"timer|Paused|off|", "---", "done|\u2713 Done Recording|on|", "companion.pause|Resume visit|on|",
                  "companion.show|Show Overlay|on|", "cancel|Cancel Recording|on|", "---"})},
      {TrayIconState::Recording, "00:00",
       with_tail({"timer|\u23F1 Recording: 00:00|off|", "---", "done|\u2713 Done Recording|on|",
                  "companion.pause|Pause visit|on|", "companion.show|Show Overlay|on|", "cancel|Cancel Recording|on|",
                  "---"})},
      {TrayIconState::Paused, "03:12",
       with_tail({"timer|\u23F1 Recording: 03:12|off|", "---", "done|\u2713 Done Recording|on|",
                  "companion.pause|Resume visit|on|", "companion.show|Show Overlay|on|", "cancel|Cancel Recording|on|",
                  "---"})},
      {TrayIconState::Transcribing, std::nullopt,
       with_tail({"status|\u23F3 Transcribing...|off|", "---", "cancel|Cancel|on|", "---"})},
  };
  for (const auto& c : cases) {
    // The state is printed as its number, which tells which case failed.
    EXPECT_EQ(rows(tray::tray_menu(c.state, c.timer)), c.expected) << static_cast<int>(c.state);
  }
  // The totals are each state's own rows plus the four closing ones: 6 + 4, 7 + 4 and 4 + 4.
  EXPECT_EQ(tray::tray_menu(TrayIconState::Idle, std::nullopt).items.size(), 10U);
  EXPECT_EQ(tray::tray_menu(TrayIconState::Paused, std::nullopt).items.size(), 11U);
  EXPECT_EQ(tray::tray_menu(TrayIconState::Transcribing, std::nullopt).items.size(), 8U);
}

TEST_F(OverlayTest, TrayStateSetsMenuIconAndClearsTheTitleExceptWhileRecording) {
  auto& tray = shell().sim_tray();
  // A title is set beforehand so that keeping it and clearing it can be told apart.
  ASSERT_TRUE(tray.set_title(std::string("01:05")).has_value());
  tray::set_tray_state(app(), TrayIconState::Recording);
  EXPECT_EQ(tray.title(), std::optional<std::string>("01:05"));
  EXPECT_EQ(rows(tray.menu()), rows(tray::tray_menu(TrayIconState::Recording, std::nullopt)));
  for (auto state : {TrayIconState::Paused, TrayIconState::Transcribing, TrayIconState::Idle}) {
    // The round before cleared the title, so without setting it again the check below would hold
    // even if nothing were cleared.
    ASSERT_TRUE(tray.set_title(std::string("01:06")).has_value());
    tray::set_tray_state(app(), state);
    EXPECT_EQ(tray.title(), std::nullopt);
    // The tray menu is the one built without a timer, whatever title was showing.
    EXPECT_EQ(rows(tray.menu()), rows(tray::tray_menu(state, std::nullopt)));
  }
  // One call for recording and three in the loop, each setting the icon once.
  EXPECT_EQ(tray.icon_sets(), 4);
}

// An item the platform cannot create is logged and left out; the process and the rest of the
// menu carry on.
TEST_F(OverlayTest, AnItemThatCannotBeCreatedIsLoggedAndTheMenuStillShown) {
  auto& tray = shell().sim_tray();
  tray.fail_item("version");
  // This makes every separator fail, not just one.
  tray.fail_item("separator");
  // The capture must exist before the menu is built, or the two messages would be missed.
  log::ScopedCapture logs;
  tray::build_tray_menu(app(), TrayIconState::Idle);
  EXPECT_TRUE(logs.sink().contains("failed to create version item"));
  EXPECT_TRUE(logs.sink().contains("failed to create separator"));
  // The idle menu has ten entries. Without the version row and its three separators six are left,
  // in their usual order.
  EXPECT_EQ(rows(tray.menu()),
            (std::vector<std::string>{"companion.show|Show Overlay|on|", "companion.home|Open Quillharbor|on|",
                                      "copy_last_scribe|Copy Last Scribe|on|", "settings|Settings...|on|Ctrl+,",
                                      "check_updates|Check for Updates...|on|", "quit|Quit|on|Ctrl+Q"}));
}

// The windows are created first because the show item is expected to make the overlay visible. The
// menu events are handled on the main thread through on_main.
TEST_F(OverlayTest, TrayCompanionItemsReachTheCompanion) {
  create_windows();
  sign_in();
  begin_visit();
  on_main([&] { companion::handle_companion_menu_event(app(), "companion.pause"); });
  EXPECT_TRUE(recording->is_paused());
  // Item 3 is the pause entry, after the timer, a separator and the done entry. Its text must
  // follow the recording at once.
  EXPECT_EQ(shell().sim_tray().menu().items.at(3).text, "Resume visit");
  on_main([&] { companion::handle_companion_menu_event(app(), "companion.pause"); });
  EXPECT_FALSE(recording->is_paused());
  EXPECT_EQ(shell().sim_tray().menu().items.at(3).text, "Pause visit");
  // Both settings keep the overlay away, so showing it has to change both: visibility to Always
  // and position back to Bottom.
  change_settings([](settings::AppSettings& s) {
    s.overlay_visibility = settings::OverlayVisibility::Hidden;
    s.overlay_position = settings::OverlayPosition::None;
  });
  on_main([&] { companion::handle_companion_menu_event(app(), "companion.show"); });
  const auto s = settings::read_settings(app());
  EXPECT_EQ(s.overlay_visibility, settings::OverlayVisibility::Always);
  EXPECT_EQ(s.overlay_position, settings::OverlayPosition::Bottom);
  EXPECT_TRUE(window(overlay_geometry::kOverlayLabel)->visible());
  // The fixture has no teardown that ends a visit, so the test does it. The lock is held to the
  // end of the test, so the recording's own methods, which take it too, must not be called after
  // this line.
  std::lock_guard l(recording->m);
  recording->recording = false;
}

}  // namespace
}  // namespace qh::test
