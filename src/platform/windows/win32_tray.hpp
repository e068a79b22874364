#pragma once

// The tray on Windows: one notification-area icon (Shell_NotifyIconW) owned by a hidden window on
// the window thread (`MessageLoopThread`, the shell's main loop). A left or right click, or the
// keyboard's selection, opens the menu installed with set_menu (TrackPopupMenu, as the Linux
// indicator opens its menu on a click); the chosen item's id reaches the menu handler on that
// thread. The icon is added on first use and added again when the taskbar is recreated (the
// "TaskbarCreated" message after Explorer restarts). The window is an ordinary hidden top-level
// window, not a message-only one: it must receive that broadcast and be able to become the
// foreground window for the menu.

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "platform/windows/message_loop_thread.hpp"

namespace qh::platform::windows {

// The icon's id among the owner window's notification-area icons.
inline constexpr UINT kTrayIconId = 1;
// The tooltip's room in NOTIFYICONDATAW::szTip, without its terminating null.
inline constexpr std::size_t kTrayTipLength = 127;

struct TrayOptions {
  // Where set_icon's resource names are looked up (the folder beside the executable).
  std::filesystem::path resource_dir;
  // The product's built-in icon (set_icon("") and the icon before any set_icon): RGBA pixels,
  // builtin_icon_side × builtin_icon_side, kept alive by the caller. Empty: the system's
  // application icon.
  std::span<const std::uint8_t> builtin_icon_rgba;
  int builtin_icon_side = 0;
  // Called on the window thread with the chosen item's id.
  std::function<void(std::string_view id)> on_menu_event;
};

// The tooltip as NIF_TIP takes it: UTF-16, at most kTrayTipLength units, never ending inside a
// surrogate pair.
std::wstring tray_tip_text(std::string_view text);

class Win32Tray final : public Tray {
 public:
  static Result<std::unique_ptr<Win32Tray>> create(std::shared_ptr<MessageLoopThread> loop, TrayOptions options);
  // Removes the icon and destroys the window (on the window thread).
  ~Win32Tray() override;

  Result<std::vector<std::string>> set_menu(const Menu& menu) override;
  Status set_tooltip(std::string_view text) override;
  // The notification area shows no text beside its icons: accepted and not shown anywhere.
  Status set_title(std::optional<std::string> text) override;
  Status set_icon(std::string_view resource_name) override;

  // The owner window (the icon's hWnd), the installed menu and the icon handed to the tray (null
  // before they exist). Read them on the window thread (`MessageLoopThread::call`).
  HWND window() const;
  HMENU menu() const;
  HICON icon() const;
  // The message the icon's clicks arrive with at the window.
  static UINT callback_message();

  struct Impl;

 private:
  explicit Win32Tray(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // also held by an open menu, which may outlive the tray
};

}  // namespace qh::platform::windows
