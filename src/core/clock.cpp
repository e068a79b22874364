/*
 * Supplies the real clock's sleep and shared instance, and a hand-driven clock whose two readings
 * both derive from one mutex-guarded elapsed time.
 */
#include "core/clock.hpp"

#include <thread>

namespace qh {

void SystemClock::sleep_for(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }

SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

FakeClock::FakeClock(system_time start) : system_start_(start) {}

Clock::steady_time FakeClock::steady_now() const {
  std::lock_guard lock(mutex_);
  // A fresh clock reads one hour past the steady epoch, so subtracting up to an hour stays
  // non-negative.
  return steady_time(std::chrono::duration_cast<steady_time::duration>(elapsed_) + std::chrono::hours(1));
}

Clock::system_time FakeClock::system_now() const {
  std::lock_guard lock(mutex_);
  return system_start_ + std::chrono::duration_cast<system_time::duration>(elapsed_);
}

void FakeClock::sleep_for(std::chrono::nanoseconds duration) {
  std::unique_lock lock(mutex_);
  // The deadline is fixed on entry; a zero or negative duration returns at once.
  auto deadline = elapsed_ + duration;
  ++sleepers_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return elapsed_ >= deadline; });
  --sleepers_;
}

void FakeClock::advance(std::chrono::nanoseconds duration) {
  {
    std::lock_guard lock(mutex_);
    elapsed_ += duration;
  }
  cv_.notify_all();
}

void FakeClock::set_system_time(system_time t) {
  std::lock_guard lock(mutex_);
  // Moves the start back by the elapsed time so system_now() gives t now, while steady_now() and
  // sleepers stay unaffected.
  system_start_ = t - std::chrono::duration_cast<system_time::duration>(elapsed_);
}

int FakeClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

}  // namespace qh
