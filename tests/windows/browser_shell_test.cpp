// The desktop shell (platform/windows/browser_shell.hpp) over a stand-in browser
// (stand_in_browser.cpp, copied into a folder whose path has spaces and parentheses and registered
// as msedge.exe in the current user's App Paths of the test's own Wine prefix), which writes down
// each command line it is started with. Each test runs in a Wine prefix of its own on a private X
// display (the tray needs a desktop).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_context.hpp"
#include "core/utf8_path.hpp"
#include "overlay.hpp"
#include "overlay_geometry.hpp"
#include "platform/backend.hpp"
#include "platform/headless_shell.hpp"
#include "platform/own_process.hpp"
#include "platform/sim/sim_shell.hpp"
#include "platform/windows/browser_shell.hpp"
#include "platform/windows/run_key_autostart.hpp"
#include "platform/windows/session_end_window.hpp"
#include "platform/windows/single_instance.hpp"
#include "platform/windows/wide.hpp"

namespace qh::platform::windows {
namespace {

constexpr wchar_t kAppPaths[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
// A bound for the waits on another process, so that a broken shell fails the test instead of
// hanging it; never reached when the shell works.
constexpr auto kHangGuard = std::chrono::seconds(60);

void register_app_path(const wchar_t* program, const std::wstring& value) {
  const std::wstring key = std::wstring(kAppPaths) + program;
  HKEY handle = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr),
            ERROR_SUCCESS);
  const LSTATUS rc = ::RegSetValueExW(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                      static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(handle);
  ASSERT_EQ(rc, ERROR_SUCCESS);
}

void unregister_app_paths() {
  for (const wchar_t* program : {L"msedge.exe", L"chrome.exe"}) {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, (std::wstring(kAppPaths) + program).c_str());
  }
}

// One start of the stand-in browser.
struct Launch {
  DWORD pid = 0;
  std::string command_line;
  std::vector<std::string> args;  // as the system's parser reads them, the program first
};

bool process_ended(DWORD pid) {
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return true;
  const bool ended = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return ended;
}

// Waits until the process has ended (within the hang guard).
bool wait_process_end(DWORD pid) {
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return true;
  const DWORD rc = ::WaitForSingleObject(process, static_cast<DWORD>(std::chrono::milliseconds(kHangGuard).count()));
  ::CloseHandle(process);
  return rc == WAIT_OBJECT_0;
}

void kill_process(DWORD pid) {
  const HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return;
  ::TerminateProcess(process, 1);
  ::WaitForSingleObject(process, INFINITE);
  ::CloseHandle(process);
}

class BrowserShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    ASSERT_NE(::GetTempPathW(MAX_PATH, temp), 0u);
    root = std::filesystem::path(temp) / ("qh browser shell " + std::to_string(::GetCurrentProcessId()));
    logs = root / "launches";
    data = root / "data dir";
    browser = root / "Program Files (x86)" / "Stand In" / "msedge.exe";
    std::filesystem::create_directories(logs);
    std::filesystem::create_directories(browser.parent_path());
    std::filesystem::copy_file(path_from_utf8(QH_STAND_IN_BROWSER), browser);
    ASSERT_TRUE(::SetEnvironmentVariableW(L"QH_STAND_IN_BROWSER_LOG", logs.c_str()));
    unregister_app_paths();
    context.assets = &embedded_assets::EmbeddedAssetTable::builtin();
  }

  void TearDown() override {
    for (const auto& [pid, launch] : launches()) kill_process(pid);
    unregister_app_paths();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  std::map<DWORD, Launch> launches() const {
    std::map<DWORD, Launch> out;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
      if (entry.path().extension() != ".txt") continue;
      Launch launch;
      launch.pid = static_cast<DWORD>(std::stoul(entry.path().stem().string()));
      std::ifstream in(entry.path(), std::ios::binary);
      std::getline(in, launch.command_line);
      for (std::string line; std::getline(in, line);) launch.args.push_back(line);
      out[launch.pid] = launch;
    }
    return out;
  }

  // The next start of the stand-in after the `known` ones.
  std::optional<Launch> wait_for_launch(std::size_t known) const {
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (std::chrono::steady_clock::now() < deadline) {
      auto all = launches();
      if (all.size() > known) {
        EXPECT_EQ(all.size(), known + 1) << "more than one browser was started";
        // The one started last: the others were seen before.
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
          if (!seen.contains(it->first)) {
            seen.insert(it->first);
            return it->second;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the browser was not started";
    return std::nullopt;
  }

  // The desktop shell as the program starts it (platform/backend.hpp), with this test's data folder
  // and the stand-in registered as Edge by `app_path` (its path unquoted when empty).
  std::shared_ptr<Shell> start_desktop_shell(std::wstring app_path = {}) {
    register_app_path(L"msedge.exe", app_path.empty() ? browser.wstring() : app_path);
    ShellConfig config;
    config.identifier = "qh-browser-shell-test-" + std::to_string(::GetCurrentProcessId());
    config.data_dir = data;
    config.args = {"quillharbor.exe"};
    auto started = make_shell(Backend::Desktop, config, context);
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (!started) return nullptr;
    return started->shell;
  }

  static WindowConfig main_window() {
    WindowConfig config;
    config.label = "main";
    config.url = "index.html";
    return config;
  }

  // Opens the main window: the stand-in's first start.
  std::optional<Launch> open_main_window(Shell& shell) {
    auto window = shell.create_window(main_window());
    EXPECT_TRUE(window) << (window ? "" : window.error());
    return window ? wait_for_launch(0) : std::nullopt;
  }

  // The stand-in's expected arguments for the main window, the address aside.
  std::vector<std::string> expected_main_args(const std::string& address) const {
    return {path_to_utf8(browser),
            "--app=" + address,
            "--user-data-dir=" + path_to_utf8(data / "browser" / "main"),
            "--no-first-run",
            "--no-default-browser-check",
            "--window-size=800,600"};
  }

  std::filesystem::path root, logs, data, browser;
  app_context::AppContext context;
  mutable std::set<DWORD> seen;
};

// The shell's loop on a thread of its own (the test's thread acts as the user and the desktop);
// quit and joined at the end.
class RunningShell {
 public:
  explicit RunningShell(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {
    thread_ = std::thread([this] { code_ = shell_->run(); });
  }
  ~RunningShell() { quit(); }
  int quit() {
    if (thread_.joinable()) {
      shell_->request_exit(0);
      thread_.join();
    }
    return code_;
  }

 private:
  std::shared_ptr<Shell> shell_;
  std::thread thread_;
  int code_ = -1;
};

// ---- App Paths ----------------------------------------------------------------------------------

TEST_F(BrowserShellTest, OnlyAnAbsolutePathOfAnExistingProgramIsTakenFromAppPaths) {
  const std::filesystem::path script = browser.parent_path() / "msedge.cmd";
  std::ofstream(script) << "@echo off\n";
  const std::wstring exe = browser.wstring();
  struct Case {
    std::wstring value;
    bool taken;
  };
  const std::vector<Case> cases = {
      {L"\"" + exe + L"\"", true},
      {exe, true},  // unquoted, with spaces: the whole value is the path
      {L"  \"" + exe + L"\"  ", true},
      // Relative paths, each naming the stand-in from the current folder (its own folder here):
      // what they name depends on where the program was started.
      {L"msedge.exe", false},
      {L"..\\Stand In\\msedge.exe", false},
      {exe.substr(0, 2) + L"msedge.exe", false},  // "C:msedge.exe": the current folder of the drive
      {exe.substr(2), false},                     // "\\users\\...": relative to the current drive
      {(root / "missing" / "msedge.exe").wstring(), false},
      {L"\"" + exe + L"\" --flag", false},  // a command line, not a program
      {exe + L"\" & calc.exe", false},      // a quote inside
      {L"\"" + exe + L"\" & \"" + exe + L"\"", false},
      {script.wstring(), false},  // a command script runs through the interpreter
      {L"", false},
      {L"\"\"", false},
  };
  wchar_t previous[MAX_PATH];
  ASSERT_NE(::GetCurrentDirectoryW(MAX_PATH, previous), 0u);
  ASSERT_TRUE(::SetCurrentDirectoryW(browser.parent_path().c_str()));
  for (const auto& c : cases) {
    auto program = app_paths_program(c.value);
    EXPECT_EQ(program.has_value(), c.taken) << narrow(c.value);
    if (program && c.taken) {
      EXPECT_TRUE(std::filesystem::equivalent(*program, browser)) << narrow(c.value);
    }
  }
  ::SetCurrentDirectoryW(previous);
}

// Which entries are used: Edge before Chrome, an unusable entry passed over, and the error (no
// crash, no browser started) when none is usable.
TEST_F(BrowserShellTest, TheBrowserIsFoundInAppPathsOrTheShellRefusesToStart) {
  const std::filesystem::path chrome = browser.parent_path() / "chrome.exe";
  std::filesystem::copy_file(browser, chrome);
  struct Case {
    std::string name;
    std::vector<std::pair<const wchar_t*, std::wstring>> entries;
    std::optional<std::filesystem::path> found;  // none: the shell does not start
  };
  const std::vector<Case> cases = {
      {"nothing registered", {}, std::nullopt},
      {"edge", {{L"msedge.exe", browser.wstring()}}, browser},
      {"chrome", {{L"chrome.exe", L"\"" + chrome.wstring() + L"\""}}, chrome},
      {"edge before chrome", {{L"chrome.exe", chrome.wstring()}, {L"msedge.exe", browser.wstring()}}, browser},
      {"relative edge", {{L"msedge.exe", L"msedge.exe"}}, std::nullopt},
      {"missing edge", {{L"msedge.exe", (root / "gone" / "msedge.exe").wstring()}}, std::nullopt},
      {"relative edge, then chrome", {{L"msedge.exe", L"msedge.exe"}, {L"chrome.exe", chrome.wstring()}}, chrome},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unregister_app_paths();
    for (const auto& [program, value] : c.entries) register_app_path(program, value);
    auto pages = std::make_shared<sim::SimShell>(ShellConfig{.identifier = "qh-test", .data_dir = data});
    BrowserShellOptions options;
    options.page_address = [](std::string_view page, std::string_view) {
      return "http://127.0.0.1:1" + std::string(page);
    };
    auto shell = BrowserShell::start(pages, std::move(options));
    if (c.found) {
      ASSERT_TRUE(shell) << shell.error();
      EXPECT_TRUE(std::filesystem::equivalent((*shell)->browser(), *c.found));
    } else {
      ASSERT_FALSE(shell);
      EXPECT_EQ(shell.error().rfind(kNoAppBrowserText, 0), 0u) << shell.error();
      if (!c.entries.empty()) {
        EXPECT_NE(shell.error().find("msedge.exe (HKCU) is not used"), std::string::npos);
      }
    }
  }
  EXPECT_TRUE(launches().empty());
}

// ---- The windows --------------------------------------------------------------------------------

// The overlay windows become small app windows at their size and place; every window has a profile
// folder of its own, named by labels that can only name one folder.
TEST(BrowserAppWindowArguments, EachWindowHasItsSizePlaceAndProfileFolder) {
  const std::filesystem::path data = L"C:\\Users\\A User\\AppData\\Roaming\\quillharbor";
  WindowConfig overlay;
  overlay.label = "recording_overlay";
  overlay.width = 172;
  overlay.height = 36.4;
  overlay.x = 874;
  overlay.y = 980;
  struct Case {
    WindowConfig config;
    std::vector<std::string> tail;  // after --app, --user-data-dir and the first-run switches
  };
  const std::vector<Case> cases = {
      {WindowConfig{.label = "main"}, {"--window-size=800,600"}},
      {overlay, {"--window-size=172,36", "--window-position=874,980"}},
  };
  for (const auto& c : cases) {
    const auto profile = app_window_profile(data, c.config.label);
    ASSERT_TRUE(profile) << profile.error();
    EXPECT_EQ(*profile, data / "browser" / c.config.label);
    std::vector<std::string> expected{"--app=http://127.0.0.1:1/#secret=ab",
                                      "--user-data-dir=" + path_to_utf8(*profile), "--no-first-run",
                                      "--no-default-browser-check"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(app_window_arguments("http://127.0.0.1:1/#secret=ab", *profile, c.config), expected);
  }
  for (std::string_view label : {"", "..", "a/b", "a\\b", "C:", "main window", "recording_overlay.."}) {
    EXPECT_FALSE(app_window_profile(data, label)) << label;
  }
}

TEST_F(BrowserShellTest, TheMainWindowOpensTheBridgesAddressInAnAppWindowWithAPrivateProfile) {
  auto shell = start_desktop_shell(L"\"" + browser.wstring() + L"\"");
  ASSERT_TRUE(shell);
  const auto launch = open_main_window(*shell);
  ASSERT_TRUE(launch);
  ASSERT_EQ(launch->args.size(), 6u) << launch->command_line;
  // The page bridge's address with a one-time launch code in the fragment: the command line, which
  // other processes can read, and the browser's history carry no lasting secret.
  const std::regex address(R"(--app=http://127\.0\.0\.1:[0-9]+/index\.html#launch=[0-9a-f]{64})");
  EXPECT_TRUE(std::regex_match(launch->args[1], address)) << launch->args[1];
  auto* pages = dynamic_cast<HeadlessShell*>(&dynamic_cast<BrowserShell&>(*shell).pages());
  ASSERT_NE(pages, nullptr);
  EXPECT_EQ(launch->command_line.find(pages->bridge().secret()), std::string::npos);
  EXPECT_EQ(launch->args, expected_main_args(launch->args[1].substr(6)));
  // Every argument quoted by the command line's rules: nothing but the stand-in's path before them.
  EXPECT_EQ(launch->command_line.rfind("\"" + path_to_utf8(browser) + "\" --app=", 0), 0u) << launch->command_line;
  EXPECT_TRUE(shell->window("main")->is_visible().value_or(false));
}

TEST_F(BrowserShellTest, TheBrowserEndsWhenTheShellEnds) {
  auto shell = start_desktop_shell();
  ASSERT_TRUE(shell);
  RunningShell running(shell);
  const auto launch = open_main_window(*shell);
  ASSERT_TRUE(launch);
  EXPECT_FALSE(process_ended(launch->pid));
  EXPECT_EQ(running.quit(), 0);
  EXPECT_TRUE(process_ended(launch->pid));
}

// The browser is in the program's kill-on-close job: it ends even when the program is killed.
TEST_F(BrowserShellTest, TheBrowserEndsWhenTheProgramIsKilled) {
  register_app_path(L"msedge.exe", browser.wstring());
  std::wstring command = L"\"" + widen(QH_CHILD_HELPER) + L"\" browser-shell " +
                         widen(command_line_quote(path_to_utf8(data))) + L" qh-browser-shell-host-" +
                         std::to_wstring(::GetCurrentProcessId());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION host{};
  ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &host));
  ::CloseHandle(host.hThread);
  const auto launch = wait_for_launch(0);
  ASSERT_TRUE(::TerminateProcess(host.hProcess, 9));
  ::WaitForSingleObject(host.hProcess, INFINITE);
  ::CloseHandle(host.hProcess);
  ASSERT_TRUE(launch);
  EXPECT_TRUE(wait_process_end(launch->pid));
}

TEST_F(BrowserShellTest, TheTraysOpenStartsANewAppWindowAfterTheUserClosedIt) {
  auto shell = start_desktop_shell();
  ASSERT_TRUE(shell);
  // What the core does with the tray's "open" (event_loop.cpp: the main window shown).
  Shell* raw = shell.get();
  shell->set_menu_event_handler([raw](std::string_view id) {
    if (id == "companion.home") {
      EXPECT_TRUE(raw->window("main")->show());
    }
  });
  RunningShell running(shell);
  Menu menu;
  menu.items = {MenuItem{.id = "companion.home", .text = "Open Quillharbor"}};
  ASSERT_TRUE(shell->tray().set_menu(menu));
  const auto first = open_main_window(*shell);
  ASSERT_TRUE(first);

  // The user closes the app window: its browser ends.
  kill_process(first->pid);
  EXPECT_FALSE(shell->window("main")->is_visible().value_or(true));

  // "Open" chosen in the tray's menu, as the icon's click and the keyboard choose it.
  auto& browser_shell = dynamic_cast<BrowserShell&>(*shell);
  const HWND tray_window = browser_shell.window_thread().call([&] { return browser_shell.win32_tray().window(); });
  ::PostMessageW(tray_window, Win32Tray::callback_message(), MAKEWPARAM(200, 200),
                 MAKELPARAM(WM_CONTEXTMENU, kTrayIconId));
  HWND popup = nullptr;
  while ((popup = ::FindWindowW(L"#32768", nullptr)) == nullptr || !::IsWindowVisible(popup)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (WPARAM key : {VK_DOWN, VK_RETURN}) ::PostMessageW(popup, WM_KEYDOWN, key, 0);

  const auto second = wait_for_launch(1);
  ASSERT_TRUE(second);
  EXPECT_NE(second->pid, first->pid);
  EXPECT_EQ(second->args, first->args);
  EXPECT_TRUE(shell->window("main")->is_visible().value_or(false));
}

TEST_F(BrowserShellTest, ASecondLaunchShowsTheMainWindowAgain) {
  auto shell = start_desktop_shell();
  ASSERT_TRUE(shell);
  RunningShell running(shell);
  const auto first = open_main_window(*shell);
  ASSERT_TRUE(first);
  kill_process(first->pid);
  // A second start of the program hands its arguments over and ends.
  auto second_start = SingleInstance::acquire(shell->config().identifier, {"quillharbor.exe"});
  ASSERT_TRUE(second_start) << second_start.error();
  EXPECT_EQ(*second_start, nullptr);
  const auto second = wait_for_launch(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->args, first->args);
}

// ---- The desktop ----------------------------------------------------------------------------------

// The display's size as the test's X server is started with it (tests/windows/CMakeLists.txt).
constexpr Size kScreen{QH_TEST_SCREEN_WIDTH, QH_TEST_SCREEN_HEIGHT};

// The monitors and the cursor are the system's: the overlay lands on the screen there is, and the
// cursor follows what the system moves.
TEST_F(BrowserShellTest, MonitorsAndTheCursorAreTheSystems) {
  auto shell = start_desktop_shell();
  ASSERT_TRUE(shell);
  const auto monitors = shell->monitors();
  ASSERT_EQ(monitors.size(), 1u);
  const Monitor& m = monitors.front();
  EXPECT_EQ(m.position.x, 0);
  EXPECT_EQ(m.position.y, 0);
  EXPECT_EQ(m.size.width, kScreen.width);
  EXPECT_EQ(m.size.height, kScreen.height);
  // The work area lies within the monitor.
  EXPECT_GE(m.work_position.x, 0);
  EXPECT_GE(m.work_position.y, 0);
  EXPECT_GT(m.work_size.width, 0);
  EXPECT_GT(m.work_size.height, 0);
  EXPECT_LE(m.work_position.x + m.work_size.width, kScreen.width);
  EXPECT_LE(m.work_position.y + m.work_size.height, kScreen.height);
  RECT work{};
  ASSERT_TRUE(::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
  EXPECT_EQ(m.work_size.width, work.right - work.left);
  EXPECT_EQ(m.work_size.height, work.bottom - work.top);
  const HDC desktop = ::GetDC(nullptr);
  EXPECT_EQ(m.scale_factor, static_cast<double>(::GetDeviceCaps(desktop, LOGPIXELSX)) / 96.0);
  ::ReleaseDC(nullptr, desktop);

  // The overlay's default places, pill and controls, lie on that screen.
  for (auto where : {settings::OverlayPosition::Bottom, settings::OverlayPosition::Top}) {
    const auto [x, y] = overlay::overlay_position_on(overlay_geometry::work_area_of(m), m.scale_factor, where);
    EXPECT_GE(x, 0);
    EXPECT_GE(y, 0);
    EXPECT_LE((x + overlay::kOverlayWidth) * m.scale_factor, kScreen.width) << x;
    EXPECT_LE((y + overlay::kOverlayHeight) * m.scale_factor, kScreen.height) << y;
  }

  for (const POINT to : {POINT{300, 200}, POINT{static_cast<LONG>(kScreen.width) - 10, 7}}) {
    ASSERT_TRUE(::SetCursorPos(to.x, to.y));
    const auto at = shell->cursor_position();
    ASSERT_TRUE(at);
    EXPECT_EQ(at->x, to.x);
    EXPECT_EQ(at->y, to.y);
  }
}

// After a restart request the loop ends; the next launch (the new process) must not be handed to
// this instance on its way out, but wait for it to end and become the instance.
TEST_F(BrowserShellTest, AfterARestartTheNextLaunchBecomesTheInstance) {
  auto shell = start_desktop_shell();
  ASSERT_TRUE(shell);
  const std::string identifier = "qh-browser-shell-test-" + std::to_string(::GetCurrentProcessId());
  int code = 0;
  std::thread loop([&] { code = shell->run(); });
  shell->request_restart();
  loop.join();
  EXPECT_EQ(code, kRestartCode);
  auto next = std::async(std::launch::async, [&] { return SingleInstance::acquire(identifier, {"quillharbor.exe"}); });
  shell.reset();  // the old process ends
  auto taken = next.get();
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_TRUE(*taken) << "the launch was handed to the ending instance";
}

// The session's window of this process (the shell's hidden top-level window).
HWND session_window() {
  HWND found = nullptr;
  while ((found = ::FindWindowExW(nullptr, found, SessionEndWindow::window_class(), nullptr)) != nullptr) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(found, &pid);
    if (pid == ::GetCurrentProcessId()) return found;
  }
  return nullptr;
}

// Log-off or shut-down ends the program the way a termination request (SIGTERM on Linux) does: the
// loop hears an exit request marked as the system's, which finishes a recording and keeps it.
TEST_F(BrowserShellTest, TheEndOfTheSessionIsATerminationRequest) {
  ASSERT_TRUE(catch_termination_requests());
  auto shell = start_desktop_shell();
  ASSERT_TRUE(shell);
  watch_termination_requests([weak = std::weak_ptr<Shell>(shell)] {
    if (auto s = weak.lock()) s->request_termination();
  });
  std::atomic<int> terminations{0};
  std::atomic<int> other_exits{0};
  shell->set_run_event_handler([&](RunEvent& event) {
    if (event.kind != RunEventKind::ExitRequested) return;
    (event.termination ? terminations : other_exits)++;
  });
  int code = -1;
  std::thread loop([&] { code = shell->run(); });
  const HWND window = session_window();
  ASSERT_NE(window, nullptr);
  // Asked first: the shell lets the session end; a called-off end changes nothing.
  EXPECT_EQ(::SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  EXPECT_EQ(::SendMessageW(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF), 0);
  // The session ends: the system waits for the window's answer, which comes only as the program
  // ends, so it is sent from a thread of its own.
  std::thread system([window] { ::SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF); });
  loop.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(terminations.load(), 1);
  EXPECT_EQ(other_exits.load(), 0);
  shell.reset();  // the window's thread ends with the shell, and the system hears back
  system.join();
}

}  // namespace
}  // namespace qh::platform::windows
