/*
 * Turns a `Menu` tree into a native popup menu and a map from command id to item id. The build
 * walks the items depth first, draws a command id for each item without children from the caller's
 * counter, and hands root handle and map to a `Win32Menu`, which owns them from then on. A failed
 * append costs only that item or submenu; only a missing root menu fails the build.
 */
#include "platform/windows/win32_menu.hpp"

#include <functional>

#include "platform/windows/wide.hpp"

namespace qh::platform::windows {

namespace {

constexpr UINT kLastCommand = 0x7fff;

// Returns the current id and moves the counter on. After 0x7fff the counter holds 0x8000, so the
// next call starts again at 1. 0 stays unused because TrackPopupMenu returns it when nothing was
// chosen.
UINT take_command(UINT& next) {
  if (next == 0 || next > kLastCommand) next = 1;
  return next++;
}

}  // namespace

Win32Menu::~Win32Menu() {
  if (handle_ != nullptr) ::DestroyMenu(handle_);
}

std::string Win32Menu::item_id(UINT command) const {
  const auto it = commands_.find(command);
  return it == commands_.end() ? std::string() : it->second;
}

std::wstring menu_item_text(const MenuItem& item) {
  std::wstring text;
  for (wchar_t c : widen(item.text)) {
    if (c == L'&') text += L'&';
    text += c;
  }
  if (!item.accelerator.empty()) text += L'\t' + widen(item.accelerator);
  return text;
}

Result<std::unique_ptr<Win32Menu>> build_win32_menu(const Menu& menu, UINT& next_command,
                                                    std::vector<std::string>& failed) {
  HMENU root = ::CreatePopupMenu();
  if (root == nullptr) return Err("Could not create the menu: " + error_text(::GetLastError()));
  std::map<UINT, std::string> commands;
  std::function<void(HMENU, const std::vector<MenuItem>&)> fill = [&](HMENU parent,
                                                                      const std::vector<MenuItem>& items) {
    for (const auto& item : items) {
      if (item.separator) {
        if (!::AppendMenuW(parent, MF_SEPARATOR, 0, nullptr)) failed.emplace_back("separator");
        continue;
      }
      const UINT state = item.enabled ? MF_ENABLED : MF_GRAYED;
      const std::wstring text = menu_item_text(item);
      if (!item.children.empty()) {
        HMENU sub = ::CreatePopupMenu();
        if (sub == nullptr) {
          failed.push_back(item.id);
          continue;
        }
        // The submenu belongs to its parent only once it is appended, so a failed append must
        // destroy it here.
        fill(sub, item.children);
        if (!::AppendMenuW(parent, MF_POPUP | MF_STRING | state, reinterpret_cast<UINT_PTR>(sub), text.c_str())) {
          ::DestroyMenu(sub);
          failed.push_back(item.id);
        }
        continue;
      }
      const UINT command = take_command(next_command);
      if (!::AppendMenuW(parent, MF_STRING | state, command, text.c_str())) {
        failed.push_back(item.id);
        continue;
      }
      commands.emplace(command, item.id);
    }
  };
  fill(root, menu.items);
  return std::make_unique<Win32Menu>(root, std::move(commands));
}

}  // namespace qh::platform::windows
