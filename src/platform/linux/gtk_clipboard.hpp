#pragma once
// The clipboard through GTK: one ownership offers UTF-8 text, "text/html" and "text/rtf" (also
// "application/rtf") together. Calls from other threads run on the shell's main thread.
#include <memory>

#include "platform/clipboard.hpp"
#include "platform/shell.hpp"

namespace qh::platform::linux_desktop {

class GtkClipboard final : public Clipboard {
 public:
  explicit GtkClipboard(Shell& shell) : shell_(shell) {}
  Status write_text(std::string_view text) override;
  Status write(const ClipboardContent& content) override;
  Result<std::optional<std::string>> read(ClipboardFormat format) override;

 private:
  Shell& shell_;
};

}  // namespace qh::platform::linux_desktop
