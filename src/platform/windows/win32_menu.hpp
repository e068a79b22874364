#pragma once

// Popup menus built from the shell's `Menu` (the tray's menu, context menus): AppendMenuW items
// with command ids of their own, separators, disabled (grayed) items, submenus, and accelerator
// texts shown after a tab. The ids map back to the items' ids for the shell's menu event.

#include <windows.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/shell.hpp"

namespace qh::platform::windows {

// A built menu; destroying it destroys the menu and its submenus.
class Win32Menu {
 public:
  Win32Menu(HMENU handle, std::map<UINT, std::string> commands) : handle_(handle), commands_(std::move(commands)) {}
  ~Win32Menu();
  Win32Menu(const Win32Menu&) = delete;
  Win32Menu& operator=(const Win32Menu&) = delete;

  HMENU handle() const { return handle_; }
  // The item id of a command id; empty when the command is not one of this menu's items.
  std::string item_id(UINT command) const;

 private:
  HMENU handle_;
  std::map<UINT, std::string> commands_;
};

// The text AppendMenuW shows for an item: '&' doubled (no mnemonic underlines from the product's
// texts), then a tab and the accelerator when there is one.
std::wstring menu_item_text(const MenuItem& item);

// Builds the popup menu. Command ids are taken from `next_command` upwards (wrapping below 0x8000,
// never 0), so that menus built one after the other do not share ids. Items or separators that
// could not be appended are left out and named in `failed` (their ids; "separator").
Result<std::unique_ptr<Win32Menu>> build_win32_menu(const Menu& menu, UINT& next_command,
                                                    std::vector<std::string>& failed);

}  // namespace qh::platform::windows
