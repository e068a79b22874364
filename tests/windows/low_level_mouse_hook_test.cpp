#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/windows/low_level_mouse_hook.hpp"

namespace qh::platform::windows {
namespace {

// How long the test waits for the hook to report or to end before it counts that as a failure
// (instead of hanging the run).
constexpr auto kPatience = std::chrono::seconds(30);

// What the listening thread shares with the test. Both own it, so that a failed test can leave a
// listener that never ends behind without it using what is gone.
struct Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<MouseButtonEvent> events;
  std::optional<Status> result;
  std::stop_source stop;
};

// LowLevelMouseHook::listen on a thread of its own. `on_event` runs in the callback after the
// event is recorded; `stopped` requests the stop before the thread starts.
class Listener {
 public:
  explicit Listener(std::function<void(Shared&)> on_event = {}, bool stopped = false)
      : shared_(std::make_shared<Shared>()) {
    if (stopped) shared_->stop.request_stop();
    thread_ = std::thread([shared = shared_, on_event = std::move(on_event)] {
      LowLevelMouseHook hook;
      auto status = hook.listen(
          [&](const MouseButtonEvent& event) {
            {
              std::lock_guard lock(shared->mutex);
              shared->events.push_back(event);
            }
            shared->changed.notify_all();
            if (on_event) on_event(*shared);
          },
          shared->stop.get_token());
      {
        std::lock_guard lock(shared->mutex);
        shared->result = std::move(status);
      }
      shared->changed.notify_all();
    });
  }
  ~Listener() {
    shared_->stop.request_stop();
    if (!gave_up_ && ended()) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  Shared& shared() { return *shared_; }

  // Waits until `done` holds (under the lock), at most kPatience; answers whether it did.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds at_most = kPatience) {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, at_most, done);
  }
  // Whether listen() has answered (waits for that at most kPatience, once).
  bool ended() {
    gave_up_ = gave_up_ || !wait_until([&] { return shared_->result.has_value(); });
    return !gave_up_;
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  bool gave_up_ = false;
};

void send_click(DWORD down, DWORD up) {
  INPUT inputs[2] = {};
  inputs[0].type = inputs[1].type = INPUT_MOUSE;
  inputs[0].mi.dwFlags = down;
  inputs[1].mi.dwFlags = up;
  ASSERT_EQ(::SendInput(2, inputs, sizeof(INPUT)), 2u) << ::GetLastError();
}

// Left clicks are sent until the hook reports one (it is installed a moment after the listener
// starts; the interface has no signal for that). False when none was reported within kPatience
// or the listener ended without one.
bool first_click_reported(Listener& listener) {
  Shared& shared = listener.shared();
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < give_up) {
    send_click(MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP);
    if (listener.wait_until([&] { return !shared.events.empty() || shared.result; }, std::chrono::milliseconds(50))) {
      std::lock_guard lock(shared.mutex);
      return !shared.events.empty();
    }
  }
  return false;
}

// The right button's actions reported so far (under the lock).
std::vector<MouseButtonAction> right_actions(const Shared& shared) {
  std::vector<MouseButtonAction> out;
  for (const auto& e : shared.events) {
    if (e.button == MouseButton::Right) out.push_back(e.action);
  }
  return out;
}

// Sends one right click and waits for its release, which comes after whatever the left clicks
// before it still bring: then no input is left on its way to the hook.
bool right_click_reported(Listener& listener) {
  send_click(MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP);
  return listener.wait_until([&] {
    const auto actions = right_actions(listener.shared());
    return !actions.empty() && actions.back() == MouseButtonAction::Release;
  });
}

TEST(WindowsMouseHook, ButtonPressesAndReleasesReachTheListenerAndStopEndsIt) {
  Listener listener;
  Shared& shared = listener.shared();
  ASSERT_TRUE(first_click_reported(listener)) << "the hook reported no click";
  ASSERT_TRUE(right_click_reported(listener)) << "the right click was not reported";
  {
    std::lock_guard lock(shared.mutex);
    EXPECT_EQ(right_actions(shared),
              (std::vector<MouseButtonAction>{MouseButtonAction::Press, MouseButtonAction::Release}));
    for (const auto& e : shared.events) {
      EXPECT_TRUE(e.button == MouseButton::Left || e.button == MouseButton::Right);
    }
  }

  shared.stop.request_stop();
  ASSERT_TRUE(listener.ended()) << "stop did not end the listener";
  EXPECT_TRUE(*shared.result);
}

// A listener still busy with a click (here: until the test has made its next one) hears the clicks
// made meanwhile. The system waits for a low-level hook before it passes mouse input on and drops
// what waited past the hook's timeout, so a listener that waits for a thread which is itself
// waiting on the mouse would otherwise lose clicks.
TEST(WindowsMouseHook, ClicksMadeWhileTheListenerIsBusyAreReported) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  auto first = std::make_shared<std::once_flag>();
  Listener listener([gate, first](Shared&) {
    std::call_once(*first, [&] {
      std::unique_lock lock(gate->mutex);
      gate->opened.wait_for(lock, kPatience, [&] { return gate->open; });
    });
  });
  ASSERT_TRUE(first_click_reported(listener)) << "the hook reported no click";
  send_click(MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP);
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->opened.notify_all();
  EXPECT_TRUE(listener.wait_until([&] {
    return right_actions(listener.shared()) == std::vector{MouseButtonAction::Press, MouseButtonAction::Release};
  })) << "the click made while the listener was busy was not reported";
}

// However the stop comes, listen() answers success soon after it.
TEST(WindowsMouseHook, StopEndsTheListener) {
  struct Case {
    const char* when;
    std::function<void(Shared&)> on_event;  // the listener's own reaction to a click
    bool stop_first;                        // requested before listen() is called
  };
  const Case cases[] = {
      {"requested before listening", {}, true},
      {"requested by another thread, with no input on its way", {}, false},
      {"requested by the listener's callback", [](Shared& shared) { shared.stop.request_stop(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    Listener listener(c.on_event, c.stop_first);
    if (!c.stop_first) {
      ASSERT_TRUE(first_click_reported(listener)) << "the hook reported no click";
      if (!c.on_event) {
        ASSERT_TRUE(right_click_reported(listener)) << "the right click was not reported";
        listener.shared().stop.request_stop();
      }
    }
    ASSERT_TRUE(listener.ended()) << "stop did not end the listener";
    EXPECT_TRUE(*listener.shared().result);
  }
}

}  // namespace
}  // namespace qh::platform::windows
