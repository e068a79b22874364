/*
 * Checks that UUID parsing maps several spellings to one lowercase hyphenated text, refuses
 * malformed ones with a message, and that generated values carry the version 4 marks.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/uuid.hpp"

namespace qh {
namespace {

TEST(Uuid, ParsesEveryUsualFormToTheSameValue) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const char* text : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto u = Uuid::parse(text);
    ASSERT_TRUE(u.has_value()) << text << ": " << u.error();
    EXPECT_EQ(u->to_string(), canonical);
  }
}

// The cases include a right-length text with a wrong separator, an unclosed brace and 34 digits
// instead of 32.
TEST(Uuid, RefusesMalformedText) {
  for (const char* text :
       {"", "67e55044", "67e55044-10b1-426f-9247-bb680e5fe0cz", "67e55044x10b1-426f-9247-bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8", "67e5504410b1426f9247bb680e5fe0c8aa"}) {
    EXPECT_FALSE(Uuid::parse(text).has_value()) << text;
  }
  EXPECT_EQ(Uuid::parse("abc").error(), "invalid length: expected length 32 for simple format, found 3");
}

TEST(Uuid, NewValuesAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto u = Uuid::new_v4();
    auto s = u.to_string();
    // In the hyphenated form index 14 opens the third group (8+1+4+1) and holds the version; index
    // 19 opens the fourth, whose top bits 10 allow only 8, 9, a or b.
    EXPECT_EQ(s[14], '4');
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace qh
