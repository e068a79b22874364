/*
 * Checks the private-file helpers against real files in temporary directories. Failures come back
 * as values, so the tests compare the failing step and then what is left on disk. Input files are
 * written through unnamed streams, which close at the end of their statement, before the helper
 * runs.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>

#include "core/private_file.hpp"
#include "support/links.hpp"
#include "support/owner_only.hpp"
#include "support/temp_dir.hpp"

namespace qh {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PrivateFile, AtomicWriteReplacesTheTargetWithTheModeAndLeavesNoTemporary) {
  test::TempDir dir;
  const auto target = dir / "data.json";
  std::ofstream(target) << "old";
  fs::path stale = target;
  stale += ".tmp";
  // Occupies the target's name plus ".tmp" beforehand, so a leftover there must neither block the
  // write nor survive it.
  std::ofstream(stale) << "stale leftover";

  ASSERT_TRUE(write_file_atomically(target, "new text", {.mode = 0600}).has_value());
  EXPECT_EQ(slurp(target), "new text");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(test::only_the_owner_may_open(target));
}

TEST(PrivateFile, FailedReplaceKeepsTheTargetAndRemovesTheTemporary) {
  test::TempDir dir;
  const auto target = dir / "occupied";
  fs::create_directory(target);
  std::ofstream(target / "inside") << "x";  // a non-empty directory cannot be renamed over
  const auto tmp = dir / ".occupied.tmp";

  auto written = write_file_atomically(target, "text", {.temporary = tmp});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().step, FileFault::Step::Replace);
  // The error names the target, not the temporary, although the rename involves both.
  EXPECT_EQ(written.error().path, target);
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_TRUE(fs::is_directory(target));
}

TEST(PrivateFile, NewFileRefusesAnExistingNameAndDoesNotTouchIt) {
  test::TempDir dir;
  const auto path = dir / "kept.json";
  ASSERT_TRUE(write_new_file(path, "first", 0600).has_value());
  auto again = write_new_file(path, "second", 0600);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().step, FileFault::Step::Open);
  EXPECT_EQ(again.error().code, EEXIST);
  EXPECT_EQ(slurp(path), "first");
}

TEST(PrivateFile, ReadRefusesALinkAndStopsAfterTheLimit) {
  test::TempDir dir;
  const auto path = dir / "big";
  std::ofstream(path) << std::string(10000, 'a');
  EXPECT_EQ(read_file_nofollow(path)->size(), 10000u);
  // One byte past the limit is returned, so a caller can tell a longer file (101 for a limit of
  // 100) from one that just fits (10000 for 10000).
  EXPECT_EQ(read_file_nofollow(path, 100)->size(), 101u);
  EXPECT_EQ(read_file_nofollow(path, 10000)->size(), 10000u);

  const auto link = dir / "link";
  // The link part comes last, so the size checks above still run where no link can be made.
  if (auto why = test::make_link(path, link)) GTEST_SKIP() << *why;
  auto via_link = read_file_nofollow(link);
  ASSERT_FALSE(via_link.has_value());
  EXPECT_EQ(via_link.error().step, FileFault::Step::Open);
  EXPECT_EQ(via_link.error().code, ELOOP);
}

TEST(PrivateFile, UtcStampHasTheCompactForm) {
  EXPECT_TRUE(std::regex_match(utc_stamp(), std::regex(R"(\d{8}T\d{6}Z)")));
}

}  // namespace
}  // namespace qh
