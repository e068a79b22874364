/*
 * Tests the on-disk store for recorded audio, and the held directory under it, with real files in
 * a temporary folder. prepare() makes a fresh private directory, every successful spill() adds one
 * file of raw floats, read_all() appends them to a buffer in order, and clear() removes the
 * directory. While a recording is in progress its directory is held, which keeps the clean-up of
 * another instance and other takers away from it. The tests also cover damaged or missing files,
 * links put in the way and calls made out of order.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "audio_toolkit/audio/chunk_store.hpp"
#include "cleanup.hpp"
#include "support/temp_dir.hpp"

namespace qh::test::audio {
namespace {

namespace fs = std::filesystem;
using qh::audio_toolkit::audio::ChunkStore;
using qh::audio_toolkit::audio::HeldDirectory;

// Uses lstat, so a link would report its own mode and not its target's. The mask keeps the nine
// permission bits and drops the file type.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(ChunkStore, FileNamesAreZeroPaddedToFourDigits) {
  EXPECT_EQ(ChunkStore::file_name(0), "chunk_0000.raw");
  EXPECT_EQ(ChunkStore::file_name(119), "chunk_0119.raw");
  // Four digits are a minimum width: a five-digit counter is written in full, not cut.
  EXPECT_EQ(ChunkStore::file_name(10000), "chunk_10000.raw");
}

TEST(ChunkStore, SpillsPrivateFilesAndReadsThemBackInOrder) {
  TempDir root;
  ChunkStore store(root.path());
  store.prepare();
  ASSERT_TRUE(store.directory());
  // A copy, because directory() is empty after clear() and the path is still needed to check that
  // the folder is gone.
  const auto dir = *store.directory();
  const std::string name = dir.filename().string();
  EXPECT_EQ(name.rfind("quillharbor_chunks_", 0), 0u);
  EXPECT_EQ(name.size(), std::string("quillharbor_chunks_").size() + 36);
  EXPECT_EQ(mode_of(dir), 0700u);

  ASSERT_TRUE(store.spill(std::vector<float>{1.0f, 2.0f}));
  ASSERT_TRUE(store.spill(std::vector<float>{3.0f}));
  ASSERT_EQ(store.files().size(), 2u);
  EXPECT_EQ(store.files()[1].filename(), "chunk_0001.raw");
  // Two floats of four bytes each and nothing else, so the file has no header.
  EXPECT_EQ(fs::file_size(store.files()[0]), 8u);
  EXPECT_EQ(mode_of(store.files()[0]), 0600u);

  // Starts with a value already in it to show that read_all appends to the buffer and doesn't
  // replace its contents.
  std::vector<float> out{0.5f};
  store.read_all(out);
  EXPECT_EQ(out, (std::vector<float>{0.5f, 1.0f, 2.0f, 3.0f}));

  store.clear();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(store.directory());
  EXPECT_EQ(store.chunk_counter(), 2u);  // only prepare resets it
}

TEST(ChunkStore, SkipsMissingFilesAndIgnoresTrailingBytes) {
  TempDir root;
  ChunkStore store(root.path());
  store.prepare();
  ASSERT_TRUE(store.spill(std::vector<float>{1.0f, 2.0f, 3.0f}));
  ASSERT_TRUE(store.spill(std::vector<float>{4.0f}));
  ASSERT_TRUE(store.spill(std::vector<float>{5.0f}));
  fs::resize_file(store.files()[0], 10);  // 2 whole samples and 2 stray bytes
  // A gap in the middle doesn't end the reading: the third file still follows, which gives 1, 2
  // and 5.
  fs::remove(store.files()[1]);
  std::vector<float> out;
  store.read_all(out);
  EXPECT_EQ(out, (std::vector<float>{1.0f, 2.0f, 5.0f}));
}

TEST(ChunkStore, DoesNotFollowALinkPlantedAtTheChunkPath) {
  TempDir root;
  ChunkStore store(root.path());
  store.prepare();
  const auto victim = root.path() / "victim.txt";
  { std::ofstream(victim) << "keep me"; }
  // The counter is 0, so this is the very name the next spill will want to create.
  fs::create_symlink(victim, *store.directory() / "chunk_0000.raw");
  auto spilled = store.spill(std::vector<float>{1.0f});
  EXPECT_FALSE(spilled);
  EXPECT_TRUE(store.files().empty());
  // A failed spill records no file and doesn't advance the counter.
  EXPECT_EQ(store.chunk_counter(), 0u);
  std::ifstream in(victim);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
}

TEST(ChunkStore, SpillWithoutDirectoryAndRestartedRecordings) {
  TempDir root;
  ChunkStore store(root.path());
  auto none = store.spill(std::vector<float>{1.0f});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No chunks directory");

  store.prepare();
  // Copied before the second prepare() replaces the directory.
  const auto first = *store.directory();
  ASSERT_TRUE(store.spill(std::vector<float>{1.0f}));
  store.prepare();  // a second start without stop removes the first recording's files
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(*store.directory()));
  EXPECT_TRUE(store.files().empty());
  EXPECT_EQ(store.chunk_counter(), 0u);
}

TEST(ChunkStore, ARecordingsFolderIsHeldUntilItIsCleared) {
  TempDir root;
  ChunkStore store(root.path());
  store.prepare();
  ASSERT_TRUE(store.spill(std::vector<float>{1.0f}));
  const auto dir = *store.directory();
  // The clean-up another instance runs at its start leaves a recording in progress alone.
  ASSERT_TRUE(cleanup::cleanup_temp_chunk_dirs(root.path()).has_value());
  ASSERT_TRUE(fs::exists(store.files()[0]));
  auto taken = HeldDirectory::take(dir);
  ASSERT_TRUE(taken.has_value()) << taken.error();
  // The result has two layers: the outer one says that the attempt itself worked, and the empty
  // inner one says that the directory is held elsewhere, here by the store.
  EXPECT_FALSE(taken->has_value());

  store.clear();
  EXPECT_FALSE(fs::exists(dir));
}

TEST(HeldDirectory, IsMadePrivateAndNeverOverAnExistingPathOrThroughALink) {
  TempDir root;
  auto held = HeldDirectory::create(root / "quillharbor_chunks_a");
  ASSERT_TRUE(held.has_value()) << held.error();
  EXPECT_TRUE(held->held());
  EXPECT_EQ(mode_of(root / "quillharbor_chunks_a"), 0700u);

  fs::create_directories(root / "quillharbor_chunks_b");
  // An existing directory is refused even though it is empty.
  auto over = HeldDirectory::create(root / "quillharbor_chunks_b");
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().find("File exists"), std::string::npos) << over.error();
  EXPECT_FALSE(fs::exists(root / ".quillharbor_chunks_b"));  // the hidden name is not left behind

  // The target is a real directory that nobody holds, which leaves the link itself as the reason
  // for the refusal.
  fs::create_directory_symlink(root / "quillharbor_chunks_b", root / "quillharbor_chunks_link");
  auto through = HeldDirectory::take(root / "quillharbor_chunks_link");
  ASSERT_FALSE(through.has_value());
  EXPECT_NE(through.error().find("quillharbor_chunks_link"), std::string::npos) << through.error();

  // Releasing gives up the hold but leaves the directory in place, so it can be taken again by its
  // path.
  held->release();
  auto again = HeldDirectory::take(root / "quillharbor_chunks_a");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(again->has_value());
}

}  // namespace
}  // namespace qh::test::audio
