#pragma once

// The desktop shell on Windows: the page shell (the headless shell: its main loop, its page bridge
// and the command calls and events that cross it) with each of the core's windows shown as an app
// window of the system's browser (platform/windows/browser_app_window.hpp), the notification-area
// icon with its menu (Win32Tray on the shell's own MessageLoopThread), and the single-instance
// guard, whose hand-overs show the main window. Closing the main app window does not end the
// program, which stays in the tray (the tray's "open" starts a new app window); when the loop ends
// (the tray's quit, a restart) the guard takes no more launches and every app window's browser is
// ended. Monitors and the cursor are the system's. The end of the user's session (log-off,
// shut-down) is a termination request (platform/own_process.hpp), as SIGTERM is on Linux: a
// recording is stopped and kept, then the program ends.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/shell.hpp"
#include "platform/windows/browser_app_window.hpp"
#include "platform/windows/message_loop_thread.hpp"
#include "platform/windows/session_end_window.hpp"
#include "platform/windows/single_instance.hpp"
#include "platform/windows/win32_tray.hpp"

namespace qh::platform::windows {

struct BrowserShellOptions {
  // The address that opens `page` (a path inside the pages, "/index.html") in the window `label`,
  // with a one-time launch code of the page bridge in its fragment.
  std::function<std::string(std::string_view page, std::string_view label)> page_address;
  std::filesystem::path browser;             // empty: find_app_browser()
  std::shared_ptr<ProcessSpawner> spawner;   // null: make_process_spawner()
  std::unique_ptr<SingleInstance> instance;  // null: no single-instance guard
  // The tray's built-in icon (TrayOptions).
  std::span<const std::uint8_t> tray_icon_rgba;
  int tray_icon_side = 0;
};

class BrowserShell final : public Shell {
 public:
  // Fails with the text of find_app_browser when no browser is installed.
  static Result<std::shared_ptr<BrowserShell>> start(std::shared_ptr<Shell> pages, BrowserShellOptions options);
  ~BrowserShell() override;

  // The page shell's loop; when it has ended, every app window's browser is ended.
  int run() override;
  void post_to_main(std::function<void()> fn) override { pages_->post_to_main(std::move(fn)); }
  bool on_main_thread() const override { return pages_->on_main_thread(); }
  void pause_main(std::chrono::milliseconds duration) override { pages_->pause_main(duration); }

  // The page shell's window (which keeps the recorded state) shown as a browser app window.
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
  std::shared_ptr<Window> window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override { return pages_->window_labels(); }

  void emit(std::string_view event, const ojson& payload) override { pages_->emit(event, payload); }
  void emit_to(std::string_view label, std::string_view event, const ojson& payload) override {
    pages_->emit_to(label, event, payload);
  }

  Tray& tray() override { return *tray_; }
  // A page's context menu is left to the page shell: the program has no window of the browser's
  // to anchor a native menu to.
  Status popup_context_menu(std::string_view label, const Menu& menu) override {
    return pages_->popup_context_menu(label, menu);
  }
  // The system's monitors and cursor (platform/windows/display_monitors.hpp).
  std::vector<Monitor> monitors() const override;
  std::optional<Position> cursor_position() const override;

  void set_invoke_handler(InvokeHandler h) override { pages_->set_invoke_handler(std::move(h)); }
  void set_window_event_handler(WindowEventHandler h) override { pages_->set_window_event_handler(std::move(h)); }
  void set_run_event_handler(RunEventHandler h) override { pages_->set_run_event_handler(std::move(h)); }
  // The tray's choices (and the page shell's menus) reach it on the main thread.
  void set_menu_event_handler(MenuEventHandler h) override;
  void set_second_instance_handler(SecondInstanceHandler h) override;

  void request_exit(int code) override { pages_->request_exit(code); }
  void request_termination() override { pages_->request_termination(); }
  void request_restart() override { pages_->request_restart(); }

  const ShellConfig& config() const override { return pages_->config(); }
  std::filesystem::path app_data_dir() const override { return pages_->app_data_dir(); }
  std::filesystem::path resource_dir() const override { return pages_->resource_dir(); }

  const std::filesystem::path& browser() const { return options_.browser; }
  Shell& pages() const { return *pages_; }
  Win32Tray& win32_tray() { return *tray_; }
  MessageLoopThread& window_thread() { return *loop_; }

 private:
  BrowserShell(std::shared_ptr<Shell> pages, BrowserShellOptions options)
      : pages_(std::move(pages)), options_(std::move(options)) {}
  void on_second_launch(std::vector<std::string> args, std::string cwd);
  void end_browsers();
  void retire_instance();

  std::shared_ptr<Shell> pages_;
  BrowserShellOptions options_;
  std::shared_ptr<MessageLoopThread> loop_;
  std::unique_ptr<Win32Tray> tray_;
  std::unique_ptr<SessionEndWindow> session_end_;
  std::thread instance_thread_;

  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<BrowserAppWindow>, std::less<>> windows_;

  // Called on the main thread.
  MenuEventHandler menu_handler_;
  SecondInstanceHandler second_instance_handler_;
};

}  // namespace qh::platform::windows
