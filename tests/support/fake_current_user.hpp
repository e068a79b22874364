#pragma once
// A signed-in user that a test sets and clears, in place of the user session.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "ports/current_user.hpp"

namespace qh::test {

class FakeCurrentUser final : public CurrentUserProvider {
 public:
  std::optional<std::string> get_current_user() const override {
    std::lock_guard lock(mutex_);
    ++reads;
    return user_;
  }
  void set(std::optional<std::string> user) {
    std::lock_guard lock(mutex_);
    user_ = std::move(user);
  }

  // How often a command asked for the user (a command's body has started once it asked).
  mutable std::atomic<int> reads{0};

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> user_;
};

}  // namespace qh::test
