#pragma once
// base64url without padding (RFC 4648 section 5), as JSON Web Tokens and PKCE use it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qh::base64url {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// Strict: only the URL-safe alphabet, no padding, no white space, unused trailing bits zero.
// Answers none for anything else.
std::optional<std::string> decode(std::string_view text);

}  // namespace qh::base64url
