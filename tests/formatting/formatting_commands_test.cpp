/*
 * Sends the normalize_generated_content command through a fake page and reads ok, value and
 * error() from the answer. The page is built on the SimApp, so the app comes first. Argument
 * checking and the punctuation repair are thus tested as one path.
 */
#include "commands/mod.hpp"
#include "support/fake_page.hpp"

#include <gtest/gtest.h>

namespace qh {
namespace {

using test::FakePage;
using test::SimApp;

TEST(FormattingCommands, NormalizeGeneratedContentRepairsPunctuation) {
  SimApp app;
  FakePage page{app};
  const auto answer =
      page.invoke("normalize_generated_content", {{"content", "don\u00e2\u20ac\u2122t \u00e2\u20ac\u201d ok"}});
  ASSERT_TRUE(answer.ok) << answer.error();
  EXPECT_EQ(answer.value, "don't - ok");

  // A correctly encoded curly apostrophe must come back untouched.
  const auto unchanged = page.invoke("normalize_generated_content", {{"content", "plain \u2019 text"}});
  ASSERT_TRUE(unchanged.ok);
  EXPECT_EQ(unchanged.value, "plain \u2019 text");
}

TEST(FormattingCommands, NormalizeGeneratedContentNeedsContent) {
  SimApp app;
  FakePage page{app};
  const auto missing = page.invoke("normalize_generated_content");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error(),
            "invalid args `content` for command `normalize_generated_content`: command normalize_generated_content "
            "missing required key content");
  const auto wrong = page.invoke("normalize_generated_content", {{"content", 5}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_NE(wrong.error().find("invalid type: integer `5`, expected a string"), std::string::npos) << wrong.error();
}

}  // namespace
}  // namespace qh
