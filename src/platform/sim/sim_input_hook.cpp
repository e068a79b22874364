#include "platform/sim/sim_input_hook.hpp"

namespace qh::platform::sim {

Status SimMouseHook::listen(const Callback& callback, std::stop_token stop) {
  // The wake-up is made before the lock is taken, so that it is removed after the lock is given
  // back: removing it waits for a wake-up running on the stopping thread, which needs the lock.
  std::stop_callback wake(stop, [this] {
    std::lock_guard l(mutex_);
    cv_.notify_all();
  });
  std::unique_lock lock(mutex_);
  if (failure_) {
    std::string reason = std::move(*failure_);
    failure_.reset();
    return Err(std::move(reason));
  }
  listening_ = true;
  cv_.notify_all();
  while (!stop.stop_requested()) {
    cv_.wait(lock, [&] { return stop.stop_requested() || !pending_.empty(); });
    while (!pending_.empty() && !stop.stop_requested()) {
      auto event = pending_.front();
      pending_.pop_front();
      delivering_ = true;
      lock.unlock();
      callback(event);
      lock.lock();
      delivering_ = false;
      cv_.notify_all();
    }
  }
  listening_ = false;
  cv_.notify_all();
  return {};
}

void SimMouseHook::click(MouseButtonAction action, MouseButton button) {
  std::lock_guard lock(mutex_);
  pending_.push_back({action, button});
  cv_.notify_all();
}

void SimMouseHook::press_and_release(MouseButton button) {
  std::lock_guard lock(mutex_);
  pending_.push_back({MouseButtonAction::Press, button});
  pending_.push_back({MouseButtonAction::Release, button});
  cv_.notify_all();
}

void SimMouseHook::fail_install(std::string reason) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(reason);
}

bool SimMouseHook::wait_listening(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return listening_; });
}

bool SimMouseHook::wait_delivered(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return pending_.empty() && !delivering_; });
}

}  // namespace qh::platform::sim
