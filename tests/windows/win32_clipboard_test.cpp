/*
 * Writes content to the clipboard and reads it back format by format, first with text, HTML and
 * RTF together, then with plain text written over rich content. Reads yield a result holding an
 * optional, so a failed read and an absent format are told apart.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/windows/win32_clipboard.hpp"

namespace qh::platform::windows {
namespace {

TEST(Win32Clipboard, EveryFormatWrittenTogetherReadsBack) {
  Win32Clipboard clipboard;
  ClipboardContent content;
  // The dash and the tick lie outside ASCII, so the comparison also covers the text's encoding.
  content.text = "Blood pressure 120/80 — stable ✓";
  content.html = "<p><b>Blood pressure</b> 120/80</p>";
  content.rtf = "{\\rtf1\\ansi {\\b Blood pressure} 120/80\\par}";
  auto written = clipboard.write(content);
  ASSERT_TRUE(written) << written.error();

  auto text = clipboard.read(ClipboardFormat::Text);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, content.text);
  auto html = clipboard.read(ClipboardFormat::Html);
  ASSERT_TRUE(html) << html.error();
  // HTML comes back as the wrapped clipboard document, not as the bare fragment that was written.
  EXPECT_EQ(*html, clipboard.html_payload(*content.html));
  EXPECT_EQ(*html, html_clipboard_document(*content.html));
  auto rtf = clipboard.read(ClipboardFormat::Rtf);
  ASSERT_TRUE(rtf) << rtf.error();
  EXPECT_EQ(*rtf, content.rtf);

  // The whole content comes back for a save and restore.
  auto saved = clipboard.save();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->text, content.text);
  EXPECT_EQ(saved->rtf, content.rtf);
}

TEST(Win32Clipboard, PlainTextReplacesTheRichFormats) {
  Win32Clipboard clipboard;
  ClipboardContent rich;
  rich.text = "rich";
  rich.html = "<i>rich</i>";
  rich.rtf = "{\\rtf1 rich}";
  ASSERT_TRUE(clipboard.write(rich));
  ASSERT_TRUE(clipboard.write_text("plain only"));
  // A failed read becomes an empty optional here, which cannot equal the expected text.
  EXPECT_EQ(clipboard.read_text().value_or(std::nullopt), std::optional<std::string>("plain only"));
  auto html = clipboard.read(ClipboardFormat::Html);
  ASSERT_TRUE(html) << html.error();
  // The read succeeds but holds no value: the earlier HTML is gone.
  EXPECT_FALSE(*html);
  auto rtf = clipboard.read(ClipboardFormat::Rtf);
  ASSERT_TRUE(rtf) << rtf.error();
  EXPECT_FALSE(*rtf);
}

}  // namespace
}  // namespace qh::platform::windows
