#pragma once
// Sliding-window limits on how often one key (a user) may perform one kind of operation.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/result.hpp"

namespace qh::rate_limiter {

class RateLimiter {
 public:
  // `operation` is the plural name used in the texts, for example "copy operations".
  RateLimiter(std::string operation, std::uint32_t max_attempts, std::uint64_t window_secs,
              std::shared_ptr<Clock> clock);

  // Records one attempt for the key and succeeds, or refuses (recording nothing) with
  // "Rate limit exceeded: Maximum {} {} per {}. Please try again later.".
  Result<void> check(const std::string& key);

  const std::string& operation() const { return operation_; }
  std::size_t key_count() const;

 private:
  std::string operation_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::deque<Clock::steady_time>> attempts_;
  std::uint32_t max_attempts_;
  std::uint64_t window_secs_;
  std::shared_ptr<Clock> clock_;
};

// "59 second(s)", "1 minute(s)", "1 hour(s)".
std::string window_text(std::uint64_t window_secs);

// The process-wide instances, created on first use.
RateLimiter& COPY_LIMITER();
RateLimiter& INSERTION_LIMITER();
RateLimiter& MODEL_DOWNLOAD_LIMITER();

}  // namespace qh::rate_limiter
