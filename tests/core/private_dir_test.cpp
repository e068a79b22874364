/*
 * Runs the helpers that open, examine, create, rename, hold and remove files and folders, and
 * checks both their effect and their errors. Each test works in a temporary folder of its own and
 * looks at the outcome by a second way, through std::filesystem or the test helpers. A failure
 * comes back as a value with the step that failed and an errno code; callers can tell "already
 * there" from "missing" by it, so the tests compare these codes exactly where they matter.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/private_dir.hpp"
#include "core/private_file.hpp"
#include "core/utf8_path.hpp"
#include "support/owner_only.hpp"
#include "support/temp_dir.hpp"

// The core's file helpers on the system the test runs on (POSIX calls on Linux, the Win32 file and
// security API on Windows). Names carry letters of other scripts: on Windows every path must reach
// the system as wide text.

namespace qh {
namespace {

namespace fs = std::filesystem;

// A name that the ANSI code page of a Western Windows cannot hold.
const fs::path kForeignName = path_from_utf8("Zo\xC3\xAB \xE4\xB8\xAD\xE6\x96\x87");

// A symbolic link, or none where the account may not make one (Windows without the privilege).
bool make_link(const fs::path& target, const fs::path& link) {
  // With an error code these calls do not throw, so a refused link becomes `false` and the caller
  // can skip its test.
  std::error_code ec;
  // Windows has separate links for folders and for files; POSIX makes no difference.
  if (fs::is_directory(target)) {
    fs::create_directory_symlink(target, link, ec);
  } else {
    fs::create_symlink(target, link, ec);
  }
  return !ec;
}

TEST(OpenFileNofollow, EachModeCreatesKeepsEmptiesOrAppends) {
  test::TempDir temp;
  const fs::path dir = temp.path() / kForeignName;
  fs::create_directory(dir);
  const fs::path path = dir / "data";

  // Opens and closes the file anew for each mode, so every write starts where that mode puts it. A
  // failed ASSERT leaves only this lambda, and the checks after the call still run.
  auto write = [&](OpenMode how, std::string_view text) {
    auto fd = open_file_nofollow(path, how);
    ASSERT_TRUE(fd.has_value()) << fd.error().reason();
    EXPECT_EQ(write_all(*fd, text), 0);
    EXPECT_EQ(sync_file(*fd), 0);
    EXPECT_EQ(close_file(*fd), 0);
  };
  write(OpenMode::CreateNew, "first");
  EXPECT_EQ(test::read_file(path), "first");
  EXPECT_TRUE(test::only_the_owner_may_open(path));

  // CreateNew succeeds only for the one who makes the file; for an existing one it fails at
  // opening and leaves the content alone.
  auto again = open_file_nofollow(path, OpenMode::CreateNew);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().step, FileFault::Step::Open);
  EXPECT_EQ(again.error().code, EEXIST);
  EXPECT_EQ(test::read_file(path), "first");

  write(OpenMode::Append, " second");
  EXPECT_EQ(test::read_file(path), "first second");
  write(OpenMode::Overwrite, "FIRST");
  EXPECT_EQ(test::read_file(path), "FIRST second");  // from the start, as long as it was
  // Update also keeps the content and starts at the first byte, so a single letter changes.
  write(OpenMode::Update, "f");
  EXPECT_EQ(test::read_file(path), "fIRST second");
  write(OpenMode::Truncate, "new");
  EXPECT_EQ(test::read_file(path), "new");
}

TEST(OpenFileNofollow, ReadingAndOverwritingNeverCreate) {
  test::TempDir temp;
  for (const OpenMode how : {OpenMode::Read, OpenMode::Overwrite}) {
    auto fd = open_file_nofollow(temp.path() / "missing", how);
    ASSERT_FALSE(fd.has_value());
    EXPECT_EQ(fd.error().code, ENOENT);
  }
  EXPECT_FALSE(fs::exists(temp.path() / "missing"));
}

TEST(OpenFileNofollow, RefusesALinkAndLeavesItsTargetAlone) {
  test::TempDir temp;
  const fs::path target = temp.path() / "target";
  std::ofstream(target) << "kept";
  if (!make_link(target, temp.path() / "link")) GTEST_SKIP() << "this account cannot make symbolic links";
  // CreateNew is not among these, as it refuses any file already there. The modes that write or
  // empty a file are the ones that could harm the target, which is read back at the end.
  for (const OpenMode how :
       {OpenMode::Read, OpenMode::Update, OpenMode::Truncate, OpenMode::Append, OpenMode::Overwrite}) {
    auto fd = open_file_nofollow(temp.path() / "link", how);
    ASSERT_FALSE(fd.has_value()) << static_cast<int>(how);
    EXPECT_EQ(fd.error().code, ELOOP);
  }
  EXPECT_EQ(test::read_file(target), "kept");
}

TEST(OpenFileNofollow, TheOpenedFileIsTheExaminedOne) {
  test::TempDir temp;
  const fs::path a = temp.path() / kForeignName;
  const fs::path b = temp.path() / "b";
  std::ofstream(a) << "aaaa";
  std::ofstream(b) << "b";
  auto fd = open_file_nofollow(a, OpenMode::Read);
  ASSERT_TRUE(fd.has_value());
  EXPECT_TRUE(is_regular_file(*fd));
  // Taken from the open file, not from its path. Comparing it with a later look at the path shows
  // whether that name still leads to the file that was opened; it stays valid after closing.
  auto identity = identity_of(*fd);
  close_file(*fd);
  ASSERT_TRUE(identity.has_value());
  auto st_a = examine_nofollow(a);
  auto st_b = examine_nofollow(b);
  ASSERT_TRUE(st_a && st_b);
  EXPECT_EQ(*identity, st_a->identity);
  EXPECT_NE(*identity, st_b->identity);
}

TEST(RemoveFile, RemovesAndSaysWhenNothingIsThere) {
  test::TempDir temp;
  const fs::path path = temp.path() / kForeignName;
  std::ofstream(path) << "x";
  ASSERT_TRUE(remove_file(path).has_value());
  EXPECT_FALSE(fs::exists(path));
  // Removing what is not there is an error with its own code, so a caller can choose to ignore
  // just that.
  auto again = remove_file(path);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().step, FileFault::Step::Remove);
  EXPECT_EQ(again.error().code, ENOENT);
}

TEST(ExamineNofollow, TellsKindsSizeAndOwner) {
  test::TempDir temp;
  const fs::path file = temp.path() / kForeignName;
  std::ofstream(file) << "12345";
  // A missing path is an answer, not an error: the result has a value and its kind says Missing.
  auto missing = examine_nofollow(temp.path() / "missing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->kind, PathKind::Missing);

  auto st = examine_nofollow(file);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->kind, PathKind::File);
  EXPECT_EQ(st->size, 5u);
  EXPECT_TRUE(st->owned_by_user);

  auto dir = examine_nofollow(temp.path());
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(dir->kind, PathKind::Directory);
  EXPECT_TRUE(dir->owned_by_user);
  EXPECT_FALSE(dir->others_may_enter);  // a test's temporary folder is private
  EXPECT_FALSE(dir->others_may_write);

  if (make_link(file, temp.path() / "link")) {
    // The link itself is described, not the file it points to.
    auto link = examine_nofollow(temp.path() / "link");
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->kind, PathKind::Link);
  }
}

TEST(PrivateDirectory, IsMadeOwnerOnlyAndNeverOverSomethingThere) {
  test::TempDir temp;
  const fs::path dir = temp.path() / kForeignName;
  ASSERT_TRUE(make_private_directory(dir).has_value());
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(test::only_the_owner_may_enter(dir));
  // Refused even though the folder is the caller's own and empty, so success always means that it
  // was newly made.
  auto again = make_private_directory(dir);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, EEXIST);

  std::ofstream(dir / "inside") << "x";
  // A folder with something in it is not emptied. Only the step is compared here, not the code.
  auto full = remove_directory(dir);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().step, FileFault::Step::Remove);
  fs::remove(dir / "inside");
  EXPECT_TRUE(remove_directory(dir).has_value());
  EXPECT_FALSE(fs::exists(dir));
}

// What others may do before is set up per system (tests/windows/owner_only_test.cpp gives others an
// entry of their own on Windows); here the folder and file are left as they were made.
TEST(MakeOwnerOnly, LeavesOnlyTheOwner) {
  test::TempDir temp;
  const fs::path dir = temp.path() / kForeignName;
  fs::create_directory(dir);
  // Opens the folder to everyone, and the file below to reading by others, so there is something
  // to take away where the system honours these bits.
  fs::permissions(dir, fs::perms::all);
  const fs::path file = dir / "file";
  std::ofstream(file) << "x";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);

  ASSERT_TRUE(make_owner_only(dir, PathKind::Directory).has_value());
  ASSERT_TRUE(make_owner_only(file, PathKind::File).has_value());
  EXPECT_TRUE(test::only_the_owner_may_enter(dir));
  EXPECT_TRUE(test::only_the_owner_may_open(file));
  auto st = examine_nofollow(dir);
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->others_may_enter);
}

TEST(RenameNoReplace, MovesButNeverOverAnExistingPath) {
  test::TempDir temp;
  const fs::path from = temp.path() / "from";
  const fs::path to = temp.path() / kForeignName;
  fs::create_directory(from);
  std::ofstream(from / "kept") << "x";
  std::ofstream(to) << "there";
  // The refusal must leave both sides as they were: the file at the target and the folder with its
  // content at the source.
  auto over = rename_no_replace(from, to);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().step, FileFault::Step::Replace);
  EXPECT_EQ(over.error().code, EEXIST);
  EXPECT_EQ(test::read_file(to), "there");
  EXPECT_TRUE(fs::exists(from / "kept"));

  // Once the target is gone the same call succeeds and the folder moves with what is in it.
  fs::remove(to);
  ASSERT_TRUE(rename_no_replace(from, to).has_value());
  EXPECT_TRUE(fs::exists(to / "kept"));
  EXPECT_FALSE(fs::exists(from));
}

TEST(PathHold, OneHolderAtATimeEvenAfterARename) {
  test::TempDir temp;
  const fs::path dir = temp.path() / "held";
  fs::create_directory(dir);
  // The result has two layers. The outer one says whether the attempt worked; the inner one is
  // empty when someone else has the hold.
  auto first = PathHold::take(dir, PathHold::Target::Directory);
  ASSERT_TRUE(first.has_value()) << first.error().reason();
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE((*first)->held());

  // A path already held is therefore no error: the outer result has a value, the inner one has
  // none.
  auto second = PathHold::take(dir, PathHold::Target::Directory);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());

  // The hold goes with the folder, not with its name; and the folder stays usable while held.
  const fs::path renamed = temp.path() / kForeignName;
  ASSERT_TRUE(rename_no_replace(dir, renamed).has_value());
  std::ofstream(renamed / "made inside") << "x";
  EXPECT_TRUE(fs::exists(renamed / "made inside"));
  // Asking under the new name meets the first hold, which a lock tied to the old name would miss.
  EXPECT_FALSE(PathHold::take(renamed, PathHold::Target::Directory)->has_value());

  (*first)->release();
  auto third = PathHold::take(renamed, PathHold::Target::Directory);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->has_value());
}

TEST(PathHold, AFileHoldMakesAPrivateFileAndADirectoryHoldNeedsADirectory) {
  test::TempDir temp;
  const fs::path lock = temp.path() / kForeignName;
  {
    auto hold = PathHold::take(lock, PathHold::Target::File);
    ASSERT_TRUE(hold.has_value()) << hold.error().reason();
    ASSERT_TRUE(hold->has_value());
    EXPECT_TRUE(test::only_the_owner_may_open(lock));
    // Refused within the same process too, so holds exclude each other by object and not by
    // process.
    EXPECT_FALSE(PathHold::take(lock, PathHold::Target::File)->has_value());
  }
  // The lock file stays behind after a release and can be taken again. This hold is a temporary
  // and ends with the statement, so the file is free for the check below.
  EXPECT_TRUE(PathHold::take(lock, PathHold::Target::File)->has_value());  // released with its object

  // Unlike a file hold, a directory hold creates nothing: a missing folder gives ENOENT and a
  // plain file ENOTDIR.
  auto missing = PathHold::take(temp.path() / "missing", PathHold::Target::Directory);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().step, FileFault::Step::Open);
  EXPECT_EQ(missing.error().code, ENOENT);
  auto not_a_directory = PathHold::take(lock, PathHold::Target::Directory);
  ASSERT_FALSE(not_a_directory.has_value());
  EXPECT_EQ(not_a_directory.error().code, ENOTDIR);
}

TEST(PathHold, NeverThroughALink) {
  test::TempDir temp;
  const fs::path dir = temp.path() / "real";
  fs::create_directory(dir);
  if (!make_link(dir, temp.path() / "link")) GTEST_SKIP() << "this account cannot make symbolic links";
  // The link leads to a real folder that could be held under its own name, so only the link can be
  // the reason for the refusal.
  auto through = PathHold::take(temp.path() / "link", PathHold::Target::Directory);
  ASSERT_FALSE(through.has_value());
  EXPECT_EQ(through.error().step, FileFault::Step::Open);
}

}  // namespace
}  // namespace qh
