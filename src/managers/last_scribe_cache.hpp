#pragma once

// The most recent note or dictation text of the signed-in user, kept in memory only, so that
// "copy last note" works without the notes database. One entry at most; a new one replaces it.

#include <atomic>
#include <chrono>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/shared_mutex.hpp"

namespace qh {

struct CachedScribe {
  std::string user_id;
  std::string content;
  std::optional<std::string> template_name;
  std::chrono::system_clock::time_point cached_at;  // UTC, nanosecond resolution
};

class LastScribeCache {
 public:
  void set(std::string_view user_id, std::string_view content, std::optional<std::string> template_name);
  std::optional<CachedScribe> get_for_user(std::string_view user_id) const;
  void clear();

 private:
  // A writer that fails while holding the lock leaves the slot in doubt: the lock is then marked
  // broken for good, and the cache neither changes nor answers any more.
  mutable SharedMutex lock_;
  std::atomic<bool> broken_{false};
  std::optional<CachedScribe> slot_;
};

}  // namespace qh
