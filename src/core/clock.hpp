#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qh {

// Time as the system sees it. Injected wherever a time-out, a sleep or a time stamp matters, so
// tests can drive time by hand.
class Clock {
 public:
  using steady_time = std::chrono::steady_clock::time_point;
  using system_time = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual steady_time steady_now() const = 0;
  virtual system_time system_now() const = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
  // Unix time in seconds.
  std::int64_t unix_seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(system_now().time_since_epoch()).count();
  }
};

class SystemClock final : public Clock {
 public:
  steady_time steady_now() const override { return std::chrono::steady_clock::now(); }
  system_time system_now() const override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) override;
  static SystemClock& instance();
};

// Time moves only when the test calls advance(); sleepers wake when their deadline has passed.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(system_time start = system_time(std::chrono::seconds(1'700'000'000)));
  steady_time steady_now() const override;
  system_time system_now() const override;
  void sleep_for(std::chrono::nanoseconds duration) override;
  void advance(std::chrono::nanoseconds duration);
  void set_system_time(system_time t);
  // Number of threads currently blocked in sleep_for.
  int sleepers() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::chrono::nanoseconds elapsed_{0};
  system_time system_start_;
  int sleepers_ = 0;
};

}  // namespace qh
