/*
 * Shows a window by running a browser process for it and hides it by closing that process's
 * windows. The free functions find the browser in the registry, check its path and build its
 * arguments; BrowserAppWindow uses the result through `launch_`. Most of its calls go to `state_`
 * first, which keeps the recorded state, and then act on the browser or on the settings for its
 * next start. `browser_`, `closing_` and `config_` are shared between callers and guarded by
 * `mutex_`, which the methods ending in _locked expect to be held already.
 */
#include "platform/windows/browser_app_window.hpp"

#include <windows.h>

#include <chrono>
#include <cmath>
#include <cwctype>
#include <functional>
#include <thread>

#include "core/utf8_path.hpp"
#include "platform/windows/wide.hpp"

namespace qh::platform::windows {

namespace {

constexpr wchar_t kAppPaths[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

// The default value of App Paths\<program> below `root`, environment references expanded; none when
// the key or its value is missing.
std::optional<std::wstring> app_paths_value(HKEY root, const wchar_t* program) {
  const std::wstring key = std::wstring(kAppPaths) + program;
  // REG_SZ, and REG_EXPAND_SZ expanded into REG_SZ (asking for REG_EXPAND_SZ itself would need
  // RRF_NOEXPAND).
  const DWORD flags = RRF_RT_REG_SZ;
  DWORD bytes = 0;
  // The first call only asks for the size, the second reads the value. If the value has grown in
  // between, the second call fails and the value counts as missing.
  if (::RegGetValueW(root, key.c_str(), nullptr, flags, nullptr, nullptr, &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // One character more than reported is allocated. For a path of 12 characters, 26 bytes with the
  // terminator give room for 14; the resize below cuts the string back to 12.
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (::RegGetValueW(root, key.c_str(), nullptr, flags, nullptr, value.data(), &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  value.resize(wcsnlen(value.c_str(), value.size()));
  return value;
}

// Calls `fn` with each top-level window of the process `pid`.
void for_each_window_of(DWORD pid, const std::function<void(HWND)>& fn) {
  // EnumWindows takes a plain function pointer, so the captured data travels through its LPARAM.
  // The struct can live on the stack because the enumeration is over when the call returns.
  struct Search {
    DWORD pid;
    const std::function<void(HWND)>* fn;
  } search{pid, &fn};
  ::EnumWindows(
      [](HWND hwnd, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(hwnd, &owner);
        if (owner == s->pid) (*s->fn)(hwnd);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
}

// Asks the process's visible windows to close; false when it has none.
bool close_windows_of(DWORD pid) {
  bool any = false;
  // The messages are posted, not sent: true means that the windows were asked, not that they have
  // closed. Hidden windows are left alone and do not count.
  for_each_window_of(pid, [&any](HWND hwnd) {
    if (!::IsWindowVisible(hwnd)) return;
    ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
    any = true;
  });
  return any;
}

// Windows restricts which process may change the foreground window and can refuse; the result is
// not checked.
void bring_to_front(DWORD pid) {
  for_each_window_of(pid, [](HWND hwnd) {
    if (::IsWindowVisible(hwnd)) ::SetForegroundWindow(hwnd);
  });
}

// Rounds to whole pixels, halves away from zero: 1280.5 becomes "1281". Converting the double
// directly would print decimals.
std::string pixels(double value) { return std::to_string(std::lround(value)); }

}  // namespace

Result<std::filesystem::path> app_paths_program(std::wstring_view value) {
  while (!value.empty() && std::iswspace(value.front())) value.remove_prefix(1);
  while (!value.empty() && std::iswspace(value.back())) value.remove_suffix(1);
  // Only the outer pair is removed. A value like "C:\a.exe" "x" also begins and ends with a quote,
  // but keeps inner ones and is refused below.
  if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"') value = value.substr(1, value.size() - 2);
  if (value.empty()) return Err("the value is empty");
  if (value.find(L'"') != std::wstring_view::npos) return Err("the value is not a single program path");
  const std::filesystem::path program(value);
  // A drive or UNC root and a folder: "C:program.exe" and "\program.exe" depend on the current
  // drive and folder.
  if (!program.is_absolute()) return Err("the value is not an absolute path");
  // This also refuses a path followed by arguments: for C:\b.exe --flag the extension is ".exe
  // --flag".
  if (::_wcsicmp(program.extension().c_str(), L".exe") != 0) return Err("the value does not name an .exe file");
  std::error_code ec;
  // With an error code given, a failed lookup answers false instead of throwing, so an unreadable
  // path is refused as well.
  if (!std::filesystem::is_regular_file(program, ec)) return Err("the program does not exist");
  return program;
}

// An entry that exists but cannot be used does not end the search. Its reason is collected and
// appears in the error only if no later entry works; missing entries are passed over silently.
Result<std::filesystem::path> find_app_browser() {
  std::string refused;
  for (const wchar_t* program : {L"msedge.exe", L"chrome.exe"}) {
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      const auto value = app_paths_value(root, program);
      if (!value) continue;
      auto path = app_paths_program(*value);
      if (path) return path;
      refused += "; " + narrow(program) + " (" + (root == HKEY_CURRENT_USER ? "HKCU" : "HKLM") +
                 ") is not used: " + path.error();
    }
  }
  return Err(std::string(kNoAppBrowserText) + refused);
}

Result<std::filesystem::path> app_window_profile(const std::filesystem::path& data_dir, std::string_view label) {
  // Without dots, slashes or colons in the label, names like ".." cannot lead out of the "browser"
  // folder. The folder is not created here but when the browser starts.
  const bool plain = !label.empty() && label.size() <= 64 &&
                     label.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") ==
                         std::string_view::npos;
  if (!plain) return Err("the window label `" + std::string(label) + "` cannot name a browser profile folder");
  return data_dir / "browser" / path_from_utf8(label);
}

std::vector<std::string> app_window_arguments(std::string_view address, const std::filesystem::path& profile,
                                              const WindowConfig& config) {
  std::vector<std::string> args{"--app=" + std::string(address), "--user-data-dir=" + path_to_utf8(profile),
                                "--no-first-run", "--no-default-browser-check",
                                "--window-size=" + pixels(config.width) + "," + pixels(config.height)};
  // The position is passed only when both coordinates are known; otherwise the browser chooses the
  // place.
  if (config.x && config.y) args.push_back("--window-position=" + pixels(*config.x) + "," + pixels(*config.y));
  return args;
}

BrowserAppWindow::BrowserAppWindow(std::shared_ptr<Window> state, WindowConfig config, Launch launch)
    : state_(std::move(state)), launch_(std::move(launch)), config_(std::move(config)) {}

// The caller holds `mutex_`. A successful query without an exit status means still running; a
// failed query counts as not running.
bool BrowserAppWindow::running_locked() const {
  if (!browser_) return false;
  auto ended = browser_->try_wait();
  return ended && !ended->has_value();
}

// The caller holds `mutex_`. Does nothing when a browser is running that was not asked to close.
// Otherwise the current `config_` goes into the arguments, which is how a recorded position or
// size takes effect.
Status BrowserAppWindow::start_locked() {
  if (running_locked() && closing_) (void)browser_->kill();  // asked to close, still up: end it now
  closing_ = false;
  if (running_locked()) return {};
  std::error_code ec;
  // A folder that already exists is no error, so later starts reuse the same profile.
  std::filesystem::create_directories(launch_.profile, ec);
  if (ec) return Err("could not create the browser profile folder: " + ec.message());
  auto started = launch_.spawner->spawn(
      {launch_.browser, app_window_arguments(launch_.address, launch_.profile, config_), {}, false});
  if (!started) return Err("could not start the browser (" + path_to_utf8(launch_.browser) + "): " + started.error());
  browser_ = std::move(*started);
  return {};
}

Status BrowserAppWindow::show() {
  QH_TRY_STATUS(state_->show());
  std::lock_guard lock(mutex_);
  // Read before start_locked(), which clears `closing_` and may start a new browser. Only a window
  // that was already up needs to be brought to the front.
  const bool was_running = running_locked() && !closing_;
  QH_TRY_STATUS(start_locked());
  if (was_running) {
    bring_to_front(static_cast<DWORD>(browser_->id()));
  }
  return {};
}

// Returns once the windows have been asked to close, without waiting for the process to end.
// `closing_` marks that interval: is_visible() already answers false, and show() replaces the
// browser instead of reusing it.
Status BrowserAppWindow::hide() {
  QH_TRY_STATUS(state_->hide());
  std::lock_guard lock(mutex_);
  if (!running_locked()) return {};
  if (close_windows_of(static_cast<DWORD>(browser_->id()))) {
    closing_ = true;
    return {};
  }
  return browser_->kill();  // no window to ask (not shown yet)
}

Status BrowserAppWindow::close() {
  // hide() takes `mutex_` itself, and a std::mutex cannot be locked twice by one thread, so the
  // lock must not be held here.
  QH_TRY_STATUS(hide());
  return state_->close();
}

Status BrowserAppWindow::set_focus() {
  QH_TRY_STATUS(state_->set_focus());
  std::lock_guard lock(mutex_);
  // Focus needs a running browser, so this is an error, while unminimize() treats the same case as
  // nothing to do.
  if (!running_locked()) return Err("the window is not shown");
  bring_to_front(static_cast<DWORD>(browser_->id()));
  return {};
}

Status BrowserAppWindow::unminimize() {
  QH_TRY_STATUS(state_->unminimize());
  std::lock_guard lock(mutex_);
  if (!running_locked()) return {};
  for_each_window_of(static_cast<DWORD>(browser_->id()), [](HWND hwnd) {
    // Only minimized windows are restored: SW_RESTORE would also bring a maximized window back to
    // its normal size.
    if (::IsIconic(hwnd)) ::ShowWindow(hwnd, SW_RESTORE);
  });
  return {};
}

Result<bool> BrowserAppWindow::is_visible() const {
  std::lock_guard lock(mutex_);
  return running_locked() && !closing_;
}

Status BrowserAppWindow::set_position(Position physical) {
  QH_TRY_STATUS(state_->set_position(physical));
  std::lock_guard lock(mutex_);
  // Both coordinates are set together, so the next start passes a position even if the
  // configuration had none. A window already open is not moved.
  config_.x = physical.x;
  config_.y = physical.y;
  return {};
}

Status BrowserAppWindow::set_size(Size logical) {
  QH_TRY_STATUS(state_->set_size(logical));
  std::lock_guard lock(mutex_);
  config_.width = logical.width;
  config_.height = logical.height;
  return {};
}

void BrowserAppWindow::end_browser() {
  std::lock_guard lock(mutex_);
  if (!running_locked()) return;
  // A browser ended at once offers to restore its "crashed" session on its next start: it is asked
  // to close first, and given a moment for it.
  if (close_windows_of(static_cast<DWORD>(browser_->id()))) {
    // The process is checked every 50 ms for up to 3 seconds. `mutex_` stays held throughout, so
    // other calls that need it wait as long. Without a visible window to ask, this wait is
    // skipped.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (running_locked() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  (void)browser_->kill();
}

int BrowserAppWindow::browser_process_id() const {
  std::lock_guard lock(mutex_);
  return running_locked() ? browser_->id() : 0;
}

}  // namespace qh::platform::windows
