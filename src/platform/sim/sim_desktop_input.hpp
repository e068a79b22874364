#pragma once
// In-process clipboard, keyboard and start-at-login for tests and the headless mode.
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/autostart.hpp"
#include "platform/clipboard.hpp"
#include "platform/keyboard.hpp"

namespace qh::platform::sim {

// The clipboard of a Windows-like desktop: HTML is held and read back as the "HTML Format"
// document built from the fragment that was written.
class SimClipboard final : public Clipboard {
 public:
  Status write_text(std::string_view text) override;
  Status write(const ClipboardContent& content) override;
  Result<std::optional<std::string>> read(ClipboardFormat format) override;
  std::string html_payload(std::string_view fragment) const override;
  Result<ClipboardContent> save() override;
  ClipboardContent content() const;

  // Failure injection: every write, or every read, fails with the text until set back to nothing.
  void fail_writes(std::optional<std::string> error);
  void fail_reads(std::optional<std::string> error);
  // Every write of formatted content (HTML or RTF) fails; plain text still works.
  void fail_formatted_writes(bool fail);

 private:
  mutable std::mutex mutex_;
  ClipboardContent content_;
  std::optional<std::string> write_error_;
  std::optional<std::string> read_error_;
  bool fail_formatted_ = false;
};

// Receives what the simulated keyboard sends (the simulated desktop acts on it).
class SimKeySink {
 public:
  virtual ~SimKeySink() = default;
  virtual void on_keys(std::span<const KeyEvent> events) = 0;
  virtual void on_text(std::string_view utf8) = 0;
};

class SimKeyboard final : public KeyboardSimulator {
 public:
  Status send(std::span<const KeyEvent> events) override;
  Status type_text(std::string_view utf8) override;
  std::vector<KeyEvent> keys() const;
  std::string typed() const;

  void set_sink(std::weak_ptr<SimKeySink> sink);
  // Failure injection: every call fails with the text until set back to nothing.
  void fail_all(std::optional<std::string> error);
  // Typing fails once this many more characters have been typed.
  void fail_typing_after(std::size_t characters, std::string error);

 private:
  mutable std::mutex mutex_;
  std::vector<KeyEvent> keys_;
  std::string typed_;
  std::weak_ptr<SimKeySink> sink_;
  std::optional<std::string> error_;
  std::optional<std::size_t> typing_budget_;
  std::string typing_error_;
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
