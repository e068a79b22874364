#pragma once
// Global shortcuts on X11: each shortcut is grabbed on the root window (also with Caps Lock and Num
// Lock on); presses reach the handler on the main thread, and a short-lived thread polls the key
// and reports the release from there.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/global_shortcut.hpp"

namespace qh::platform::linux_desktop {

class X11GlobalShortcutService final : public GlobalShortcutService {
 public:
  using PostToMain = std::function<void(std::function<void()>)>;

  // Opens its own connection to `display` (empty: $DISPLAY).
  static Result<std::unique_ptr<X11GlobalShortcutService>> open(PostToMain post_to_main, std::string display = {});
  ~X11GlobalShortcutService() override;

  bool is_registered(const Shortcut& shortcut) const override;
  Result<void> register_shortcut(const Shortcut& shortcut, Handler handler) override;
  Result<void> unregister(const Shortcut& shortcut) override;

  struct Impl;

 private:
  explicit X11GlobalShortcutService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The X keysym of a key named as in the UI Events "code" list ("KeyA", "F5", "Space"); 0 if unknown.
unsigned long keysym_for_code(std::string_view code);

}  // namespace qh::platform::linux_desktop
