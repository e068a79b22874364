#pragma once
// In-process global shortcuts for tests and the headless mode: the test "presses" a registered
// shortcut; the press reaches its handler on the main thread (through `post_to_main`), the release
// from a short-lived thread of the service, as a desktop backend delivers them.

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/global_shortcut.hpp"

namespace qh::platform::sim {

class SimGlobalShortcutService final : public GlobalShortcutService {
 public:
  // Runs a closure on the main thread. It must not own the application handle: the service lives
  // in the application's registry, so owning the handle would keep the application alive.
  using PostToMain = std::function<void(std::function<void()>)>;

  explicit SimGlobalShortcutService(PostToMain post_to_main);
  ~SimGlobalShortcutService() override;

  bool is_registered(const Shortcut& shortcut) const override;
  Result<void> register_shortcut(const Shortcut& shortcut, Handler handler) override;
  Result<void> unregister(const Shortcut& shortcut) override;

  // Combinations the simulated system refuses to register (as another program holding them).
  void refuse(const Shortcut& shortcut);

  // Delivers a press of `shortcut` on the main thread; false when nothing is registered for it.
  bool press(const Shortcut& shortcut);
  // Delivers the release from a short-lived thread; false when nothing is registered for it.
  bool release(const Shortcut& shortcut);
  // Waits until every release thread started so far has ended.
  void join_release_threads();

  std::vector<Shortcut> registered() const;
  // Drops every registration (and the handlers, which hold the application handle).
  void unregister_all();

 private:
  PostToMain post_to_main_;
  mutable std::mutex mutex_;
  std::map<Shortcut, Handler> handlers_;
  std::set<Shortcut> refused_;
  std::vector<std::jthread> release_threads_;
};

}  // namespace qh::platform::sim
