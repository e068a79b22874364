/*
 * Checks the autostart class against the real registry and command_line_quote() against the
 * system's own argument parser. The fixture builds a key path with a fresh UUID, the test switches
 * the entry on and off through RunKeyAutostart, and stored() reads the value back through the
 * registry API, so what is_enabled() reports is confirmed independently of the class.
 */
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "platform/windows/run_key_autostart.hpp"
#include "platform/windows/wide.hpp"

namespace qh::platform::windows {
namespace {

// Each test works on a Run key of its own below HKEY_CURRENT_USER, removed afterwards.
class RunKeyAutostartTest : public ::testing::Test {
 protected:
  void TearDown() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, widen(key_path_).c_str()); }

  std::optional<std::wstring> stored() const {
    wchar_t buffer[1024];
    // Counted in bytes, not characters: 1024 wide characters are 2048 bytes.
    DWORD size = sizeof buffer;
    DWORD type = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, widen(key_path_).c_str(), L"Quillharbor", RRF_RT_ANY, &type, buffer, &size) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    return std::wstring(buffer);
  }

  // GoogleTest builds a new fixture object for each test, so the UUID differs from test to test.
  const std::string key_path_ = "Software\\QuillharborTest\\" + Uuid::new_v4().to_string() + "\\Run";
};

TEST_F(RunKeyAutostartTest, EnableWritesTheCommandLineAndDisableRemovesIt) {
  RunKeyAutostart autostart("Quillharbor", L"C:\\Program Files\\Quillharbor\\quillharbor.exe", {"--minimized"},
                            key_path_);
  auto before = autostart.is_enabled();
  ASSERT_TRUE(before) << before.error();
  EXPECT_FALSE(*before);
  // Disabling what is not enabled is not an error.
  EXPECT_TRUE(autostart.disable());

  ASSERT_TRUE(autostart.enable());
  // The fallback is the opposite of the expected answer, so an error fails the check too.
  EXPECT_EQ(autostart.is_enabled().value_or(false), true);
  EXPECT_EQ(stored(), std::wstring(L"\"C:\\Program Files\\Quillharbor\\quillharbor.exe\" --minimized"));
  // Enabling twice keeps one value.
  ASSERT_TRUE(autostart.enable());

  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(autostart.is_enabled().value_or(true), false);
  EXPECT_FALSE(stored());
}

TEST(CommandLineQuote, ArgumentsReadBackAsTheyWere) {
  struct Case {
    std::string arg, quoted;
  };
  // Backslashes are doubled only where a quote follows them: the trailing one in the quoted folder
  // would otherwise escape the closing quote, while those in a\\b stay as they are.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"", "\"\""},
      {"with space", "\"with space\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},
      {"a\\\\b", "a\\\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(command_line_quote(c.arg), c.quoted) << c.arg;
  // The system's own parser gives every argument back unchanged.
  std::wstring line = L"prog.exe";
  // The program name comes first because the parser reads it by other rules than the arguments;
  // hence the offset of one below.
  for (const auto& c : cases) line += L" " + widen(c.quoted);
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(argc, static_cast<int>(cases.size()) + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(narrow(argv[i + 1]), cases[i].arg);
  ::LocalFree(argv);
}

}  // namespace
}  // namespace qh::platform::windows
