/*
 * Keeps the times of each key's accepted attempts and refuses a new one while the full number
 * still lies inside the window. One mutex guards the map for both checking and counting. The
 * shared limiters are separate objects, so an attempt at one uses up nothing in another.
 */
#include "rate_limiter.hpp"

#include <chrono>

#include "core/log.hpp"

namespace qh::rate_limiter {
namespace {
constexpr const char* kLogTarget = "rate_limiter";
}

RateLimiter::RateLimiter(std::string operation, std::uint32_t max_attempts, std::uint64_t window_secs,
                         std::shared_ptr<Clock> clock)
    : operation_(std::move(operation)),
      max_attempts_(max_attempts),
      window_secs_(window_secs),
      clock_(std::move(clock)) {}

std::size_t RateLimiter::key_count() const {
  std::lock_guard lock(mutex_);
  return attempts_.size();
}

Result<void> RateLimiter::check(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto now = clock_->steady_now();
  const auto window = std::chrono::seconds(window_secs_);
  auto younger_than = [&](Clock::steady_time at, std::chrono::steady_clock::duration limit) {
    return now - at < limit;
  };

  // Keys that stop coming would otherwise stay in the map, so above 100 keys a sweep drops times
  // at least two windows old and erases the keys left empty.
  if (attempts_.size() > 100) {
    for (auto it = attempts_.begin(); it != attempts_.end();) {
      auto& list = it->second;
      while (!list.empty() && !younger_than(list.front(), 2 * window)) list.pop_front();
      it = list.empty() ? attempts_.erase(it) : std::next(it);
    }
  }

  // Times are appended in order, so the oldest is in front and dropping can stop at the first
  // young one. With a 10 s window, an attempt made at 0 s no longer counts at 10 s.
  auto& list = attempts_[key];
  while (!list.empty() && !younger_than(list.front(), window)) list.pop_front();

  if (list.size() >= max_attempts_) {
    std::string window_str = window_text(window_secs_);
    QH_WARN(kLogTarget, "SECURITY: Rate limit exceeded - operation={}, key={}, attempts={}, limit={}/{}", operation_,
            key, list.size(), max_attempts_, window_str);
    return std::unexpected(fmt::format("Rate limit exceeded: Maximum {} {} per {}. Please try again later.",
                                       max_attempts_, operation_, window_str));
  }
  list.push_back(now);
  return {};
}

// Division rounds down: 3599 gives "59 minute(s)" and 5400 gives "1 hour(s)".
std::string window_text(std::uint64_t window_secs) {
  if (window_secs > 3599) return fmt::format("{} hour(s)", window_secs / 3600);
  if (window_secs > 59) return fmt::format("{} minute(s)", window_secs / 60);
  return fmt::format("{} second(s)", window_secs);
}

RateLimiter& COPY_LIMITER() {
  static RateLimiter limiter("copy operations", 10, 10, std::make_shared<SystemClock>());
  return limiter;
}

RateLimiter& INSERTION_LIMITER() {
  static RateLimiter limiter("insertion operations", 50, 10, std::make_shared<SystemClock>());
  return limiter;
}

RateLimiter& MODEL_DOWNLOAD_LIMITER() {
  static RateLimiter limiter("model downloads", 3, 3600, std::make_shared<SystemClock>());
  return limiter;
}

}  // namespace qh::rate_limiter
