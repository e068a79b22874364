// The accessibility backend on a real desktop: the test's own windows (a top-level window with EDIT
// children, a tool window, an untitled and a hidden window) live on a thread of their own that
// pumps their messages, as an application's UI thread does, and the backend is called from the
// test's thread. The Win32 window and process calls run everywhere; the UI Automation calls need
// the system's client (CUIAutomation) and are skipped, naming what is missing, where there is none.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <thread>

#include "platform/windows/uia_desktop.hpp"
#include "platform/windows/wide.hpp"

namespace qh::platform::windows {
namespace {

constexpr wchar_t kTestClass[] = L"QhUiaTestWindow";
// The dash and the check mark lie outside ASCII, so comparing this title also tests the conversion
// between UTF-8 and UTF-16.
const std::string kTopTitle = "Quillharbor – chart ✓";
// Lies in the range from WM_APP that Windows leaves to applications, so no system message has this
// number.
constexpr UINT kRunMessage = WM_APP + 17;

// A null handle becomes 0, the value the tests pass and expect for "no window".
WindowId id(HWND hwnd) { return static_cast<WindowId>(reinterpret_cast<std::uintptr_t>(hwnd)); }

// The windows, created and served by their own thread.
class TestWindows {
 public:
  // Waits until the windows exist, so the handles and the thread id are written before another
  // thread reads them. The wait also keeps the local promise alive while the new thread refers to
  // it.
  TestWindows() {
    std::promise<void> ready;
    auto created = ready.get_future();
    thread_ = std::thread([this, &ready] {
      create();
      ready.set_value();
      pump();
    });
    created.wait();
  }
  // A window can be destroyed only by the thread that created it, so this goes through run().
  // Destroying top takes its child windows along. WM_QUIT is posted after that, since run() needs
  // the loop still turning, and it ends pump() so that the join returns.
  ~TestWindows() {
    run([this] {
      ::DestroyWindow(top);
      ::DestroyWindow(tool);
      ::DestroyWindow(untitled);
      ::DestroyWindow(hidden);
    });
    ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
  }
  TestWindows(const TestWindows&) = delete;
  TestWindows& operator=(const TestWindows&) = delete;

  // Runs `fn` on the windows' thread and waits until it has run; messages sent to the windows
  // before it (also the asynchronous ones) have been handled by then.
  void run(std::function<void()> fn) {
    // The task stays on the caller's stack and only its address is posted, so run() must not
    // return before the task has run. Calling run() from the windows' own thread would wait
    // forever, as that thread could not fetch the message. An exception thrown by fn comes out of
    // done.get().
    std::packaged_task<void()> task(std::move(fn));
    auto done = task.get_future();
    ::PostThreadMessageW(thread_id_, kRunMessage, 0, reinterpret_cast<LPARAM>(&task));
    done.get();
  }

  // Reads the text with the Win32 call on the windows' thread, as a check that does not depend on
  // the backend. At most 255 characters fit, the last place being for the terminator.
  std::wstring text_of(HWND hwnd) {
    std::wstring out;
    run([&] {
      wchar_t buffer[256] = {};
      ::GetWindowTextW(hwnd, buffer, 256);
      out = buffer;
    });
    return out;
  }

  HWND top = nullptr;   // titled, visible, holds the edits
  HWND edit = nullptr;  // "hello world"
  HWND read_only = nullptr;
  HWND password = nullptr;
  HWND panel = nullptr;  // a child window that holds a child of its own
  HWND inner = nullptr;
  HWND tool = nullptr;      // WS_EX_TOOLWINDOW
  HWND untitled = nullptr;  // visible, no title
  HWND hidden = nullptr;    // never shown

 private:
  // Runs on the windows' thread, which thereby owns the windows and receives their messages. The
  // order matters: the thread id is what run() posts to, the class must be registered before its
  // first window, and a parent must exist before its children.
  void create() {
    thread_id_ = ::GetCurrentThreadId();
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSW wc{};
    // The default procedure is enough, since these windows only have to exist, carry a title and
    // change state.
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = instance;
    wc.lpszClassName = kTestClass;
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    ::RegisterClassW(&wc);
    // The parent decides the size: 260 by 24 for a child, 420 by 200 for a top-level window. For a
    // child window the menu argument carries the control's id; top-level windows pass 0, which
    // means no menu.
    auto make = [&](DWORD ex_style, const wchar_t* cls, const std::wstring& title, DWORD style, int y, HWND parent,
                    int child_id) {
      return ::CreateWindowExW(ex_style, cls, title.c_str(), style, 20, y, parent ? 260 : 420, parent ? 24 : 200,
                               parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(child_id)), instance, nullptr);
    };
    top = make(0, kTestClass, widen(kTopTitle), WS_OVERLAPPEDWINDOW | WS_VISIBLE, 20, nullptr, 0);
    // Without ES_AUTOHSCROLL an edit takes only as much typed text as fits its width.
    const DWORD child = WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL;
    edit = make(0, L"EDIT", L"hello world", child, 10, top, 1);
    read_only = make(0, L"EDIT", L"fixed", child | ES_READONLY, 40, top, 2);
    password = make(0, L"EDIT", L"secret", child | ES_PASSWORD, 70, top, 3);
    // Puts inner two levels below top, so a lookup that stops at the direct parent gives panel and
    // fails the root window test.
    panel = make(WS_EX_CONTROLPARENT, kTestClass, L"", WS_CHILD | WS_VISIBLE, 100, top, 4);
    inner = make(0, L"EDIT", L"inner", child, 0, panel, 5);
    tool = make(WS_EX_TOOLWINDOW, kTestClass, L"Palette", WS_POPUP | WS_CAPTION | WS_VISIBLE, 260, nullptr, 0);
    untitled = make(0, kTestClass, L"", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 480, nullptr, 0);
    // Created without WS_VISIBLE, so it is a valid window that is not shown.
    hidden = make(0, kTestClass, L"Hidden", WS_OVERLAPPEDWINDOW, 500, nullptr, 0);
  }

  // GetMessageW returns 0 for WM_QUIT and -1 for an error; the comparison ends the loop on both.
  void pump() {
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      // Messages posted to a thread have no window, and DispatchMessageW would drop them, so tasks
      // from run() are picked out here. They run in the order posted, one at a time.
      if (msg.hwnd == nullptr && msg.message == kRunMessage) {
        (*reinterpret_cast<std::packaged_task<void()>*>(msg.lParam))();
        continue;
      }
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }

  std::thread thread_;
  DWORD thread_id_ = 0;
};

class UiaDesktopWindows : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running with null handles. The handles not
  // checked here would reach the backend as 0 if their creation failed.
  void SetUp() override {
    ASSERT_NE(windows_.top, nullptr);
    ASSERT_NE(windows_.edit, nullptr);
    ASSERT_NE(windows_.tool, nullptr);
  }
  // Declared before desktop_, so the windows outlive it: members are destroyed in reverse order.
  TestWindows windows_;
  // The window calls need no UI Automation client.
  std::shared_ptr<UiaDesktop> desktop_ = UiaDesktop::over_client(nullptr);
};

TEST_F(UiaDesktopWindows, WindowsAndTheTopLevelWindowThatHoldsThem) {
  EXPECT_TRUE(desktop_->is_window(id(windows_.top)));
  EXPECT_TRUE(desktop_->is_window(id(windows_.edit)));
  EXPECT_FALSE(desktop_->is_window(0));
  EXPECT_EQ(desktop_->root_window(id(windows_.edit)), id(windows_.top));
  EXPECT_EQ(desktop_->root_window(id(windows_.password)), id(windows_.top));
  ASSERT_NE(windows_.inner, nullptr);
  // The way up leads from inner through panel to top.
  EXPECT_EQ(desktop_->root_window(id(windows_.inner)), id(windows_.top));
  EXPECT_EQ(desktop_->root_window(id(windows_.top)), id(windows_.top));
  EXPECT_EQ(desktop_->root_window(0), 0u);
}

TEST_F(UiaDesktopWindows, WindowsBelongToThisProcess) {
  // The windows' thread belongs to the test program itself, so its process id is the expected
  // owner throughout.
  const std::uint32_t own = ::GetCurrentProcessId();
  EXPECT_EQ(desktop_->current_process_id(), own);
  EXPECT_EQ(desktop_->window_process(id(windows_.top)), own);
  EXPECT_EQ(desktop_->window_process(id(windows_.edit)), own);
  EXPECT_EQ(desktop_->window_process(0), 0u);
}

TEST_F(UiaDesktopWindows, VisibilityAndToolWindows) {
  EXPECT_TRUE(desktop_->is_visible(id(windows_.top)));
  EXPECT_TRUE(desktop_->is_visible(id(windows_.edit)));
  // The handle is valid, so the answer has to come from the window's state and not from its
  // existence.
  EXPECT_FALSE(desktop_->is_visible(id(windows_.hidden)));
  EXPECT_TRUE(desktop_->is_tool_window(id(windows_.tool)));
  EXPECT_FALSE(desktop_->is_tool_window(id(windows_.top)));
  EXPECT_FALSE(desktop_->is_tool_window(id(windows_.untitled)));
  EXPECT_FALSE(desktop_->is_minimized(id(windows_.top)));
}

TEST_F(UiaDesktopWindows, ClassesAndTitles) {
  EXPECT_EQ(desktop_->window_class(id(windows_.top)), "QhUiaTestWindow");
  auto edit_class = desktop_->window_class(id(windows_.edit));
  ASSERT_TRUE(edit_class);
  // Compared without regard to case, because window class names are not case-sensitive and the
  // spelling returned may differ from the one used to create the control.
  EXPECT_EQ(::lstrcmpiW(widen(*edit_class).c_str(), L"Edit"), 0) << *edit_class;
  EXPECT_EQ(desktop_->window_title(id(windows_.top)), kTopTitle);
  EXPECT_EQ(desktop_->window_title(id(windows_.tool)), "Palette");
  EXPECT_EQ(desktop_->window_title(id(windows_.untitled)), "");
  EXPECT_EQ(desktop_->window_title(id(windows_.edit)), "hello world");
  // A missing window has no class at all, but its title is an empty string, the same answer as for
  // an untitled window. Only the class tells the two apart.
  EXPECT_EQ(desktop_->window_class(0), std::nullopt);
  EXPECT_EQ(desktop_->window_title(0), "");
}

TEST_F(UiaDesktopWindows, AClosedWindowIsNoWindow) {
  // Assigned on the windows' thread and read here once run() has returned, which orders the two
  // accesses.
  HWND closed = nullptr;
  windows_.run([&] {
    closed = ::CreateWindowExW(0, kTestClass, L"Closing", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 100, 100, nullptr,
                               nullptr, ::GetModuleHandleW(nullptr), nullptr);
  });
  ASSERT_NE(closed, nullptr);
  // The number is kept past the window's end, to show what the backend answers for a handle that
  // has gone stale.
  const WindowId w = id(closed);
  ASSERT_TRUE(desktop_->is_window(w));
  EXPECT_EQ(desktop_->window_title(w), "Closing");
  windows_.run([&] { ::DestroyWindow(closed); });
  EXPECT_FALSE(desktop_->is_window(w));
  EXPECT_FALSE(desktop_->is_visible(w));
  EXPECT_EQ(desktop_->root_window(w), 0u);
  EXPECT_EQ(desktop_->window_process(w), 0u);
  EXPECT_EQ(desktop_->window_class(w), std::nullopt);
  EXPECT_EQ(desktop_->window_title(w), "");
  EXPECT_EQ(desktop_->window_below(w), 0u);
  EXPECT_FALSE(desktop_->restore_window(w));
  int asked = 0;
  // The comma expression counts the question and then answers yes. For a closed window the
  // callback must not be asked at all, so the count stays 0.
  EXPECT_FALSE(desktop_->bring_to_foreground(w, [&] { return ++asked, true; }));
  EXPECT_EQ(asked, 0);
}

TEST_F(UiaDesktopWindows, WindowBelowFollowsTheStackingOrder) {
  // With moving, resizing and activation switched off, SetWindowPos changes nothing but the
  // stacking order.
  constexpr UINT kRaise = SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE;
  // Raising untitled and then top leaves top directly above untitled. Both moves run in one task.
  windows_.run([&] {
    ::SetWindowPos(windows_.untitled, HWND_TOP, 0, 0, 0, 0, kRaise);
    ::SetWindowPos(windows_.top, HWND_TOP, 0, 0, 0, 0, kRaise);
  });
  EXPECT_EQ(desktop_->window_below(id(windows_.top)), id(windows_.untitled));
  // Now untitled is above top, so the answer for untitled is top, and the one for top must be some
  // other window or none.
  windows_.run([&] { ::SetWindowPos(windows_.untitled, HWND_TOP, 0, 0, 0, 0, kRaise); });
  EXPECT_EQ(desktop_->window_below(id(windows_.untitled)), id(windows_.top));
  EXPECT_NE(desktop_->window_below(id(windows_.top)), id(windows_.untitled));
}

TEST_F(UiaDesktopWindows, MinimizedWindowIsRestored) {
  windows_.run([&] { ::ShowWindow(windows_.top, SW_MINIMIZE); });
  ASSERT_TRUE(desktop_->is_minimized(id(windows_.top)));
  // Restored by the window's own thread: once that thread has run anything after the request,
  // the request has been handled.
  EXPECT_TRUE(desktop_->restore_window(id(windows_.top)));
  windows_.run([] {});
  EXPECT_FALSE(desktop_->is_minimized(id(windows_.top)));
  EXPECT_TRUE(desktop_->is_visible(id(windows_.top)));
}

TEST_F(UiaDesktopWindows, BringToForegroundActivatesTheWindow) {
  int asked = 0;
  // Gives permission and counts how often it was asked. The test requires at least one question
  // for a window not yet in front, without fixing the number.
  auto yes = [&] { return ++asked, true; };
  ASSERT_TRUE(desktop_->bring_to_foreground(id(windows_.top), yes));
  EXPECT_EQ(desktop_->foreground_window(), id(windows_.top));
  EXPECT_GE(asked, 1);
  ASSERT_TRUE(desktop_->bring_to_foreground(id(windows_.untitled), yes));
  EXPECT_EQ(desktop_->foreground_window(), id(windows_.untitled));
  // Already in front: nothing to do.
  EXPECT_TRUE(desktop_->bring_to_foreground(id(windows_.untitled), yes));
}

TEST_F(UiaDesktopWindows, BringToForegroundStopsWhenToldTo) {
  // Puts another window in front first, so that the last check can show that the refused request
  // left it there.
  ASSERT_TRUE(desktop_->bring_to_foreground(id(windows_.untitled), [] { return true; }));
  int asked = 0;
  // The first refusal ends the attempt: one question and no further try.
  EXPECT_FALSE(desktop_->bring_to_foreground(id(windows_.top), [&] { return ++asked, false; }));
  EXPECT_EQ(asked, 1);
  // An empty task lets the windows' thread handle messages already waiting, so a late activation
  // would show in the check below.
  windows_.run([] {});
  EXPECT_EQ(desktop_->foreground_window(), id(windows_.untitled));
}

TEST_F(UiaDesktopWindows, TheInputDesktopIsReachable) { EXPECT_TRUE(desktop_->input_desktop_available()); }

TEST(UiaDesktopProcesses, IdentityAndImageOfProcesses) {
  auto desktop = UiaDesktop::over_client(nullptr);
  const std::uint32_t own = ::GetCurrentProcessId();
  auto identity = desktop->process_identity(own);
  ASSERT_TRUE(identity);
  FILETIME created{}, exited{}, kernel{}, user{};
  ASSERT_TRUE(::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user));
  // A FILETIME holds 64 bits in two halves: high 1 and low 5 give 4294967296 + 5 = 4294967301.
  EXPECT_EQ(identity->creation_time,
            (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime);
  DWORD session = 0;
  ASSERT_TRUE(::ProcessIdToSessionId(own, &session));
  EXPECT_EQ(identity->session_id, session);
  EXPECT_EQ(desktop->process_identity(0), std::nullopt);

  wchar_t image[MAX_PATH] = {};
  ASSERT_GT(::GetModuleFileNameW(nullptr, image, MAX_PATH), 0u);
  auto path = desktop->process_image_path(own);
  ASSERT_TRUE(path);
  // Windows paths are compared without regard to case, since two system calls may spell the same
  // path differently.
  EXPECT_EQ(::lstrcmpiW(widen(*path).c_str(), image), 0) << *path << " vs " << narrow(image);

  // Another process (this program, started suspended) has an identity of its own while it lives
  // and none once it is gone.
  std::wstring command = L"\"" + std::wstring(image) + L"\" --gtest_list_tests";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
  // constant. Suspended, the child runs none of its code and cannot exit before it is queried.
  ASSERT_TRUE(::CreateProcessW(image, command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                               &startup, &child));
  // Both answers are collected before the child is ended, and checked only after its handles are
  // closed. A failing assertion in between would return early and leave a suspended process
  // behind.
  auto other = desktop->process_identity(child.dwProcessId);
  auto other_path = desktop->process_image_path(child.dwProcessId);
  ::TerminateProcess(child.hProcess, 0);
  ::WaitForSingleObject(child.hProcess, INFINITE);
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
  ASSERT_TRUE(other);
  // The creation time is what tells two processes apart if Windows gives the same id out again.
  EXPECT_NE(other->creation_time, identity->creation_time);
  EXPECT_EQ(other->session_id, identity->session_id);
  EXPECT_EQ(other_path, path);
  // Asked after the last handle is closed: an open handle keeps the process object, and with it
  // the id, in existence after the process has ended.
  EXPECT_EQ(desktop->process_identity(child.dwProcessId), std::nullopt);
  EXPECT_EQ(desktop->process_image_path(child.dwProcessId), std::nullopt);
}

// ---- UI Automation through the system's client ----

// Wine's version, when running under Wine.
const char* wine_version() {
  // Wine's ntdll.dll exports wine_get_version and the one of Windows does not, so a null result
  // means Windows. The module is already loaded in any process, and the handle from
  // GetModuleHandleW needs no release.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return nullptr;
  using Fn = const char*(CDECL*)();
  const auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "wine_get_version")));
  return fn != nullptr ? fn() : nullptr;
}

class UiaDesktopSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = UiaDesktop::open();
    // Both ways out of this block, the skip and the failure, return from SetUp, so the lines after
    // it run only with an opened client.
    if (!opened) {
      // Wine (8.0 at least) has no UI Automation client object: its uiautomationcore.dll
      // registers no CUIAutomation class and its DllGetClassObject is a stub. Anything else is a
      // failure.
      const char* wine = wine_version();
      // Recognised by the error code within the text, so the message from open() must go on
      // carrying the code in this form. On Windows itself the same error counts as a failure.
      if (wine != nullptr && opened.error().find("0x80040154") != std::string::npos) {
        GTEST_SKIP() << "Wine " << wine
                     << " lacks the UI Automation client: CoCreateInstance(CUIAutomation) answers "
                        "REGDB_E_CLASSNOTREG (uiautomationcore.dll registers no CUIAutomation class, its "
                        "DllGetClassObject is a stub)";
      }
      FAIL() << opened.error();
    }
    desktop_ = std::move(*opened);
    ASSERT_NE(windows_.top, nullptr);
  }

  std::shared_ptr<UiElement> element(HWND hwnd) { return desktop_->element_from_window(id(hwnd)); }

  // Outlives desktop_ here too, so the client is released while the windows still exist and their
  // thread still answers.
  TestWindows windows_;
  std::shared_ptr<UiaDesktop> desktop_;
};

// Each case starts Wine and a display of its own: the cases are few and cover several calls each.

TEST_F(UiaDesktopSystem, EditsAreElementsWithValuesOfThisProcess) {
  auto edit = element(windows_.edit);
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->control_kind(), ControlKind::Edit);
  EXPECT_TRUE(edit->has_value());
  EXPECT_EQ(edit->value(), "hello world");
  EXPECT_EQ(edit->value_read_only(), false);
  EXPECT_EQ(edit->is_password(), false);
  EXPECT_EQ(edit->is_enabled(), true);
  EXPECT_EQ(edit->is_keyboard_focusable(), true);
  EXPECT_EQ(edit->native_window(), id(windows_.edit));
  EXPECT_EQ(edit->process_id(), ::GetCurrentProcessId());

  auto read_only = element(windows_.read_only);
  ASSERT_NE(read_only, nullptr);
  EXPECT_EQ(read_only->value(), "fixed");
  EXPECT_EQ(read_only->value_read_only(), true);
  auto password = element(windows_.password);
  ASSERT_NE(password, nullptr);
  EXPECT_EQ(password->is_password(), true);

  // The same window gives the same element, another window another one.
  auto again = element(windows_.edit);
  ASSERT_NE(again, nullptr);
  // Two lookups may return separate objects for one control, so sameness is asked of the elements
  // and not read from their pointers.
  EXPECT_TRUE(edit->same_as(*again));
  EXPECT_FALSE(edit->same_as(*read_only));
  auto runtime_id = edit->runtime_id();
  ASSERT_TRUE(runtime_id);
  EXPECT_FALSE(runtime_id->empty());
  // The runtime id has to agree with same_as(): equal for the two lookups of edit, different for
  // read_only.
  EXPECT_EQ(again->runtime_id(), runtime_id);
  EXPECT_NE(read_only->runtime_id(), runtime_id);
}

TEST_F(UiaDesktopSystem, ValuesAndTheKeyboardFocusChange) {
  auto edit = element(windows_.edit);
  ASSERT_NE(edit, nullptr);
  // The emoji takes two UTF-16 units, so a conversion that splits the pair would show. The text is
  // read back through the window as well as through the element, to prove that the control itself
  // changed.
  ASSERT_TRUE(edit->set_value("typed 🩺 text"));
  EXPECT_EQ(narrow(windows_.text_of(windows_.edit)), "typed 🩺 text");
  EXPECT_EQ(edit->value(), "typed 🩺 text");

  // SetFocus works only for windows of the calling thread, so the focus is set on the windows'
  // thread; GetFocus further down is called there for the same reason.
  windows_.run([&] {
    ::SetForegroundWindow(windows_.top);
    ::SetFocus(windows_.edit);
  });
  auto focused = desktop_->focused_element();
  ASSERT_NE(focused, nullptr);
  EXPECT_TRUE(focused->same_as(*edit));
  EXPECT_EQ(edit->has_keyboard_focus(), true);

  auto read_only = element(windows_.read_only);
  ASSERT_NE(read_only, nullptr);
  ASSERT_TRUE(read_only->set_focus());
  HWND now = nullptr;
  windows_.run([&] { now = ::GetFocus(); });
  EXPECT_EQ(now, windows_.read_only);
  EXPECT_EQ(edit->has_keyboard_focus(), false);
}

TEST_F(UiaDesktopSystem, ChildrenAndTheTextAroundTheCaret) {
  auto top = element(windows_.top);
  auto edit = element(windows_.edit);
  ASSERT_NE(top, nullptr);
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(top->name(), kTopTitle);
  bool found = false;
  // The argument caps the number of children returned. 50 leaves ample room for the controls of
  // top, and the call with 1 below shows that the cap holds.
  for (const auto& child : top->children(50)) found = found || child->same_as(*edit);
  EXPECT_TRUE(found);
  EXPECT_EQ(top->children(1).size(), 1u);

  // In "hello world" the positions 6 to 11 cover "world", the end not included.
  windows_.run([&] {
    ::SetForegroundWindow(windows_.top);
    ::SetFocus(windows_.edit);
    ::SendMessageW(windows_.edit, EM_SETSEL, 6, 11);
  });
  auto around = edit->text_around_caret(100, 100);
  ASSERT_TRUE(around);
  EXPECT_EQ(around->selected, "world");
  EXPECT_EQ(around->before, "hello ");
  // The first number limits the selected text and the second the text before it. The selection
  // keeps its beginning, "wor" out of "world"; the text before keeps its end, the part next to the
  // selection, "o " out of "hello ".
  around = edit->text_around_caret(3, 2);
  ASSERT_TRUE(around);
  EXPECT_EQ(around->selected, "wor");
  EXPECT_EQ(around->before, "o ");
}

}  // namespace
}  // namespace qh::platform::windows
