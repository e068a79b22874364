#pragma once
// Keyboard simulation through the XTest extension. Characters without a key on the current layout
// are typed through a spare key code mapped to them for the moment.
#include <memory>
#include <mutex>
#include <string>

#include "platform/keyboard.hpp"

namespace qh::platform::linux_desktop {

class XTestKeyboard final : public KeyboardSimulator {
 public:
  static Result<std::unique_ptr<XTestKeyboard>> open(std::string display = {});
  ~XTestKeyboard() override;
  Status send(std::span<const KeyEvent> events) override;
  Status type_text(std::string_view utf8) override;

  struct Impl;

 private:
  explicit XTestKeyboard(std::unique_ptr<Impl> impl);
  std::mutex mutex_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qh::platform::linux_desktop
