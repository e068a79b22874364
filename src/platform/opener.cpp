/*
 * Accepts an address by its scheme, ignoring case, and then refuses it if any byte is a space or a
 * control character.
 */
#include "platform/opener.hpp"

#include <cctype>

namespace qh::platform {

Status check_web_url(const std::string& url) {
  auto colon = url.find(':');
  std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Without a colon the scheme is empty, so && stops before compare receives npos, which would
  // throw.
  const bool web = (scheme == "http" || scheme == "https") && url.compare(colon, 3, "://") == 0;
  if (!web && scheme != "mailto") return Err("Only web and e-mail addresses (http, https or mailto) can be opened");
  for (unsigned char ch : url) {
    if (ch < 0x21 || ch == 0x7f) return Err("The address contains spaces or control characters");
  }
  return {};
}

}  // namespace qh::platform
