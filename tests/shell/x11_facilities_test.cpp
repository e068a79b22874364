// X11 desktop facilities under a private Xvfb, driven by xdotool and xclip as a user would.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/linux/x11_global_shortcut.hpp"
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
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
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
      if (stop_ && queue_.empty()) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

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
  MainLoop main;
  auto service = X11GlobalShortcutService::open([&](std::function<void()> fn) { main.post(std::move(fn)); },
                                                x.display());
  ASSERT_TRUE(service.has_value()) << service.error();
  auto shortcut = qh::platform::parse_shortcut("ctrl+shift+k");
  ASSERT_TRUE(shortcut.has_value());
  Seen seen;
  ASSERT_TRUE((*service)->register_shortcut(*shortcut, [&](const qh::platform::Shortcut& s, qh::platform::ShortcutState st) {
    EXPECT_EQ(s, *shortcut);
    std::lock_guard lock(seen.mutex);
    seen.events.emplace_back(st, std::this_thread::get_id());
  }).has_value());
  EXPECT_TRUE((*service)->is_registered(*shortcut));
  EXPECT_FALSE((*service)->register_shortcut(*shortcut, [](auto&, auto) {}).has_value());

  x.run("xdotool key ctrl+shift+k");
  x.run("xdotool key ctrl+k");  // other modifiers: not this shortcut
  ASSERT_TRUE(qh::test::eventually([&] { return seen.size() >= 2; }, 10s));
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(seen.mutex);
    ASSERT_EQ(seen.events.size(), 2u);
    EXPECT_EQ(seen.events[0].first, qh::platform::ShortcutState::Pressed);
    EXPECT_EQ(seen.events[0].second, main.id());
    EXPECT_EQ(seen.events[1].first, qh::platform::ShortcutState::Released);
    EXPECT_NE(seen.events[1].second, main.id());
  }

  ASSERT_TRUE((*service)->unregister(*shortcut).has_value());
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
  EXPECT_FALSE((*second)->is_registered(shortcut));
}
