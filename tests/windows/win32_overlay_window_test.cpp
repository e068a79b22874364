/*
 * Drives a real overlay window that lives on a message loop thread while the checks run on the
 * test thread. The fixture starts the loop, creates the window on it, then fetches the native
 * handle and the scale that later checks multiply by. Events arrive through a callback on the
 * window thread and are collected under a mutex, so a test acts on the window, then compares the
 * object's answers, the system's view of the handle and the recorded events. The DPI case needs a
 * new process, because the display setting is read at process start, and gets its numbers back
 * through a temporary file.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/windows/message_loop_thread.hpp"
#include "platform/windows/win32_overlay_window.hpp"

namespace qh::platform::windows {
namespace {

// The recording overlay's configuration (overlay::overlay_window_config), placed and sized here.
WindowConfig overlay_config() {
  WindowConfig c;
  c.label = "recording_overlay";
  c.url = "src/overlay/index.html";
  c.title = "Recording";
  c.width = 172;
  c.height = 36;
  c.x = 40;
  c.y = 30;
  c.resizable = false;
  c.decorations = false;
  c.shadow = false;
  c.transparent = true;
  c.always_on_top = true;
  c.skip_taskbar = true;
  c.visible = false;
  c.focus = false;
  c.focusable = false;
  c.visible_on_all_workspaces = true;
  c.accept_first_mouse = true;
  return c;
}

// The window events as the handler saw them (on the window thread).
struct Events {
  // Guards both fields below: the window thread appends events and reads the flag while the test
  // thread reads events and sets the flag.
  std::mutex mutex;
  std::vector<WindowEvent> seen;
  bool prevent_close = false;

  void on_event(WindowEvent& e) {
    std::lock_guard lock(mutex);
    // The event comes by reference, so setting the field is how the answer gets back to the
    // window. It is set before the copy, so the recorded event carries it too.
    if (e.kind == WindowEventKind::CloseRequested) e.prevent = prevent_close;
    seen.push_back(e);
  }
  // Returns copies, so the caller can inspect them after the lock is released. Do not call it with
  // the mutex held: the mutex is not recursive.
  std::vector<WindowEvent> of(WindowEventKind kind) {
    std::lock_guard lock(mutex);
    std::vector<WindowEvent> out;
    for (const auto& e : seen) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
};

TEST(WindowsOverlayWindow, LogicalSizesBecomePhysicalThroughTheDpi) {
  EXPECT_EQ(logical_to_physical(100, 96), 100);
  EXPECT_EQ(logical_to_physical(100, 144), 150);
  // 33.3 * 120 / 96 is 41.625, which shows that the result is rounded to the nearest pixel and not
  // cut to 41.
  EXPECT_EQ(logical_to_physical(33.3, 120), 42);
  EXPECT_EQ(logical_to_physical(172, 192), 344);
  EXPECT_EQ(logical_to_physical(50, 0), 50);  // a window that cannot tell its DPI: scale 1
}

TEST(WindowsOverlayWindow, ExtendedStylesFollowTheConfiguration) {
  WindowConfig overlay;
  overlay.always_on_top = true;
  overlay.skip_taskbar = true;
  overlay.focusable = false;
  // The whole value is compared, so an extra bit such as WS_EX_TRANSPARENT would fail here too.
  EXPECT_EQ(overlay_extended_style(overlay),
            static_cast<DWORD>(WS_EX_LAYERED | WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE));
  WindowConfig plain;
  // Default settings give the layered bit alone; the other three come from the options set above.
  EXPECT_EQ(overlay_extended_style(plain), static_cast<DWORD>(WS_EX_LAYERED));
}

class OverlayWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = MessageLoopThread::start("qh-test-window");
    ASSERT_TRUE(started) << started.error();
    loop = *started;
    // The callback keeps a pointer to the fixture, so the fixture's events must outlive the
    // window.
    auto made = Win32OverlayWindow::create(loop, overlay_config(), [this](WindowEvent& e) { events.on_event(e); });
    ASSERT_TRUE(made) << made.error();
    window = *made;
    // The handle is asked for on the window's own thread; the test thread then uses the stored
    // copy.
    hwnd = loop->call([this] { return window->host_window(); });
    // A fatal failure in SetUp skips the test body, so the tests can take a valid handle for
    // granted.
    ASSERT_NE(hwnd, nullptr);
    auto scale = window->scale_factor();
    ASSERT_TRUE(scale) << scale.error();
    s = *scale;
  }

  LONG_PTR ex_style() const { return ::GetWindowLongPtrW(hwnd, GWL_EXSTYLE); }
  RECT rect() const {
    RECT r{};
    ::GetWindowRect(hwnd, &r);
    return r;
  }

  // Declared first and so destroyed last: the window and then the loop are released before it, and
  // a late callback still finds it alive.
  Events events;
  std::shared_ptr<MessageLoopThread> loop;
  std::shared_ptr<Win32OverlayWindow> window;
  HWND hwnd = nullptr;
  double s = 1;
};

TEST_F(OverlayWindowTest, StylesAreThoseOfAnOverlayPopup) {
  const LONG_PTR style = ::GetWindowLongPtrW(hwnd, GWL_STYLE);
  EXPECT_TRUE(style & WS_POPUP);
  // WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME, so this demands that neither is set.
  EXPECT_FALSE(style & WS_CAPTION);
  EXPECT_FALSE(style & WS_THICKFRAME);
  const LONG_PTR ex = ex_style();
  EXPECT_TRUE(ex & WS_EX_LAYERED);
  EXPECT_TRUE(ex & WS_EX_TOPMOST);
  EXPECT_TRUE(ex & WS_EX_TOOLWINDOW);
  EXPECT_TRUE(ex & WS_EX_NOACTIVATE);
  EXPECT_FALSE(ex & WS_EX_TRANSPARENT);
  // This style would force a taskbar button, against skip_taskbar.
  EXPECT_FALSE(ex & WS_EX_APPWINDOW);
  EXPECT_FALSE(::IsWindowVisible(hwnd));
  // The configured place and size, logical pixels through the window's scale.
  const RECT r = rect();
  EXPECT_EQ(r.left, std::lround(40 * s));
  EXPECT_EQ(r.top, std::lround(30 * s));
  EXPECT_EQ(r.right - r.left, std::lround(172 * s));
  EXPECT_EQ(r.bottom - r.top, std::lround(36 * s));
  // The scale is the DPI over 96, so 120 DPI gives 1.25.
  EXPECT_EQ(s, static_cast<double>(::GetDpiForWindow(hwnd)) / 96.0);
}

TEST_F(OverlayWindowTest, PositionAndSizeRoundTrip) {
  // Positions are set in physical pixels and read back unscaled, while set_size below takes
  // logical ones.
  ASSERT_TRUE(window->set_position({215, 148}));
  auto position = window->outer_position();
  ASSERT_TRUE(position) << position.error();
  EXPECT_EQ(position->x, 215);
  EXPECT_EQ(position->y, 148);
  EXPECT_EQ(rect().left, 215);
  EXPECT_EQ(rect().top, 148);
  // The move was reported with the physical place.
  const auto moved = events.of(WindowEventKind::Moved);
  // Fatal because back() on an empty list is undefined.
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(moved.back().label, "recording_overlay");
  EXPECT_EQ(moved.back().position.x, 215);
  EXPECT_EQ(moved.back().position.y, 148);

  ASSERT_TRUE(window->set_size({300, 48}));
  auto inner = window->inner_size();
  auto outer = window->outer_size();
  ASSERT_TRUE(inner && outer);
  // At a scale of 1.25, for example, 300 by 48 becomes 375 by 60.
  EXPECT_EQ(inner->width, std::lround(300 * s));
  EXPECT_EQ(inner->height, std::lround(48 * s));
  // No frame: the outer size is the inner one.
  EXPECT_EQ(outer->width, inner->width);
  EXPECT_EQ(outer->height, inner->height);
  // Resizing kept the place, and a resize alone is no move.
  EXPECT_EQ(rect().left, 215);
  // The earlier list is a snapshot, so an equal count means that no move was reported since.
  EXPECT_EQ(events.of(WindowEventKind::Moved).size(), moved.size());
}

TEST_F(OverlayWindowTest, AlwaysOnTopTogglesTheTopmostStyle) {
  // Without the style at the start, its absence after the first toggle would prove nothing.
  ASSERT_TRUE(ex_style() & WS_EX_TOPMOST);
  ASSERT_TRUE(window->set_always_on_top(false));
  EXPECT_FALSE(ex_style() & WS_EX_TOPMOST);
  ASSERT_TRUE(window->set_always_on_top(true));
  EXPECT_TRUE(ex_style() & WS_EX_TOPMOST);
}

TEST_F(OverlayWindowTest, IgnoringCursorEventsLetsClicksThrough) {
  // WindowFromPoint passes over hidden windows, so the overlay must be shown first.
  ASSERT_TRUE(window->show());
  const RECT r = rect();
  const POINT middle{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  EXPECT_EQ(::WindowFromPoint(middle), hwnd);

  ASSERT_TRUE(window->set_ignore_cursor_events(true));
  EXPECT_TRUE(ex_style() & WS_EX_TRANSPARENT);
  // WS_EX_TRANSPARENT lets the mouse through to other programs' windows only together with
  // WS_EX_LAYERED, so the toggle must leave that bit alone.
  EXPECT_TRUE(ex_style() & WS_EX_LAYERED);
  EXPECT_NE(::WindowFromPoint(middle), hwnd);  // the point belongs to what is below

  ASSERT_TRUE(window->set_ignore_cursor_events(false));
  EXPECT_FALSE(ex_style() & WS_EX_TRANSPARENT);
  EXPECT_TRUE(ex_style() & WS_EX_LAYERED);
  EXPECT_EQ(::WindowFromPoint(middle), hwnd);
}

TEST_F(OverlayWindowTest, ShowingLeavesTheActiveWindowActiveAndHidingHides) {
  // The user's window, active.
  HWND user = ::CreateWindowExW(0, L"STATIC", L"user", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 400, 300, 300, 200, nullptr,
                                nullptr, ::GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(user, nullptr);
  ::SetForegroundWindow(user);
  // Windows may refuse a foreground request. Unless the user's window really is in front, the
  // later checks that it stays there mean nothing.
  ASSERT_EQ(::GetForegroundWindow(), user);

  auto visible = window->is_visible();
  // The assertion asks whether the query succeeded; the dereferenced value is its answer.
  ASSERT_TRUE(visible);
  EXPECT_FALSE(*visible);
  ASSERT_TRUE(window->show());
  visible = window->is_visible();
  ASSERT_TRUE(visible);
  EXPECT_TRUE(*visible);
  EXPECT_TRUE(::IsWindowVisible(hwnd));
  EXPECT_EQ(::GetForegroundWindow(), user);
  auto focused = window->is_focused();
  ASSERT_TRUE(focused);
  EXPECT_FALSE(*focused);
  // A window that never takes the focus ignores a focus request.
  ASSERT_TRUE(window->set_focus());
  // The request counts as a success even though nothing happens, so the foreground window is what
  // shows it was ignored.
  EXPECT_EQ(::GetForegroundWindow(), user);

  ASSERT_TRUE(window->hide());
  visible = window->is_visible();
  ASSERT_TRUE(visible);
  EXPECT_FALSE(*visible);
  EXPECT_FALSE(::IsWindowVisible(hwnd));
  ::DestroyWindow(user);
}

TEST_F(OverlayWindowTest, CloseDestroysTheWindowAndReportsIt) {
  ASSERT_TRUE(window->show());
  ASSERT_TRUE(window->close());
  // Checked without waiting: the native window must be gone by the time close() returns.
  EXPECT_FALSE(::IsWindow(hwnd));
  const auto destroyed = events.of(WindowEventKind::Destroyed);
  ASSERT_EQ(destroyed.size(), 1u);
  EXPECT_EQ(destroyed[0].label, "recording_overlay");
  // Closing is not a request the page could refuse.
  EXPECT_TRUE(events.of(WindowEventKind::CloseRequested).empty());
  // The object outlives its native window and must give up the handle, not keep a stale one.
  EXPECT_EQ(loop->call([this] { return window->host_window(); }), nullptr);
  // A closed window answers so.
  const auto late = window->show();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "window closed");
  // This tests the result itself, not a value inside it: the query must fail, not answer that the
  // window is hidden.
  EXPECT_FALSE(window->is_visible());
}

TEST_F(OverlayWindowTest, ACloseRequestCanBeHeldBack) {
  {
    // The lock must end with this block. SendMessageW waits for the window thread, whose callback
    // takes the same mutex, so holding it across the call would deadlock.
    std::lock_guard lock(events.mutex);
    events.prevent_close = true;
  }
  ::SendMessageW(hwnd, WM_CLOSE, 0, 0);  // as the system asks (Alt+F4, the taskbar)
  EXPECT_TRUE(::IsWindow(hwnd));
  // SendMessageW returns after the message is handled, so the event is already recorded.
  EXPECT_EQ(events.of(WindowEventKind::CloseRequested).size(), 1u);
  EXPECT_TRUE(events.of(WindowEventKind::Destroyed).empty());
  {
    std::lock_guard lock(events.mutex);
    events.prevent_close = false;
  }
  ::SendMessageW(hwnd, WM_CLOSE, 0, 0);
  EXPECT_FALSE(::IsWindow(hwnd));
  // The list is never cleared: the refused request and the granted one make two.
  EXPECT_EQ(events.of(WindowEventKind::CloseRequested).size(), 2u);
  EXPECT_EQ(events.of(WindowEventKind::Destroyed).size(), 1u);
}

TEST_F(OverlayWindowTest, DroppingTheLastHandleDestroysTheWindowQuietly) {
  window.reset();
  EXPECT_FALSE(::IsWindow(hwnd));
  // Unlike close(), releasing the object reports nothing, although the native window is destroyed
  // just the same.
  EXPECT_TRUE(events.of(WindowEventKind::Destroyed).empty());
}

// A display at 144 DPI (Wine's LogPixels, read by each new process) and a per-monitor aware
// program: the configuration's logical place and size, and set_size's, become 1.5 times as many
// physical pixels, and the scale factor says 1.5.
TEST(WindowsOverlayWindowDpi, LogicalPixelsFollowTheDisplaysDpi) {
  HKEY desktop = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", 0, nullptr, 0,
                              KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &desktop, nullptr),
            ERROR_SUCCESS);
  DWORD before = 0;
  DWORD size = sizeof(before);
  // Remembers whether the value existed at all, which decides between writing it back and deleting
  // it.
  const bool had = ::RegQueryValueExW(desktop, L"LogPixels", nullptr, nullptr, reinterpret_cast<BYTE*>(&before),
                                      &size) == ERROR_SUCCESS;
  const DWORD dpi = 144;
  ASSERT_EQ(::RegSetValueExW(desktop, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dpi), sizeof(dpi)),
            ERROR_SUCCESS);
  // A failed assertion returns from the test at once, so the user's setting is put back by a
  // destructor, which runs on that path as well.
  struct Restore {
    HKEY key;
    bool had;
    DWORD value;
    ~Restore() {
      if (had) {
        ::RegSetValueExW(key, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
      } else {
        ::RegDeleteValueW(key, L"LogPixels");
      }
      ::RegCloseKey(key);
    }
  } restore{desktop, had, before};

  wchar_t temp[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, temp);
  // The process id keeps test runs at the same time from sharing a file.
  const std::filesystem::path out =
      std::filesystem::path(temp) / ("qh-overlay-dpi-" + std::to_string(::GetCurrentProcessId()) + ".txt");
  // The quotes keep paths with spaces in one piece. The string is not const because CreateProcessW
  // may write into the command line it is given.
  std::wstring command =
      L"\"" + std::filesystem::path(QH_CHILD_HELPER).wstring() + L"\" overlay-dpi \"" + out.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION child{};
  ASSERT_TRUE(
      ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child));
  ::WaitForSingleObject(child.hProcess, INFINITE);
  // Starts as a failure, so an exit code that cannot be read does not pass for success.
  DWORD code = 1;
  ::GetExitCodeProcess(child.hProcess, &code);
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
  ASSERT_EQ(code, 0u);
  // A value missing from the file stays zero, which none of the checks below accepts.
  double scale = 0, x = 0, y = 0, width = 0, height = 0, inner_width = 0, inner_height = 0;
  // The stream is a temporary that closes at the end of this statement; Windows would refuse to
  // remove the file while it was open.
  std::ifstream(out) >> scale >> x >> y >> width >> height >> inner_width >> inner_height;
  std::filesystem::remove(out);
  EXPECT_EQ(scale, 1.5);
  // At 1.5, a place of 40, 30 becomes 60, 45 and a size of 172 by 36 becomes 258 by 54.
  EXPECT_EQ(x, 60);
  EXPECT_EQ(y, 45);
  EXPECT_EQ(width, 258);
  EXPECT_EQ(height, 54);
  // 150 by 30 physical pixels are 100 by 20 logical ones.
  EXPECT_EQ(inner_width, 150);
  EXPECT_EQ(inner_height, 30);
}

// The same host with a configuration that takes the focus: no WS_EX_NOACTIVATE, and a focus request
// makes it the active window and reports it.
TEST(WindowsOverlayWindowFocus, AFocusableWindowTakesTheFocusWhenAsked) {
  auto loop = MessageLoopThread::start("qh-test-window");
  ASSERT_TRUE(loop) << loop.error();
  // Declared before the window's pointers and so destroyed after them, which keeps the callback's
  // reference valid.
  Events events;
  WindowConfig config = overlay_config();
  config.label = "focusable";
  config.focusable = true;
  config.focus = true;
  auto made = Win32OverlayWindow::create(*loop, config, [&events](WindowEvent& e) { events.on_event(e); });
  ASSERT_TRUE(made) << made.error();
  auto window = *made;
  HWND hwnd = (*loop)->call([&window] { return window->host_window(); });
  EXPECT_FALSE(::GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_NOACTIVATE);
  ASSERT_TRUE(window->show());
  // Another window of the user's becomes active; the request brings the focus back.
  HWND user = ::CreateWindowExW(0, L"STATIC", L"user", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 400, 300, 300, 200, nullptr,
                                nullptr, ::GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(user, nullptr);
  ::SetForegroundWindow(user);
  ASSERT_EQ(::GetForegroundWindow(), user);
  auto focused = window->is_focused();
  ASSERT_TRUE(focused) << focused.error();
  EXPECT_FALSE(*focused);
  // Showing the window may already have reported focus changes, so only the growth from here on is
  // judged.
  const std::size_t before = events.of(WindowEventKind::Focused).size();

  ASSERT_TRUE(window->set_focus());
  focused = window->is_focused();
  ASSERT_TRUE(focused) << focused.error();
  EXPECT_TRUE(*focused);
  EXPECT_EQ(::GetForegroundWindow(), hwnd);
  const auto reported = events.of(WindowEventKind::Focused);
  ASSERT_EQ(reported.size(), before + 1);
  EXPECT_EQ(reported.back().label, "focusable");
  // The flag tells gaining the focus from losing it, which the event kind alone does not.
  EXPECT_TRUE(reported.back().focused);
  ::DestroyWindow(user);
}

}  // namespace
}  // namespace qh::platform::windows
