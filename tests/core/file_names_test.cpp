/*
 * Checks which file names count as Windows device names.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "core/file_names.hpp"

namespace qh {
namespace {

TEST(WindowsDeviceNames, AreFoundInAnyCaseAndBeforeAnyExtension) {
  // The part before the first dot decides, whatever its case or trailing spaces: "PRN .txt" is a
  // device, ".con" is not. The escaped bytes are superscript one and three in UTF-8, which count
  // as digits.
  const std::pair<std::string_view, bool> cases[] = {
      {"CON", true},           {"con", true},   {"Con.json", true}, {"nul.tar.gz", true}, {"aux ", true},
      {"PRN .txt", true},      {"COM1", true},  {"com9.log", true}, {"LPT3", true},       {"lpt\xC2\xB9", true},
      {"COM\xC2\xB3.x", true}, {"COM0", false}, {"COM10", false},   {"LPT", false},       {"console", false},
      {"xcon", false},         {"nul_", false}, {"", false},        {".con", false},      {"settings.json", false},
  };
  for (const auto& [name, device] : cases) EXPECT_EQ(is_windows_device_name(name), device) << name;
}

}  // namespace
}  // namespace qh
