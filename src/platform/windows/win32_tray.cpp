#include "platform/windows/win32_tray.hpp"

#include <shellapi.h>
#include <windowsx.h>

#include <cwchar>

#include "core/log.hpp"
#include "platform/windows/wide.hpp"
#include "platform/windows/win32_icon.hpp"
#include "platform/windows/win32_menu.hpp"

namespace qh::platform::windows {

namespace {

constexpr std::string_view kLogTarget = "platform::windows::win32_tray";
constexpr UINT kCallbackMessage = WM_APP + 10;
constexpr wchar_t kTrayClass[] = L"QuillharborTrayOwner";

}  // namespace

std::wstring tray_tip_text(std::string_view text) {
  std::wstring tip = widen(text);
  if (tip.size() > kTrayTipLength) {
    std::size_t keep = kTrayTipLength;
    // A high surrogate whose low half would be cut off goes too.
    if (tip[keep - 1] >= 0xD800 && tip[keep - 1] <= 0xDBFF) --keep;
    tip.resize(keep);
  }
  return tip;
}

struct Win32Tray::Impl : std::enable_shared_from_this<Win32Tray::Impl> {
  std::shared_ptr<MessageLoopThread> loop;
  TrayOptions options;
  HWND hwnd = nullptr;
  UINT taskbar_created = 0;
  bool added = false;      // the icon is in the notification area
  bool version_4 = false;  // the tray host took NOTIFYICON_VERSION_4
  bool tracking = false;   // the menu is open
  IconHandle icon;
  std::wstring tip;
  // Shared with an open menu, so that a menu replaced while it is open stays alive until it closes.
  std::shared_ptr<Win32Menu> menu;
  UINT next_command = 1;

  static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

  NOTIFYICONDATAW notify_data(UINT flags) const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = hwnd;
    data.uID = kTrayIconId;
    data.uFlags = flags;
    data.uCallbackMessage = kCallbackMessage;
    data.hIcon = icon.get();
    std::wcsncpy(data.szTip, tip.c_str(), kTrayTipLength);
    return data;
  }

  static int icon_side() { return ::GetSystemMetrics(SM_CXSMICON); }

  Result<IconHandle> builtin_icon() const {
    if (!options.builtin_icon_rgba.empty()) {
      return icon_from_rgba(options.builtin_icon_rgba, options.builtin_icon_side, options.builtin_icon_side,
                            icon_side());
    }
    auto* shared = static_cast<HICON>(
        ::LoadImageW(nullptr, MAKEINTRESOURCEW(32512) /* IDI_APPLICATION */, IMAGE_ICON, 0, 0, LR_SHARED));
    if (shared == nullptr) return Err("no built-in icon: " + error_text(::GetLastError()));
    return IconHandle(::CopyIcon(shared));
  }

  // Adds the icon when it is not in the notification area yet.
  Status ensure() {
    if (added) return {};
    if (!icon) icon = QH_TRY(builtin_icon());
    NOTIFYICONDATAW data = notify_data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    if (!::Shell_NotifyIconW(NIM_ADD, &data)) return Err("The notification area did not take the icon");
    added = true;
    data.uVersion = NOTIFYICON_VERSION_4;
    version_4 = ::Shell_NotifyIconW(NIM_SETVERSION, &data) != FALSE;
    return {};
  }

  Status update(UINT flags) {
    if (!added) return ensure();
    NOTIFYICONDATAW data = notify_data(flags);
    if (!::Shell_NotifyIconW(NIM_MODIFY, &data)) return Err("The notification area did not take the change");
    return {};
  }

  void remove() {
    if (!added) return;
    NOTIFYICONDATAW data = notify_data(0);
    ::Shell_NotifyIconW(NIM_DELETE, &data);
    added = false;
  }

  // Opens the menu at `at` (screen coordinates) and reports the chosen item.
  void show_menu(POINT at) {
    if (!menu || tracking) return;
    auto keep = shared_from_this();  // the tray may be dropped while the menu is open
    auto shown = menu;
    // The documented dance for a notification icon's menu: the owner becomes the foreground window
    // first (or the menu would not close when the user clicks elsewhere), and a benign message
    // afterwards lets the next opening work too.
    ::SetForegroundWindow(hwnd);
    tracking = true;
    const UINT align = ::GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    const UINT command = static_cast<UINT>(
        ::TrackPopupMenu(shown->handle(), align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY,
                         at.x, at.y, 0, hwnd, nullptr));
    tracking = false;
    if (hwnd == nullptr) return;  // the tray went while the menu was open
    ::PostMessageW(hwnd, WM_NULL, 0, 0);
    if (command == 0) return;
    const std::string id = shown->item_id(command);
    if (!id.empty() && options.on_menu_event) options.on_menu_event(id);
  }

  void on_icon_event(WPARAM wparam, LPARAM lparam) {
    const UINT event = LOWORD(lparam);
    POINT at{};
    if (version_4) {
      at = {GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)};
    } else {
      ::GetCursorPos(&at);
    }
    switch (event) {
      case WM_CONTEXTMENU:
      case NIN_SELECT:
      case NIN_KEYSELECT:
        show_menu(at);
        break;
      case WM_LBUTTONUP:
      case WM_RBUTTONUP:
        if (!version_4) show_menu(at);  // the older protocol sends only the mouse messages
        break;
      default:
        break;
    }
  }
};

LRESULT CALLBACK Win32Tray::Impl::proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<Impl*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self != nullptr) {
    if (message == kCallbackMessage) {
      self->on_icon_event(wparam, lparam);
      return 0;
    }
    if (message == self->taskbar_created && message != 0) {
      // Explorer started again: its notification area is new and empty.
      self->added = false;
      if (auto added = self->ensure(); !added)
        QH_WARN(kLogTarget, "Could not add the tray icon again: {}", added.error());
      return 0;
    }
    if (message == WM_NCDESTROY) ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
  }
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

Win32Tray::Win32Tray(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

UINT Win32Tray::callback_message() { return kCallbackMessage; }

Result<std::unique_ptr<Win32Tray>> Win32Tray::create(std::shared_ptr<MessageLoopThread> loop, TrayOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->loop = loop;
  impl->options = std::move(options);
  Impl* raw = impl.get();
  QH_TRY_STATUS(loop->call([raw]() -> Status {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &Impl::proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = kTrayClass;
    if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return Err("Could not register the tray's window class: " + error_text(::GetLastError()));
    }
    raw->hwnd = ::CreateWindowExW(WS_EX_TOOLWINDOW, kTrayClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  ::GetModuleHandleW(nullptr), raw);
    if (raw->hwnd == nullptr) return Err("Could not create the tray's window: " + error_text(::GetLastError()));
    raw->taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
    // Also when the program runs elevated and Explorer does not.
    if (raw->taskbar_created != 0) {
      ::ChangeWindowMessageFilterEx(raw->hwnd, raw->taskbar_created, MSGFLT_ALLOW, nullptr);
    }
    return {};
  }));
  return std::unique_ptr<Win32Tray>(new Win32Tray(std::move(impl)));
}

Win32Tray::~Win32Tray() {
  Impl* impl = impl_.get();
  impl->loop->call([impl] {
    if (impl->tracking) ::EndMenu();  // the open menu closes; its loop ends once this returns
    impl->remove();
    if (impl->hwnd != nullptr) ::DestroyWindow(impl->hwnd);
    impl->hwnd = nullptr;
    impl->menu.reset();
    impl->icon.reset();
  });
}

Result<std::vector<std::string>> Win32Tray::set_menu(const Menu& menu) {
  return impl_->loop->call([impl = impl_.get(), menu]() -> Result<std::vector<std::string>> {
    std::vector<std::string> failed;
    auto built = QH_TRY(build_win32_menu(menu, impl->next_command, failed));
    impl->menu = std::move(built);
    if (auto shown = impl->ensure(); !shown) QH_WARN(kLogTarget, "Could not show the tray icon: {}", shown.error());
    return failed;
  });
}

Status Win32Tray::set_tooltip(std::string_view text) {
  return impl_->loop->call([impl = impl_.get(), tip = tray_tip_text(text)]() -> Status {
    impl->tip = tip;
    return impl->update(NIF_TIP | NIF_SHOWTIP);
  });
}

Status Win32Tray::set_title(std::optional<std::string> text) {
  (void)text;
  return {};
}

Status Win32Tray::set_icon(std::string_view resource_name) {
  return impl_->loop->call([impl = impl_.get(), name = std::string(resource_name)]() -> Status {
    if (name.empty()) {
      impl->icon = QH_TRY(impl->builtin_icon());
    } else {
      const auto path = impl->options.resource_dir / std::filesystem::path(std::u8string(name.begin(), name.end()));
      std::error_code ec;
      if (!std::filesystem::is_regular_file(path, ec)) return Err("no such icon: " + name);
      impl->icon = QH_TRY(icon_from_file(path, Impl::icon_side()));
    }
    return impl->update(NIF_ICON);
  });
}

HWND Win32Tray::window() const { return impl_->hwnd; }
HMENU Win32Tray::menu() const { return impl_->menu ? impl_->menu->handle() : nullptr; }
HICON Win32Tray::icon() const { return impl_->icon.get(); }

}  // namespace qh::platform::windows
