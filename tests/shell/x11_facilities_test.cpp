// X11 desktop facilities under a private Xvfb, driven by xdotool and xclip as a user would.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include <gtk/gtk.h>

#include <future>

#include "app_context.hpp"
#include "platform/linux/gtk_clipboard.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/x11_global_shortcut.hpp"
#include "platform/linux/xtest_keyboard.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "xvfb.hpp"

using namespace std::chrono_literals;
using qh::platform::linux_desktop::X11GlobalShortcutService;

namespace {

// A stand-in for the main thread: runs posted closures one at a time.
class MainLoop {
 public:
  MainLoop() : thread_([this] { loop(); }) {}
  ~MainLoop() {
    {
      // Setting stop_ under the mutex keeps the change from falling between the loop's check of
      // its condition and its sleep, where the notification would be lost and join would hang.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // May be called from any thread, including from inside a running closure, because loop releases
  // the mutex before it calls one.
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      // Leaves only once the queue is empty, so closures posted before destruction still run
      // before join returns.
      if (stop_ && queue_.empty()) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      // The mutex is not recursive: a closure that posts another would deadlock if it ran with the
      // lock held.
      lock.unlock();
      fn();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  // Declared last so that the mutex, condition, queue and flag are constructed before the thread
  // starts using them.
  std::thread thread_;
};

// Filled by shortcut callbacks on different threads and read by the test body, hence the mutex.
// size() takes the lock itself, so it must not be called by code that already holds it.
struct Seen {
  std::mutex mutex;
  std::vector<std::pair<qh::platform::ShortcutState, std::thread::id>> events;
  std::size_t size() {
    std::lock_guard lock(mutex);
    return events.size();
  }
};

}  // namespace

TEST(X11GlobalShortcut, KeyPressArrivesPressedOnTheMainThreadThenReleasedFromAnother) {
  qh::test::Xvfb x;
  ASSERT_TRUE(x.running());
  // Declared before the service, whose posting closure refers to it, so it is destroyed after the
  // service.
  MainLoop main;
  auto service =
      X11GlobalShortcutService::open([&](std::function<void()> fn) { main.post(std::move(fn)); }, x.display());
  ASSERT_TRUE(service.has_value()) << service.error();
  auto shortcut = qh::platform::parse_shortcut("ctrl+shift+k");
  ASSERT_TRUE(shortcut.has_value());
  Seen seen;
  ASSERT_TRUE((*service)
                  ->register_shortcut(*shortcut,
                                      [&](const qh::platform::Shortcut& s, qh::platform::ShortcutState st) {
                                        EXPECT_EQ(s, *shortcut);
                                        std::lock_guard lock(seen.mutex);
                                        seen.events.emplace_back(st, std::this_thread::get_id());
                                      })
                  .has_value());
  EXPECT_TRUE((*service)->is_registered(*shortcut));
  // A second registration of the same shortcut must fail even within one service.
  EXPECT_FALSE((*service)->register_shortcut(*shortcut, [](auto&, auto) {}).has_value());

  x.run("xdotool key ctrl+shift+k");
  x.run("xdotool key ctrl+k");  // other modifiers: not this shortcut
  ASSERT_TRUE(qh::test::eventually([&] { return seen.size() >= 2; }, 10s));
  // The wait above is satisfied by two events; this pause gives an unwanted third, such as one
  // caused by ctrl+k, time to show up before the exact count is checked.
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(seen.mutex);
    ASSERT_EQ(seen.events.size(), 2u);
    EXPECT_EQ(seen.events[0].first, qh::platform::ShortcutState::Pressed);
    EXPECT_EQ(seen.events[0].second, main.id());
    EXPECT_EQ(seen.events[1].first, qh::platform::ShortcutState::Released);
    // The release is delivered off the main thread, so a handler has to guard whatever state it
    // shares between the two calls.
    EXPECT_NE(seen.events[1].second, main.id());
  }

  ASSERT_TRUE((*service)->unregister(*shortcut).has_value());
  // Removing a shortcut that is no longer registered is an error, and the key press that follows
  // must leave the count at 2.
  EXPECT_FALSE((*service)->unregister(*shortcut).has_value());
  x.run("xdotool key ctrl+shift+k");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(seen.size(), 2u);
}

TEST(X11GlobalShortcut, AShortcutHeldByAnotherClientIsRefused) {
  qh::test::Xvfb x;
  ASSERT_TRUE(x.running());
  MainLoop main;
  auto post = [&](std::function<void()> fn) { main.post(std::move(fn)); };
  auto first = X11GlobalShortcutService::open(post, x.display());
  auto second = X11GlobalShortcutService::open(post, x.display());
  ASSERT_TRUE(first && second);
  auto shortcut = *qh::platform::parse_shortcut("alt+F7");
  ASSERT_TRUE((*first)->register_shortcut(shortcut, [](auto&, auto) {}).has_value());
  auto refused = (*second)->register_shortcut(shortcut, [](auto&, auto) {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the shortcut is taken by another application");
  // A refused registration must leave no trace in the service that asked for it.
  EXPECT_FALSE((*second)->is_registered(shortcut));
}

namespace {

// A GTK shell on the private display, its loop run by the test body while `drive` runs beside it.
void with_gtk_shell(qh::test::Xvfb& x, qh::test::TempDir& home,
                    const std::function<void(qh::platform::Shell&)>& drive) {
  // GTK holds one display for the life of a process; ctest runs every test in a process of its own.
  if (gdk_display_get_default()) GTEST_SKIP() << "GTK already opened another display in this process";
  // Must be set before start_gtk_shell, since GTK picks its display from the environment when it
  // initialises.
  setenv("DISPLAY", x.display().c_str(), 1);
  std::filesystem::create_directories(home / "run");
  // The runtime directory is expected to be accessible to its owner alone, so the default mode
  // from create_directories is replaced.
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  static const auto context = qh::app_context::generate_app_context();
  qh::platform::ShellConfig config;
  config.identifier = "com.quillharbor.test";
  config.data_dir = home / "data";
  auto started = qh::platform::linux_desktop::start_gtk_shell(config, context);
  ASSERT_TRUE(started.has_value()) << started.error();
  auto shell = started->shell;
  // shell->run() occupies the calling thread, so drive runs here. A failed ASSERT inside drive
  // returns from that callable alone; request_exit still follows, run() returns and the join
  // completes.
  std::thread driver([&] {
    drive(*shell);
    shell->request_exit(0);
  });
  shell->run();
  driver.join();
}

}  // namespace

TEST(GtkClipboard, ThreeFormatsRoundTripThroughTheXClipboard) {
  qh::test::Xvfb x;
  ASSERT_TRUE(x.running());
  qh::test::TempDir home("qh-clip-");
  with_gtk_shell(x, home, [&](qh::platform::Shell& shell) {
    qh::platform::linux_desktop::GtkClipboard clipboard(shell);
    const qh::platform::ClipboardContent content{"Plain – text ✓", "<p><b>Rich</b> – text ✓</p>",
                                                 R"({\rtf1\ansi {\b Rich} text\par})"};
    ASSERT_TRUE(clipboard.write(content).has_value());
    // TARGETS asks the selection's owner which formats it offers. The shell's loop is running on
    // the other thread meanwhile, so the owner can answer xclip.
    const std::string targets = x.run("xclip -selection clipboard -o -t TARGETS");
    EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
    EXPECT_NE(targets.find("text/html"), std::string::npos) << targets;
    EXPECT_NE(targets.find("text/rtf"), std::string::npos) << targets;
    EXPECT_EQ(x.run("xclip -selection clipboard -o -t UTF8_STRING"), content.text);
    EXPECT_EQ(x.run("xclip -selection clipboard -o -t text/html"), *content.html);
    EXPECT_EQ(x.run("xclip -selection clipboard -o -t text/rtf"), *content.rtf);
    EXPECT_EQ(clipboard.read(qh::platform::ClipboardFormat::Html).value(), content.html);
    EXPECT_EQ(clipboard.read(qh::platform::ClipboardFormat::Rtf).value(), content.rtf);
    EXPECT_EQ(clipboard.read_text().value(), content.text);

    // Plain text alone drops the rich formats; text another program put there is read back.
    ASSERT_TRUE(clipboard.write_text("only text").has_value());
    // The read succeeds but holds nullopt: a missing format is not reported as an error.
    EXPECT_EQ(clipboard.read(qh::platform::ClipboardFormat::Html).value(), std::nullopt);
    // xclip serves its selection until the display closes at the test's end; the read waits until
    // xclip has taken the selection over.
    x.run("sh -c \"printf 'from xclip' | xclip -selection clipboard -i >/dev/null 2>&1 &\"");
    ASSERT_TRUE(qh::test::wait_until([&] { return x.run("xclip -selection clipboard -o") == "from xclip"; },
                                     std::chrono::seconds(30), std::chrono::milliseconds(50)));
    EXPECT_EQ(clipboard.read_text().value(), std::optional<std::string>("from xclip"));
  });
}

TEST(XTestKeyboard, TypingReachesTheFocusedXClient) {
  qh::test::Xvfb x;
  ASSERT_TRUE(x.running());
  qh::test::TempDir home("qh-type-");
  with_gtk_shell(x, home, [&](qh::platform::Shell& shell) {
    // An ordinary X client with a text field, focused.
    GtkWidget* entry = nullptr;
    std::promise<void> shown;
    // Widgets belong to the thread that runs the GTK loop, so the window is built there. The
    // promise makes this thread wait until entry has been assigned.
    shell.post_to_main([&] {
      GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_title(GTK_WINDOW(window), "typing target");
      entry = gtk_entry_new();
      gtk_container_add(GTK_CONTAINER(window), entry);
      gtk_widget_show_all(window);
      gtk_window_present(GTK_WINDOW(window));
      shown.set_value();
    });
    shown.get_future().wait();
    const std::string id = [&] {
      std::string found;
      // The window may not be visible to xdotool at once, so the search is repeated; if it times
      // out, found stays empty and the assertion below stops the test.
      qh::test::eventually([&] {
        found = x.run("xdotool search --onlyvisible --name '^typing target$' | head -1");
        return !found.empty();
      });
      return found;
    }();
    ASSERT_FALSE(id.empty());
    // Simulated keys go to whichever window has the focus, so --sync waits for the change before
    // typing begins.
    x.run("xdotool windowfocus --sync " + id);

    auto keyboard = qh::platform::linux_desktop::XTestKeyboard::open(x.display());
    ASSERT_TRUE(keyboard.has_value()) << keyboard.error();
    // The dash, ö and ✓ are absent from a plain US layout, so typing must also cope with
    // characters that have no key there.
    const std::string text = "Hello, World! 42 – wörld ✓";
    ASSERT_TRUE((*keyboard)->type_text(text).has_value());
    // Reads the field on the GTK thread and blocks until the value arrives. Calling it on that
    // thread would wait for a closure that could not run.
    auto entry_text = [&] {
      std::promise<std::string> p;
      auto f = p.get_future();
      shell.post_to_main([&] { p.set_value(gtk_entry_get_text(GTK_ENTRY(entry))); });
      return f.get();
    };
    EXPECT_TRUE(qh::test::eventually([&] { return entry_text() == text; }, 10s)) << entry_text();

    // Select all and paste what the clipboard holds, with the simulated keys.
    qh::platform::linux_desktop::GtkClipboard clipboard(shell);
    ASSERT_TRUE(clipboard.write_text("pasted").has_value());
    // Control goes down first and up last, so A arrives as Ctrl+A and no modifier stays held for
    // the paste that follows.
    static constexpr qh::platform::KeyEvent select_all[] = {{qh::platform::Key::Control, true},
                                                            {qh::platform::Key::A, true},
                                                            {qh::platform::Key::A, false},
                                                            {qh::platform::Key::Control, false}};
    ASSERT_TRUE((*keyboard)->send(select_all).has_value());
    ASSERT_TRUE((*keyboard)->paste().has_value());
    // The paste replaces the selected text, so the field must hold exactly "pasted"; without a
    // working select-all the earlier text would remain. Key events are handled asynchronously,
    // hence the polling.
    EXPECT_TRUE(qh::test::eventually([&] { return entry_text() == "pasted"; }, 10s)) << entry_text();
  });
}
