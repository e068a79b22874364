/*
 * Exercises autostart on Linux through the desktop entry file: enabling writes it, the enabled
 * state follows it, and disabling removes it, with both calls repeatable. A temporary folder
 * stands in for the user's configuration folder, so the real one is not touched. The table below
 * covers the quoting that the entry's Exec line needs.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/linux/xdg_autostart.hpp"
#include "support/temp_dir.hpp"

using qh::platform::linux_desktop::desktop_exec_quote;
using qh::platform::linux_desktop::XdgAutostart;

TEST(XdgAutostart, EntryIsWrittenReadAndRemoved) {
  qh::test::TempDir config("qh-autostart-");
  XdgAutostart autostart("com.quillharbor.desktop", "Quillharbor", "/opt/Quill Harbor/quillharbor", {}, config.path());
  EXPECT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.enable().has_value());
  EXPECT_EQ(autostart.is_enabled(), true);
  // The file name is the identifier plus ".desktop", hence the doubled ending.
  std::ifstream in(config / "autostart/com.quillharbor.desktop.desktop");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Quillharbor\n"
            "Exec=\"/opt/Quill Harbor/quillharbor\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  ASSERT_TRUE(autostart.enable().has_value()) << "enabling twice replaces the entry";
  ASSERT_TRUE(autostart.disable().has_value());
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable().has_value()) << "disabling what is not enabled is no error";
}

struct QuoteCase {
  std::string name, arg, quoted;
};
class ExecQuote : public testing::TestWithParam<QuoteCase> {};
TEST_P(ExecQuote, KeepsTheArgumentIntact) { EXPECT_EQ(desktop_exec_quote(GetParam().arg), GetParam().quoted); }
// Quotes are added for a space, an empty argument or a shell character, which also gets a
// backslash. A percent sign is doubled instead and needs no quotes, because Exec lines use it for
// field codes. The names become test names, so they must be unique and hold just letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ExecQuote,
                         testing::Values(QuoteCase{"plain", "/usr/bin/quillharbor", "/usr/bin/quillharbor"},
                                         QuoteCase{"space", "/a b/c", "\"/a b/c\""}, QuoteCase{"empty", "", "\"\""},
                                         QuoteCase{"shell_expansion", "/x/$HOME`id`", "\"/x/\\$HOME\\`id\\`\""},
                                         QuoteCase{"quote_and_backslash", "/x/\"q\"\\", "\"/x/\\\"q\\\"\\\\\""},
                                         QuoteCase{"percent", "/x/100%", "/x/100%%"}),
                         [](const auto& info) { return info.param.name; });
