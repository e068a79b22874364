#pragma once

// The Windows clipboard: CF_UNICODETEXT for plain text, "HTML Format" (the document of
// `html_clipboard_document`, UTF-8) and "Rich Text Format". The clipboard is owned by a hidden
// message-only window of this object while it writes.

#include "platform/clipboard.hpp"

namespace qh::platform::windows {

class Win32Clipboard final : public Clipboard {
 public:
  Win32Clipboard();
  ~Win32Clipboard() override;
  Win32Clipboard(const Win32Clipboard&) = delete;
  Win32Clipboard& operator=(const Win32Clipboard&) = delete;

  Status write_text(std::string_view text) override;
  Status write(const ClipboardContent& content) override;
  Result<std::optional<std::string>> read(ClipboardFormat format) override;
  std::string html_payload(std::string_view fragment) const override;

 private:
  void* window_ = nullptr;  // HWND
};

}  // namespace qh::platform::windows
