/*
 * Keeps one handler per shortcut in a map under a mutex and runs handlers from copies. A press
 * goes through the main-thread poster and a release gets its own thread, so a delivery already
 * under way still completes after the shortcut is unregistered.
 */
#include "platform/sim/sim_global_shortcut.hpp"

#include <fmt/format.h>

namespace qh::platform::sim {

SimGlobalShortcutService::SimGlobalShortcutService(PostToMain post_to_main) : post_to_main_(std::move(post_to_main)) {}

SimGlobalShortcutService::~SimGlobalShortcutService() { join_release_threads(); }

bool SimGlobalShortcutService::is_registered(const Shortcut& shortcut) const {
  std::lock_guard lock(mutex_);
  return handlers_.contains(shortcut);
}

Result<void> SimGlobalShortcutService::register_shortcut(const Shortcut& shortcut, Handler handler) {
  std::lock_guard lock(mutex_);
  if (refused_.contains(shortcut)) {
    return std::unexpected(fmt::format("the system refused the shortcut {}", shortcut.to_string()));
  }
  if (handlers_.contains(shortcut)) {
    return std::unexpected(fmt::format("{} is already registered", shortcut.to_string()));
  }
  handlers_.emplace(shortcut, std::move(handler));
  return {};
}

Result<void> SimGlobalShortcutService::unregister(const Shortcut& shortcut) {
  std::lock_guard lock(mutex_);
  if (handlers_.erase(shortcut) == 0) {
    return std::unexpected(fmt::format("{} is not registered", shortcut.to_string()));
  }
  return {};
}

// Affects later registrations only; a shortcut that already has a handler keeps it and can still
// be pressed.
void SimGlobalShortcutService::refuse(const Shortcut& shortcut) {
  std::lock_guard lock(mutex_);
  refused_.insert(shortcut);
}

bool SimGlobalShortcutService::press(const Shortcut& shortcut) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(shortcut);
    if (it == handlers_.end()) return false;
    handler = it->second;
  }
  // Posted without the mutex, since a poster that runs the closure at once would deadlock when the
  // handler calls this service.
  post_to_main_([handler, shortcut] { handler(shortcut, ShortcutState::Pressed); });
  return true;
}

bool SimGlobalShortcutService::release(const Shortcut& shortcut) {
  std::lock_guard lock(mutex_);
  auto it = handlers_.find(shortcut);
  if (it == handlers_.end()) return false;
  Handler handler = it->second;
  release_threads_.emplace_back([handler, shortcut] { handler(shortcut, ShortcutState::Released); });
  return true;
}

void SimGlobalShortcutService::join_release_threads() {
  // The threads are moved out so that the join happens without the mutex; a release handler
  // waiting for that mutex could otherwise never finish. Threads started after the swap are left
  // for the next call.
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(release_threads_);
  }
  threads.clear();  // joins
}

std::vector<Shortcut> SimGlobalShortcutService::registered() const {
  std::lock_guard lock(mutex_);
  std::vector<Shortcut> out;
  for (const auto& [shortcut, handler] : handlers_) out.push_back(shortcut);
  return out;
}

void SimGlobalShortcutService::unregister_all() {
  // Declared outside the locked block, so the handlers are destroyed after the mutex is released
  // and their destructors may use this service.
  std::map<Shortcut, Handler> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(handlers_);
  }
}

}  // namespace qh::platform::sim
