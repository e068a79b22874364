#pragma once
// The simulated mouse hook: tests (and the headless mode) script button presses and releases.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "platform/input_hook.hpp"

namespace qh::platform::sim {

class SimMouseHook final : public GlobalMouseHook {
 public:
  Status listen(const Callback& callback, std::stop_token stop) override;

  // A button event as the desktop would deliver it to a listening hook (kept until one listens).
  void click(MouseButtonAction action, MouseButton button);
  // Presses and releases a button.
  void press_and_release(MouseButton button);
  // The next `listen` fails with `reason`.
  void fail_install(std::string reason);
  // Waits until a listener is installed.
  bool wait_listening(std::chrono::milliseconds timeout) const;
  // Waits until every scripted event has been delivered (and its callback has returned).
  bool wait_delivered(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::deque<MouseButtonEvent> pending_;
  std::optional<std::string> failure_;
  bool listening_ = false;
  bool delivering_ = false;
};

}  // namespace qh::platform::sim
