#pragma once
// A mutex that serves waiting callers in the order in which they asked for it (a ticket lock).
// Meets the standard Lockable requirements, so std::lock_guard and std::unique_lock work with it.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qh {

class FairMutex {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
  }

  void unlock() {
    {
      std::lock_guard guard(mutex_);
      ++serving_;
    }
    turn_.notify_all();
  }

  // Callers holding or waiting for the mutex (for tests and diagnostics).
  std::uint64_t queued() const {
    std::lock_guard guard(mutex_);
    return next_ticket_ - serving_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

}  // namespace qh
