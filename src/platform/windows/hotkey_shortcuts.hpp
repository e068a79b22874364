#pragma once

// Global shortcuts on Windows: RegisterHotKey on a thread of this service that runs a message
// loop. Presses reach the handler on the main thread (through `post_to_main`); a short-lived
// thread polls the key and reports the release from there.

#include <functional>
#include <memory>

#include "platform/global_shortcut.hpp"

namespace qh::platform::windows {

class HotKeyShortcutService final : public GlobalShortcutService {
 public:
  using PostToMain = std::function<void(std::function<void()>)>;
  static Result<std::unique_ptr<HotKeyShortcutService>> start(PostToMain post_to_main);
  ~HotKeyShortcutService() override;

  bool is_registered(const Shortcut& shortcut) const override;
  Result<void> register_shortcut(const Shortcut& shortcut, Handler handler) override;
  Result<void> unregister(const Shortcut& shortcut) override;

  struct Impl;

 private:
  explicit HotKeyShortcutService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qh::platform::windows
