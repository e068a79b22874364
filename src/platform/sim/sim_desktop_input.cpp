#include "platform/sim/sim_desktop_input.hpp"

namespace qh::platform::sim {

Status SimClipboard::write_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  content_ = ClipboardContent{std::string(text), std::nullopt, std::nullopt};
  return {};
}

Status SimClipboard::write(const ClipboardContent& content) {
  std::lock_guard lock(mutex_);
  content_ = content;
  return {};
}

Result<std::optional<std::string>> SimClipboard::read(ClipboardFormat format) {
  std::lock_guard lock(mutex_);
  switch (format) {
    case ClipboardFormat::Text:
      return std::optional<std::string>(content_.text);
    case ClipboardFormat::Html:
      return content_.html;
    case ClipboardFormat::Rtf:
      return content_.rtf;
  }
  return std::optional<std::string>();
}

ClipboardContent SimClipboard::content() const {
  std::lock_guard lock(mutex_);
  return content_;
}

Status SimKeyboard::send(std::span<const KeyEvent> events) {
  std::lock_guard lock(mutex_);
  keys_.insert(keys_.end(), events.begin(), events.end());
  return {};
}

Status SimKeyboard::type_text(std::string_view utf8) {
  std::lock_guard lock(mutex_);
  typed_ += utf8;
  return {};
}

std::vector<KeyEvent> SimKeyboard::keys() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

std::string SimKeyboard::typed() const {
  std::lock_guard lock(mutex_);
  return typed_;
}

Result<bool> SimAutostart::is_enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

Status SimAutostart::enable() {
  std::lock_guard lock(mutex_);
  enabled_ = true;
  return {};
}

Status SimAutostart::disable() {
  std::lock_guard lock(mutex_);
  enabled_ = false;
  return {};
}

}  // namespace qh::platform::sim
