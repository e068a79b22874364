/*
 * Wraps an HTML fragment in a document whose header gives byte offsets into that same document.
 */
#include "platform/clipboard.hpp"

#include <fmt/format.h>

namespace qh::platform {

std::string html_clipboard_document(std::string_view fragment) {
  // The header's 105 bytes plus 32 of opening tags and marker give 137; a 5-byte fragment then
  // ends at 142 and the document at 174.
  constexpr std::size_t kStartHtml = 105;
  constexpr std::size_t kStartFragment = 137;
  const std::size_t n = fragment.size();
  std::string doc =
      fmt::format("Version:0.9\r\nStartHTML:{:010}\r\nEndHTML:{:010}\r\nStartFragment:{:010}\r\nEndFragment:{:010}\r\n",
                  kStartHtml, kStartFragment + 32 + n, kStartFragment, kStartFragment + n);
  doc += "<html><body><!--StartFragment-->";
  doc.append(fragment);
  doc += "<!--EndFragment--></body></html>";
  return doc;
}

}  // namespace qh::platform
