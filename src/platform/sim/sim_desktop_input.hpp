#pragma once
// In-process clipboard, keyboard and start-at-login for tests and the headless mode.
#include <mutex>
#include <string>
#include <vector>

#include "platform/autostart.hpp"
#include "platform/clipboard.hpp"
#include "platform/keyboard.hpp"

namespace qh::platform::sim {

class SimClipboard final : public Clipboard {
 public:
  Status write_text(std::string_view text) override;
  Status write(const ClipboardContent& content) override;
  Result<std::optional<std::string>> read(ClipboardFormat format) override;
  ClipboardContent content() const;

 private:
  mutable std::mutex mutex_;
  ClipboardContent content_;
};

class SimKeyboard final : public KeyboardSimulator {
 public:
  Status send(std::span<const KeyEvent> events) override;
  Status type_text(std::string_view utf8) override;
  std::vector<KeyEvent> keys() const;
  std::string typed() const;

 private:
  mutable std::mutex mutex_;
  std::vector<KeyEvent> keys_;
  std::string typed_;
};

class SimAutostart final : public Autostart {
 public:
  Result<bool> is_enabled() const override;
  Status enable() override;
  Status disable() override;

 private:
  mutable std::mutex mutex_;
  bool enabled_ = false;
};

}  // namespace qh::platform::sim
