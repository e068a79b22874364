#pragma once
// The clipboard: plain text, and a writer that places several formats at once (plain text, HTML and
// RTF) so that the receiving application picks the richest it understands.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qh::platform {

enum class ClipboardFormat { Text, Html, Rtf };

struct ClipboardContent {
  std::string text;
  std::optional<std::string> html;  // an HTML fragment
  std::optional<std::string> rtf;   // a complete RTF document
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual Status write_text(std::string_view text) = 0;
  // Replaces the clipboard with every format given, together.
  virtual Status write(const ClipboardContent& content) = 0;
  // The clipboard's content in `format`; nothing when it holds no such format.
  virtual Result<std::optional<std::string>> read(ClipboardFormat format) = 0;
  Result<std::optional<std::string>> read_text() { return read(ClipboardFormat::Text); }
};

}  // namespace qh::platform
