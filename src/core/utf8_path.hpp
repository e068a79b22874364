#pragma once

// Paths from and to the program's text, which is UTF-8. A path made from a narrow string reads it in
// the system's narrow encoding: UTF-8 on Linux, but the ANSI code page on Windows, where a folder
// of a user named in another script would be mangled. These read and write UTF-8 on every system.

#include <filesystem>
#include <string>
#include <string_view>

namespace qh {

inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

inline std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace qh
