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

// Refuses a shortcut whose key Windows cannot register as a hot key (the parser also accepts
// ScrollLock, NumLock, NumpadEqual and the volume and media keys):
// "Unsupported key for a global shortcut: <key>".
Status check_hot_key(const Shortcut& shortcut);

// Another shortcut service (the one that only records shortcuts when hot keys are unavailable)
// held to the keys Windows can register, so that a binding is refused alike whichever holds it.
class HotKeysOnly final : public GlobalShortcutService {
 public:
  explicit HotKeysOnly(std::shared_ptr<GlobalShortcutService> inner) : inner_(std::move(inner)) {}
  bool is_registered(const Shortcut& shortcut) const override { return inner_->is_registered(shortcut); }
  Result<void> register_shortcut(const Shortcut& shortcut, Handler handler) override;
  Result<void> unregister(const Shortcut& shortcut) override { return inner_->unregister(shortcut); }

 private:
  std::shared_ptr<GlobalShortcutService> inner_;
};

}  // namespace qh::platform::windows
