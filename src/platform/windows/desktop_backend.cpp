// The Windows composition (platform/backend.hpp, and the audio host of platform/audio.hpp). The
// desktop shell is the headless page bridge's pages shown in app windows of the system's browser
// (platform/windows/browser_shell.hpp; no embedded web view: WebView2 needs the loader library of
// its SDK), with the notification-area icon and the single-instance guard. Both shells run over
// the system's own desktop facilities (a Windows machine always has a desktop): hot keys, the
// clipboard, SendInput, UI Automation, the low-level mouse hook, the Run key, the shell's opener
// and WASAPI.

#include <windows.h>

#include "core/log.hpp"
#include "platform/backend.hpp"
#include "platform/headless_shell.hpp"
#include "platform/sim/sim_global_shortcut.hpp"
#include "platform/windows/browser_shell.hpp"
#include "platform/windows/hotkey_shortcuts.hpp"
#include "platform/windows/low_level_mouse_hook.hpp"
#include "platform/windows/run_key_autostart.hpp"
#include "platform/windows/send_input_keyboard.hpp"
#include "platform/windows/shell_opener.hpp"
#include "platform/windows/uia_desktop.hpp"
#include "platform/windows/wasapi_host.hpp"
#include "platform/windows/wide.hpp"
#include "platform/windows/win32_clipboard.hpp"

namespace qh::platform {

namespace {
constexpr std::string_view kLogTarget = "platform::desktop_backend";
}  // namespace

Backend choose_backend(const std::vector<std::string>& args) {
  return headless_requested(args) ? Backend::Headless : Backend::Desktop;
}

void register_desktop_facilities(Backend, const AppHandle& app) {
  auto post = [app](std::function<void()> fn) { app.post_to_main(std::move(fn)); };
  std::shared_ptr<GlobalShortcutService> shortcuts;
  if (auto hot_keys = windows::HotKeyShortcutService::start(post)) {
    shortcuts = std::move(*hot_keys);
  } else {
    // As on Linux without X11: shortcuts are then only recorded, never pressed.
    QH_WARN(kLogTarget, "Global shortcuts are unavailable: {}", hot_keys.error());
    shortcuts = std::make_shared<windows::HotKeysOnly>(std::make_shared<sim::SimGlobalShortcutService>(post));
  }
  app.manage<GlobalShortcutService>(shortcuts);
  app.manage<Clipboard>(std::make_shared<windows::Win32Clipboard>());
  app.manage<KeyboardSimulator>(std::make_shared<windows::SendInputKeyboard>());
  app.manage<GlobalMouseHook>(std::make_shared<windows::LowLevelMouseHook>());
  if (auto desktop = windows::UiaDesktop::open()) {
    app.manage<AccessibleDesktop>(std::shared_ptr<AccessibleDesktop>(std::move(*desktop)));
  } else {
    QH_WARN(kLogTarget, "Accessibility is unavailable: {}", desktop.error());
  }
  const auto& config = app.shell().config();
  app.manage<Autostart>(std::make_shared<windows::RunKeyAutostart>(
      config.product_name, current_executable_path().value_or(config.args.empty() ? "" : config.args[0])));
}

std::shared_ptr<Opener> make_opener(Backend) { return std::make_shared<windows::ShellOpener>(); }

const FacilityAdapters& facility_adapters() {
  static const FacilityAdapters names{
      .shortcuts = "platform::windows::HotKeyShortcutService | platform::windows::HotKeysOnly",
      .clipboard = "platform::windows::Win32Clipboard",
      .keyboard = "platform::windows::SendInputKeyboard",
      .mouse_hook = "platform::windows::LowLevelMouseHook",
      .accessibility = "platform::windows::UiaDesktop",
      .autostart = "platform::windows::RunKeyAutostart",
      .opener = "platform::windows::ShellOpener"};
  return names;
}

Result<StartedShell> make_shell(Backend backend, ShellConfig config, const app_context::AppContext& context) {
  if (backend == Backend::Headless) return start_headless_shell(std::move(config), context);
  auto instance = QH_TRY(windows::SingleInstance::acquire(config.identifier, config.args));
  if (!instance) return StartedShell{nullptr, "quillharbor: handed over to the running instance"};
  auto started = QH_TRY(start_headless_shell(std::move(config), context));
  auto pages = std::dynamic_pointer_cast<HeadlessShell>(started.shell);
  if (!pages) return Err("the page shell is not the headless shell");
  windows::BrowserShellOptions options;
  // The browser's command line can be read by other processes and its address stays in the
  // browser's history: it carries a one-time launch code, never the bridge's secret.
  options.page_address = [pages](std::string_view page, std::string_view label) {
    return pages->bridge().launch_url(page, label);
  };
  options.instance = std::move(instance);
  if (context.tray_icon) {
    options.tray_icon_rgba = *context.tray_icon;
    options.tray_icon_side = app_context::kTrayIconSize;
  }
  auto shell = windows::BrowserShell::start(pages, std::move(options));
  if (!shell) {
    // The program has no console when started from the desktop: the user reads it in a message box.
    QH_ERROR(kLogTarget, "Could not start the desktop shell: {}", shell.error());
    ::MessageBoxW(nullptr, windows::widen(shell.error()).c_str(), L"Quillharbor", MB_OK | MB_ICONERROR);
    return Err(shell.error());
  }
  return StartedShell{*shell, ""};
}

std::shared_ptr<audio::Host> audio::make_default_host() { return windows::make_wasapi_host(); }

}  // namespace qh::platform
