/*
 * Keeps the clipboard, the keyboard record and the autostart flag in memory, each object guarding
 * its own state with its own mutex. A clipboard write replaces the whole content, and HTML is
 * wrapped into a document when it is read. Keyboard calls first check the injected failure, then
 * record the input, and last pass it to the sink.
 */
#include "platform/sim/sim_desktop_input.hpp"

namespace qh::platform::sim {

Status SimClipboard::write_text(std::string_view text) {
  return write(ClipboardContent{std::string(text), std::nullopt, std::nullopt});
}

Status SimClipboard::write(const ClipboardContent& content) {
  std::lock_guard lock(mutex_);
  if (write_error_) return Err(*write_error_);
  // Checked before the assignment below, so a refused formatted write leaves the earlier content
  // in place.
  if (fail_formatted_ && (content.html || content.rtf)) return Err("The clipboard refused the formatted text");
  content_ = content;
  return {};
}

Result<std::optional<std::string>> SimClipboard::read(ClipboardFormat format) {
  std::lock_guard lock(mutex_);
  if (read_error_) return Err(*read_error_);
  switch (format) {
    case ClipboardFormat::Text:
      // Text is present even when it is empty, while missing HTML or RTF gives a successful result
      // holding no value.
      return std::optional<std::string>(content_.text);
    case ClipboardFormat::Html:
      if (!content_.html) return std::optional<std::string>();
      // The stored content keeps the bare fragment, so writing back what save() returned does not
      // wrap it twice.
      return std::optional<std::string>(html_clipboard_document(*content_.html));
    case ClipboardFormat::Rtf:
      return content_.rtf;
  }
  return std::optional<std::string>();
}

std::string SimClipboard::html_payload(std::string_view fragment) const { return html_clipboard_document(fragment); }

Result<ClipboardContent> SimClipboard::save() {
  std::lock_guard lock(mutex_);
  if (read_error_) return Err(*read_error_);
  return content_;
}

void SimClipboard::fail_writes(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  write_error_ = std::move(error);
}

void SimClipboard::fail_reads(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  read_error_ = std::move(error);
}

void SimClipboard::fail_formatted_writes(bool fail) {
  std::lock_guard lock(mutex_);
  fail_formatted_ = fail;
}

ClipboardContent SimClipboard::content() const {
  std::lock_guard lock(mutex_);
  return content_;
}

Status SimKeyboard::send(std::span<const KeyEvent> events) {
  std::shared_ptr<SimKeySink> sink;
  {
    std::lock_guard lock(mutex_);
    if (error_) return Err(*error_);
    keys_.insert(keys_.end(), events.begin(), events.end());
    // The shared pointer keeps the sink alive after the mutex is released. With no sink, or an
    // expired one, the keys are still recorded and the call succeeds.
    sink = sink_.lock();
  }
  // Runs without the mutex, so a sink that calls back into this keyboard does not deadlock.
  if (sink) sink->on_keys(events);
  return {};
}

Status SimKeyboard::type_text(std::string_view utf8) {
  std::shared_ptr<SimKeySink> sink;
  {
    std::lock_guard lock(mutex_);
    if (error_) return Err(*error_);
    if (typing_budget_) {
      // Tested before the decrement, because an unsigned zero would wrap to a huge budget. A spent
      // budget stays at zero, so typing keeps failing until a new one is set.
      if (*typing_budget_ == 0) return Err(typing_error_);
      --*typing_budget_;
    }
    typed_ += utf8;
    sink = sink_.lock();
  }
  if (sink) sink->on_text(utf8);
  return {};
}

void SimKeyboard::set_sink(std::weak_ptr<SimKeySink> sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

void SimKeyboard::fail_all(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

void SimKeyboard::fail_typing_after(std::size_t characters, std::string error) {
  std::lock_guard lock(mutex_);
  typing_budget_ = characters;
  typing_error_ = std::move(error);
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
