#pragma once

// Names that Windows reads as one of its devices in any folder: CON, PRN, AUX, NUL, COM1 to COM9
// and LPT1 to LPT9 (also with the superscript digits ¹ ² ³), in any case, alone or before an
// extension ("nul.json"), with spaces before the extension ignored. A file name that comes from
// outside must not be one, or "users/NUL" would be the null device rather than a folder.

#include <cctype>
#include <string_view>

namespace qh {

inline bool is_windows_device_name(std::string_view name) {
  name = name.substr(0, name.find('.'));
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  auto is = [&](std::string_view word) {
    if (name.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (lower(name[i]) != word[i]) return false;
    }
    return true;
  };
  if (name.size() == 3) return is("con") || is("prn") || is("aux") || is("nul");
  if (!is("com") && !is("lpt")) return false;
  const std::string_view number = name.substr(3);
  return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\xC2\xB9" || number == "\xC2\xB2" ||
         number == "\xC2\xB3";
}

}  // namespace qh
