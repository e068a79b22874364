#pragma once

// UTF-8 (the program's strings) to and from UTF-16 (the wide Windows API), and the text of a
// Windows error code.

#include <cstdint>
#include <string>
#include <string_view>

namespace qh::platform::windows {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// "<message> (error <code>)" for a GetLastError() value.
std::string error_text(std::uint32_t code);

}  // namespace qh::platform::windows
