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
  // What `read(ClipboardFormat::Html)` gives back after an HTML fragment was written: the fragment
  // itself ("text/html"), or the document the platform wraps it in.
  virtual std::string html_payload(std::string_view fragment) const { return std::string(fragment); }
  // Everything the clipboard holds now, in the form `write` takes back (for a save and restore).
  virtual Result<ClipboardContent> save() {
    ClipboardContent content;
    auto text = read(ClipboardFormat::Text);
    if (!text) return Err(text.error());
    auto html = read(ClipboardFormat::Html);
    if (!html) return Err(html.error());
    auto rtf = read(ClipboardFormat::Rtf);
    if (!rtf) return Err(rtf.error());
    content.text = text->value_or("");
    content.html = *html;
    content.rtf = *rtf;
    return content;
  }
};

// The "HTML Format" document of a Windows-style clipboard for an HTML fragment: a 105-byte header
// of byte offsets (ten digits each, CR LF line ends), then the fragment between the fragment
// markers inside <html><body>; nothing follows the closing tag.
std::string html_clipboard_document(std::string_view fragment);

}  // namespace qh::platform
