/*
 * Keeps one slot behind a reader-writer lock. A save overwrites it whoever owned it, and a read
 * returns its own copy only when the asking user matches the stored one. An exception during a
 * save sets a flag, after which saves and clears do nothing and reads return nothing.
 */
#include "managers/last_scribe_cache.hpp"

#include <exception>
#include <mutex>

namespace qh {
namespace {

// Marks the cache broken when the scope is left by an exception while the write lock is held.
class BreakOnUnwind {
 public:
  // The count taken here lets the destructor react only to an exception that began inside this
  // scope, not to one already unwinding around it.
  explicit BreakOnUnwind(std::atomic<bool>& broken) : broken_(broken), uncaught_(std::uncaught_exceptions()) {}
  ~BreakOnUnwind() {
    if (std::uncaught_exceptions() > uncaught_) broken_.store(true);
  }

 private:
  std::atomic<bool>& broken_;
  int uncaught_;
};

}  // namespace

void LastScribeCache::set(std::string_view user_id, std::string_view content,
                          std::optional<std::string> template_name) {
  const auto now = std::chrono::system_clock::now();
  std::unique_lock lock(lock_);
  if (broken_.load()) return;
  BreakOnUnwind guard(broken_);
  slot_ = CachedScribe{std::string(user_id), std::string(content), std::move(template_name), now};
}

std::optional<CachedScribe> LastScribeCache::get_for_user(std::string_view user_id) const {
  std::optional<CachedScribe> copy;
  {
    std::shared_lock lock(lock_);
    if (broken_.load() || !slot_) return std::nullopt;
    copy = slot_;
  }
  if (copy->user_id != user_id) return std::nullopt;
  return copy;
}

void LastScribeCache::clear() {
  std::unique_lock lock(lock_);
  if (broken_.load()) return;
  slot_.reset();
}

}  // namespace qh
