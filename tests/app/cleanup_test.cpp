// Removal of temporary recordings and of a user's local data files: links are never followed,
// things that are not ours stay, and every failure is reported while the rest goes on.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "audio_toolkit/audio/chunk_store.hpp"
#include "cleanup.hpp"
#include "support/temp_dir.hpp"

namespace qh {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Sets the mode explicitly, because a folder made under a loose umask could be writable by others
// and would then be refused by the clean-up.
fs::path private_dir(const fs::path& p) {
  fs::create_directories(p);
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

class Cleanup : public ::testing::Test {
 protected:
  test::TempDir temp{"qh-cleanup-"};
  // Members are initialised in the order they are declared, so `temp` has to stay above the three
  // folders built from it.
  fs::path tmp_root = private_dir(temp / "tmp");
  fs::path app_data = private_dir(temp / "appdata");
  fs::path outside = private_dir(temp / "outside");
};

// Neither "users" nor the folder of u1 exists here: missing folders count as already clean and not
// as failures.
TEST_F(Cleanup, NothingToRemoveIsSuccess) {
  EXPECT_TRUE(cleanup::cleanup_temp_chunk_dirs(tmp_root).has_value());
  EXPECT_TRUE(cleanup::cleanup_temporary_files(app_data, tmp_root).has_value());
  EXPECT_TRUE(cleanup::delete_user_data_files(app_data, "u1").has_value());
  EXPECT_TRUE(cleanup::cleanup_user_temp_dir(app_data, "u1").has_value());
}

TEST_F(Cleanup, SpillFoldersAreRemovedAndLookAlikesThatAreNotOursStay) {
  const auto ours = private_dir(tmp_root / "quillharbor_chunks_1");
  touch(ours / "chunk_0000.raw");
  touch(outside / "victim.txt");
  // Planted by someone else: a link, a file, and a folder that others can write into.
  fs::create_directory_symlink(outside, tmp_root / "quillharbor_chunks_link");
  touch(tmp_root / "quillharbor_chunks_file");
  fs::create_directories(tmp_root / "quillharbor_chunks_open");
  // Set separately because the umask would otherwise take the write permission for others away.
  fs::permissions(tmp_root / "quillharbor_chunks_open", fs::perms::all);
  touch(tmp_root / "quillharbor_chunks_open" / "keep.raw");
  // Without the name prefix this folder is neither removed nor reported.
  touch(tmp_root / "unrelated" / "keep.raw");

  // The call fails as a whole although `ours` was removed. Its error joins one message per refused
  // entry, and each is searched for separately because a directory listing has no fixed order.
  auto done = cleanup::cleanup_temp_chunk_dirs(tmp_root);
  ASSERT_FALSE(done.has_value());
  EXPECT_FALSE(fs::exists(ours));
  for (const char* name : {"quillharbor_chunks_link", "quillharbor_chunks_file", "quillharbor_chunks_open"}) {
    EXPECT_NE(done.error().find("Refusing unsafe directory: " + (tmp_root / name).string()), std::string::npos)
        << done.error();
  }
  EXPECT_TRUE(fs::exists(outside / "victim.txt"));
  EXPECT_TRUE(fs::is_symlink(tmp_root / "quillharbor_chunks_link"));
  EXPECT_TRUE(fs::exists(tmp_root / "quillharbor_chunks_open" / "keep.raw"));
  EXPECT_TRUE(fs::exists(tmp_root / "unrelated" / "keep.raw"));
}

TEST_F(Cleanup, AFolderOfAnotherUserIsNotTouched) {
  // Only root can give a folder away. Root could also delete it regardless of its mode, so the
  // ownership check alone is what keeps it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to hand a folder to another user";
  const auto foreign = private_dir(tmp_root / "quillharbor_chunks_foreign");
  touch(foreign / "chunk_0000.raw");
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  auto done = cleanup::cleanup_temp_chunk_dirs(tmp_root);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "Refusing unsafe directory: " + foreign.string());
  EXPECT_TRUE(fs::exists(foreign / "chunk_0000.raw"));
}

TEST_F(Cleanup, ALinkInsideASpillFolderStopsThatFolderAndIsNamed) {
  const auto dir = private_dir(tmp_root / "quillharbor_chunks_2");
  touch(outside / "victim.txt");
  fs::create_symlink(outside / "victim.txt", dir / "a-link");
  auto done = cleanup::cleanup_temp_chunk_dirs(tmp_root);
  ASSERT_FALSE(done.has_value());
  // The message names the link itself and not the folder, which as such passed the checks.
  EXPECT_EQ(done.error(), "Refusing to follow symlink: " + (dir / "a-link").string());
  EXPECT_TRUE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(outside / "victim.txt"));
}

// Another instance of this user (another data directory, or a headless one) records into a folder
// of the same temporary folder: it is a child process here that holds the folder and waits.
class OtherInstance {
 public:
  // Creates the held folder and then forks, so the child inherits the hold. The parent's own copy
  // ends with `held` when the constructor returns, while the child's lasts until it is killed.
  explicit OtherInstance(const fs::path& dir) {
    auto held = audio_toolkit::audio::HeldDirectory::create(dir);
    EXPECT_TRUE(held.has_value()) << held.error();
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      (void)!::write(ready[1], "r", 1);
      // The child must never leave this loop: returning would run the rest of the test a second
      // time in a copied process.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child has written its byte, so the other instance is known to be running
    // before the test goes on.
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    // The hold now lives on in the child alone.
  }
  ~OtherInstance() { end(); }
  // Ends the instance as a crash would.
  void end() {
    // Makes a second call harmless, as when a test ends the instance and the destructor follows.
    // It also guards against a failed fork: kill with -1 would signal every process this user may
    // reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST_F(Cleanup, AFolderALivingInstanceHoldsStaysAndGoesOnceThatInstanceIsGone) {
  const auto live = tmp_root / "quillharbor_chunks_live";
  OtherInstance other(live);
  touch(live / "chunk_0000.raw");
  const auto left_over = private_dir(tmp_root / "quillharbor_chunks_left_over");
  touch(left_over / "chunk_0000.raw");
  ASSERT_FALSE(fs::exists(tmp_root / ".quillharbor_chunks_live"));  // named once held

  for (int round : {1, 2}) {
    SCOPED_TRACE(round);  // the start-up clean-up and the sign-out one run the same way
    // Both calls must succeed: a folder in use is passed over silently and not reported as a
    // failure. In the second round `left_over` is already gone.
    ASSERT_TRUE(round == 1 ? cleanup::cleanup_temporary_files(app_data, tmp_root).has_value()
                           : cleanup::cleanup_temp_chunk_dirs(tmp_root).has_value());
    EXPECT_TRUE(fs::exists(live / "chunk_0000.raw"));
    EXPECT_FALSE(fs::exists(left_over));
  }

  // end() returns only after the child was reaped, so its hold is released before the next
  // clean-up looks at the folder.
  other.end();
  ASSERT_TRUE(cleanup::cleanup_temp_chunk_dirs(tmp_root).has_value());
  EXPECT_FALSE(fs::exists(live));
}

TEST_F(Cleanup, EveryUsersTmpGoesAndTwoFailuresAreJoined) {
  touch(app_data / "users" / "a" / "tmp" / "part.raw");
  touch(app_data / "users" / "a" / "local_scribes.db");
  fs::create_directories(app_data / "users" / "b");
  // The tmp folder of b is itself a link and that of c contains one, which gives two different
  // messages. Neither keeps the tmp of a from being removed.
  fs::create_directory_symlink(outside, app_data / "users" / "b" / "tmp");  // a junction-like link
  fs::create_directories(app_data / "users" / "c" / "tmp");
  fs::create_symlink(outside, app_data / "users" / "c" / "tmp" / "x");
  touch(outside / "victim.txt");

  auto done = cleanup::cleanup_temporary_files(app_data, tmp_root);
  ASSERT_FALSE(done.has_value());
  EXPECT_FALSE(fs::exists(app_data / "users" / "a" / "tmp"));
  // Only tmp is temporary; the database beside it has to survive.
  EXPECT_TRUE(fs::exists(app_data / "users" / "a" / "local_scribes.db"));
  EXPECT_TRUE(fs::exists(outside / "victim.txt"));
  const std::string b = "Refusing unsafe directory: " + (app_data / "users" / "b" / "tmp").string();
  const std::string c = "Refusing to follow symlink: " + (app_data / "users" / "c" / "tmp" / "x").string();
  // The users are visited in directory order, which is not fixed, so either order of the two
  // messages is right.
  EXPECT_TRUE(done.error() == b + "; " + c || done.error() == c + "; " + b) << done.error();
}

TEST_F(Cleanup, AUsersDirectoryThatIsALinkIsRefused) {
  // With "users" itself a link, nothing below it is visited and the single error names that link.
  fs::create_directory_symlink(outside, app_data / "users");
  auto done = cleanup::cleanup_temporary_files(app_data, tmp_root);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "Refusing unsafe users directory: " + (app_data / "users").string());
}

TEST_F(Cleanup, UserIdsMustBeOnePlainComponent) {
  // Dots and separators could lead out of the users folder, and "C:x" names a drive. NUL and COM1
  // are device names on Windows, even with an extension as in "com1.txt", and are refused on every
  // platform alike.
  for (std::string id : {"..", ".", "a/b", "a\\b", "C:x", "", "a/", "NUL", "com1.txt"}) {
    auto r = cleanup::user_data_dir(app_data, id);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_EQ(r.error(), "Invalid user ID");
  }
  EXPECT_EQ(cleanup::user_data_dir(app_data, "user-1").value(), app_data / "users" / "user-1");
}

TEST_F(Cleanup, DeletingUserDataGoesOnPastAHistoryDatabaseThatIsAFolder) {
  const auto user = app_data / "users" / "u1";
  // Makes a folder where a database file belongs, so this one removal fails and the ones after it
  // can be seen to go on.
  fs::create_directories(user / "history.db");
  touch(user / "history.db-wal");
  touch(user / "recordings" / "r.wav");
  touch(user / "tmp" / "t.raw");
  touch(user / "local_scribes.db");
  auto done = cleanup::delete_user_data_files(app_data, "u1");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "Expected file: " + (user / "history.db").string());
  EXPECT_FALSE(fs::exists(user / "history.db-wal"));
  EXPECT_FALSE(fs::exists(user / "recordings"));
  EXPECT_FALSE(fs::exists(user / "tmp"));
  // This database is not part of the deletion and stays even when the user's other data goes.
  EXPECT_TRUE(fs::exists(user / "local_scribes.db"));
}

}  // namespace
}  // namespace qh
