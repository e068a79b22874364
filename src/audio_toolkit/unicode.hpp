#pragma once
// Unicode helpers on UTF-8 text: full lower-casing, character classes and white-space splitting.
// Invalid UTF-8 sequences are treated as U+FFFD.
#include <string>
#include <string_view>
#include <vector>

namespace qh::unicode {

// Decodes UTF-8 into scalar values.
std::u32string decode_utf8(std::string_view text);
// Encodes scalar values as UTF-8.
std::string encode_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t c);

// Full Unicode lower-case mapping (one character may become several).
std::string to_lower(std::string_view text);
// Alphabetic or numeric (any of the Number categories).
bool is_alphanumeric(char32_t c);
// The White_Space property.
bool is_white_space(char32_t c);

// Splits at white space, dropping empty pieces.
std::vector<std::string> split_white_space(std::string_view text);
// Removes white space at both ends.
std::string_view trim(std::string_view text);
// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace qh::unicode
