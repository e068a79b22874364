/*
 * Turns a fixed seven-entry sample menu into a native one and reads the native side back, so the
 * checks rest on what Windows holds. Entries are found by position, and the command number read
 * from an entry is handed to the built menu, which must answer with the item's string id. The
 * caller owns the running number and passes it to one build after another, which is how two menus
 * stay apart.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <set>

#include "platform/menu_items.hpp"
#include "platform/windows/win32_menu.hpp"

namespace qh::platform::windows {
namespace {

MenuItem item(std::string id, std::string text, bool enabled = true, std::string accelerator = {}) {
  return platform::menu_item(std::move(id), std::move(text), enabled, std::move(accelerator));
}
MenuItem separator() { return platform::menu_separator(); }

struct ReadItem {
  UINT type = 0;
  UINT state = 0;
  UINT id = 0;
  HMENU submenu = nullptr;
  std::wstring text;
};

// TRUE makes the lookup go by position, not by command id. A failed call is recorded without
// ending the test, and the zeroed fields and empty text are returned.
ReadItem read_item(HMENU menu, UINT position) {
  wchar_t text[256] = {};
  MENUITEMINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_SUBMENU | MIIM_STRING;
  info.dwTypeData = text;
  // The buffer's capacity goes in here; a text longer than 255 characters would be cut to leave
  // room for the terminator.
  info.cch = 256;
  EXPECT_TRUE(::GetMenuItemInfoW(menu, position, TRUE, &info)) << "item " << position;
  return ReadItem{info.fType, info.fState, info.wID, info.hSubMenu, text};
}

Menu sample_menu() {
  MenuItem more = item("more", "More");
  more.children = {item("more.a", "First inside"), item("more.b", "Second inside", false)};
  Menu menu;
  // The tests rely on these positions: the separator is 2, the submenu 3 and quit 6, so an entry
  // put in between shifts their lookups.
  menu.items = {item("version", "Quillharbor v1.2.3", false),
                item("companion.show", "Show Overlay"),
                separator(),
                more,
                item("settings", "Settings...", true, "Ctrl+,"),
                item("fish", "Fish & Chips"),
                item("quit", "Quit", true, "Ctrl+Q")};
  return menu;
}

TEST(WindowsMenu, ItemsSeparatorsStatesAcceleratorsAndSubmenusReadBack) {
  UINT next = 1;
  std::vector<std::string> failed;
  auto built = build_win32_menu(sample_menu(), next, failed);
  ASSERT_TRUE(built) << built.error();
  EXPECT_TRUE(failed.empty());
  HMENU menu = (*built)->handle();
  ASSERT_EQ(::GetMenuItemCount(menu), 7);

  const ReadItem version = read_item(menu, 0);
  // MFT_STRING is zero, so the type needs an equality check; a bit test could not pass.
  EXPECT_EQ(version.type, static_cast<UINT>(MFT_STRING));
  EXPECT_EQ(version.text, L"Quillharbor v1.2.3");
  EXPECT_TRUE(version.state & MFS_DISABLED);
  EXPECT_FALSE(version.state & MFS_CHECKED);
  EXPECT_EQ((*built)->item_id(version.id), "version");

  const ReadItem show = read_item(menu, 1);
  EXPECT_EQ(show.text, L"Show Overlay");
  EXPECT_FALSE(show.state & MFS_DISABLED);
  EXPECT_FALSE(show.state & MFS_CHECKED);
  EXPECT_EQ((*built)->item_id(show.id), "companion.show");

  EXPECT_TRUE(read_item(menu, 2).type & MFT_SEPARATOR);

  const ReadItem more = read_item(menu, 3);
  EXPECT_EQ(more.text, L"More");
  ASSERT_NE(more.submenu, nullptr);
  ASSERT_EQ(::GetMenuItemCount(more.submenu), 2);
  const ReadItem inner_a = read_item(more.submenu, 0);
  const ReadItem inner_b = read_item(more.submenu, 1);
  EXPECT_EQ(inner_a.text, L"First inside");
  EXPECT_FALSE(inner_a.state & MFS_DISABLED);
  EXPECT_EQ(inner_b.text, L"Second inside");
  EXPECT_TRUE(inner_b.state & MFS_DISABLED);
  EXPECT_EQ((*built)->item_id(inner_a.id), "more.a");
  EXPECT_EQ((*built)->item_id(inner_b.id), "more.b");

  const ReadItem settings = read_item(menu, 4);
  EXPECT_EQ(settings.text, L"Settings...\tCtrl+,");
  EXPECT_EQ((*built)->item_id(settings.id), "settings");
  // A product text's ampersand is shown, not taken as a mnemonic.
  EXPECT_EQ(read_item(menu, 5).text, L"Fish && Chips");
  const ReadItem quit = read_item(menu, 6);
  EXPECT_EQ(quit.text, L"Quit\tCtrl+Q");
  EXPECT_EQ((*built)->item_id(quit.id), "quit");

  // Every command item has an id of its own; other numbers are no item.
  std::set<UINT> ids{version.id, show.id, inner_a.id, inner_b.id, settings.id, read_item(menu, 5).id, quit.id};
  EXPECT_EQ(ids.size(), 7u);
  EXPECT_EQ((*built)->item_id(0), "");
  // The build leaves the counter at a number it has not given out, ready for the next menu.
  EXPECT_EQ((*built)->item_id(next), "");
}

TEST(WindowsMenu, MenusBuiltOneAfterAnotherShareNoCommandIds) {
  UINT next = 0x7ffe;  // the ids wrap round below 0x8000 and skip 0
  std::vector<std::string> failed;
  auto first = build_win32_menu(sample_menu(), next, failed);
  auto second = build_win32_menu(sample_menu(), next, failed);
  ASSERT_TRUE(first && second);
  const UINT first_quit = read_item((*first)->handle(), 6).id;
  const UINT second_quit = read_item((*second)->handle(), 6).id;
  EXPECT_NE(first_quit, second_quit);
  // Lookup is per menu: the second menu's number for quit means nothing to the first.
  EXPECT_EQ((*first)->item_id(second_quit), "");
  EXPECT_EQ((*second)->item_id(second_quit), "quit");
  EXPECT_EQ(read_item((*first)->handle(), 0).id, 0x7ffeu);
  EXPECT_EQ(read_item((*first)->handle(), 1).id, 0x7fffu);
  // Version takes 0x7ffe and show 0x7fff, then the count wraps to 1 for more.a, so neither the
  // separator nor the submenu's parent used up a number before it.
  EXPECT_EQ((*first)->item_id(1), "more.a");
}

TEST(WindowsMenu, ItemTextEscapesAmpersandsAndAddsTheAccelerator) {
  EXPECT_EQ(menu_item_text(item("a", "Save & Quit")), L"Save && Quit");
  EXPECT_EQ(menu_item_text(item("a", "Préférences", true, "Ctrl+,")), L"Pr\u00e9f\u00e9rences\tCtrl+,");
  // An empty accelerator adds no tab, so nothing at all is left here.
  EXPECT_EQ(menu_item_text(item("a", "", true, "")), L"");
}

}  // namespace
}  // namespace qh::platform::windows
