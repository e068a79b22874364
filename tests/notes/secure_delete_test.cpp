#include <gtest/gtest.h>

#include <fstream>

#include "core/log.hpp"
#include "crypto.hpp"
#include "notes_test_support.hpp"
#include "support/links.hpp"

namespace qh {
namespace {

void write_bytes(const std::filesystem::path& p, std::size_t n, char fill = 'p') {
  std::ofstream out(p, std::ios::binary);
  std::string chunk(64 * 1024, fill);
  while (n > 0) {
    const auto k = std::min(n, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(k));
    n -= k;
  }
}

std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The bytes are overwritten in place before the name goes: a second name (a hard link) of the same
// file keeps its length and no longer holds the old bytes. Files above the limit are only unlinked.
TEST(SecureDelete, OverwritesRegularFilesOfEverySizeBeforeDeletingThem) {
  notes_test::TempDir dir;
  for (std::size_t size : {0u, 1u, 16u, 8192u, 20000u, 52428800u, 52428801u}) {
    SCOPED_TRACE(size);
    const auto p = dir.path() / std::string("f").append(std::to_string(size));
    const auto second_name = dir.path() / std::string("link").append(std::to_string(size));
    write_bytes(p, size);
    std::filesystem::create_hard_link(p, second_name);
    log::ScopedCapture capture;
    ASSERT_TRUE(crypto::secure_delete_file(p));
    EXPECT_FALSE(std::filesystem::exists(p));
    const bool too_large = size > crypto::SECURE_DELETE_MAX_BYTES;
    EXPECT_EQ(capture.sink().contains("File too large for secure deletion, using standard delete: " + p.string()),
              too_large);
    EXPECT_EQ(capture.sink().contains("Securely deleted file: " + p.string()), !too_large);
    ASSERT_EQ(std::filesystem::file_size(second_name), size);
    const std::string after = read_bytes(second_name);
    const std::string before(size, 'p');
    if (too_large) {
      EXPECT_TRUE(after == before);
    } else if (size >= 16) {
      // Random bytes: all of 16 or more matching the old ones is out of reach of chance.
      EXPECT_FALSE(after == before);
    }
    std::filesystem::remove(second_name);
  }
}

TEST(SecureDelete, MissingPathIsSuccess) {
  notes_test::TempDir dir;
  EXPECT_TRUE(crypto::secure_delete_file(dir.path() / "nothing-here"));
}

// A link is refused and neither it nor its target is touched.
TEST(SecureDelete, RefusesLinksAndFolders) {
  notes_test::TempDir dir;
  const auto target = dir.path() / "target";
  write_bytes(target, 100, 'T');
  const auto folder = dir.path() / "folder";
  std::filesystem::create_directory(folder);
  EXPECT_EQ(crypto::secure_delete_file(folder), Err("Expected file: " + folder.string()));
  EXPECT_TRUE(std::filesystem::exists(folder));

  const auto link = dir.path() / "link";
  if (auto why = test::make_link(target, link)) GTEST_SKIP() << *why;
  auto r = crypto::secure_delete_file(link);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Refusing to follow symlink: " + link.string());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(100, 'T'));
}

}  // namespace
}  // namespace qh
