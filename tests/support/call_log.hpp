#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qh::test {

// What test doubles were asked to do, in order; safe to add to from any thread.
class CallLog {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Everything so far.
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // Everything so far, leaving the log empty.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(entries_, {});
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

}  // namespace qh::test
