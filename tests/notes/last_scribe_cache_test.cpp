/*
 * Checks that the cache holds a single entry, handed out only to the user it was set for, until
 * another set or clear.
 */
#include <gtest/gtest.h>

#include "managers/last_scribe_cache.hpp"

namespace qh {
namespace {

TEST(LastScribeCacheTest, HoldsOneEntryForOneUser) {
  LastScribeCache cache;
  EXPECT_FALSE(cache.get_for_user("a"));
  const auto before = std::chrono::system_clock::now();
  cache.set("a", "note A", std::string("soap"));
  EXPECT_FALSE(cache.get_for_user("b"));
  auto a = cache.get_for_user("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->content, "note A");
  EXPECT_EQ(a->template_name, std::optional<std::string>("soap"));
  EXPECT_GE(a->cached_at, before);
  // Replaces the entry although the user differs. Empty content still counts as an entry, unlike a
  // cache with nothing in it.
  cache.set("b", "", std::nullopt);
  EXPECT_FALSE(cache.get_for_user("a"));
  ASSERT_TRUE(cache.get_for_user("b"));
  EXPECT_EQ(cache.get_for_user("b")->content, "");
  cache.clear();
  EXPECT_FALSE(cache.get_for_user("b"));
}

}  // namespace
}  // namespace qh
