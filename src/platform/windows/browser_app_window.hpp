#pragma once

// The shell's windows on Windows without an embedded web view: each window is an app window of the
// system's browser (Microsoft Edge, else Google Chrome) showing the window's page from the headless
// page bridge. The browser is started as `<browser> --app=<page address> --user-data-dir=<profile>
// --no-first-run ...` through the program's process spawner (platform/child_process.hpp), which
// puts it into the program's kill-on-close job object, so the browser ends with the program even
// when the program crashes. Each window has a profile folder of its own under the application's
// data folder: a browser started on a profile that a running browser already holds hands the
// address over to that one and exits, and the window's process could then not be told apart.
//
// What a browser app window cannot do: it is never layered, click-through or kept on top (the
// browser decides its own window styles), and the program cannot hide it, only close it. So
// hide() closes the browser window and show() starts a new one; the recorded state (position,
// size, on-top) is kept in a window of the simulated shell and given to the browser when it starts.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/shell.hpp"

namespace qh::platform::windows {

// The error text when neither browser is installed.
inline constexpr std::string_view kNoAppBrowserText =
    "Quillharbor shows its windows in Microsoft Edge or Google Chrome, and neither is installed. "
    "Install one of them and start Quillharbor again, or start it with --headless and open the "
    "address it prints in any browser.";

// The program an App Paths value names, or why it cannot be used: the value must be the absolute
// path of an existing .exe file, optionally in double quotes; anything else (a relative path, a
// command line with arguments, quotes inside the path) is refused, so that nothing but the named
// program is ever started.
Result<std::filesystem::path> app_paths_program(std::wstring_view value);

// The browser for app windows: the default value of the App Paths key of msedge.exe, then of
// chrome.exe (SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\<name>, the current user's key
// before the machine's), the first that names a usable program (app_paths_program).
Result<std::filesystem::path> find_app_browser();

// The profile folder of the window `label` under the application's data folder; labels other than
// letters, digits, "_" and "-" are refused (they become a folder name).
Result<std::filesystem::path> app_window_profile(const std::filesystem::path& data_dir, std::string_view label);

// The browser's arguments for an app window showing `address` with its profile in `profile`.
std::vector<std::string> app_window_arguments(std::string_view address, const std::filesystem::path& profile,
                                              const WindowConfig& config);

class BrowserAppWindow final : public Window {
 public:
  struct Launch {
    std::shared_ptr<ProcessSpawner> spawner;
    std::filesystem::path browser;
    std::string address;  // the page's address, with the bridge's secret in its fragment
    std::filesystem::path profile;
  };

  // `state` is the window of the page shell that keeps the window's recorded state.
  BrowserAppWindow(std::shared_ptr<Window> state, WindowConfig config, Launch launch);
  // Leaves the browser running; the shell ends it (end_browser), the job object at the latest.
  ~BrowserAppWindow() override = default;

  const std::string& label() const override { return state_->label(); }
  // Starts a new app window unless this window's browser is running (then brings it to the front).
  Status show() override;
  // Closes the app window (the browser cannot hide it).
  Status hide() override;
  Status set_focus() override;
  Status unminimize() override;
  // Whether the window's browser is running.
  Result<bool> is_visible() const override;
  // Recorded, and given to the next app window of this window (--window-position).
  Status set_position(Position physical) override;
  Result<Position> outer_position() const override { return state_->outer_position(); }
  // Recorded, and given to the next app window of this window (--window-size).
  Status set_size(Size logical) override;
  Result<Size> inner_size() const override { return state_->inner_size(); }
  Result<Size> outer_size() const override { return state_->outer_size(); }
  // Recorded only: a browser window cannot be kept on top or let clicks through.
  Status set_always_on_top(bool on) override { return state_->set_always_on_top(on); }
  Status set_ignore_cursor_events(bool ignore) override { return state_->set_ignore_cursor_events(ignore); }
  Result<double> scale_factor() const override { return state_->scale_factor(); }
  Status close() override;
  Status start_dragging() override { return Err("a browser app window is moved by its own title bar"); }

  // Closes the browser's windows and waits a moment for it to end, then ends it at once.
  void end_browser();
  // The running browser's process id, 0 when none runs.
  int browser_process_id() const;

 private:
  bool running_locked() const;
  Status start_locked();

  std::shared_ptr<Window> state_;
  Launch launch_;
  mutable std::mutex mutex_;
  WindowConfig config_;  // with the recorded position and size
  std::unique_ptr<ChildProcess> browser_;
  bool closing_ = false;  // asked to close its windows
};

}  // namespace qh::platform::windows
