// The file-backed key-value store behind the settings: one live store per file, saved atomically
// and privately, kept aside when unreadable.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "platform/file_key_value_store.hpp"
#include "support/owner_only.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace qh::test {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> files_named_from(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  }
  return out;
}

// ---- The file-backed store facility -------------------------------------------------------------

TEST(FileKeyValueStore, OneLiveStorePerFileSavedAtomically) {
  TempDir dir;
  {
    platform::FileKeyValueStores stores(dir.path());
    auto a = stores.open("settings_store.json");
    auto b = stores.open("settings_store.json");
    ASSERT_TRUE(a && b);
    (*a)->set("k", json{{"x", 1}});
    EXPECT_EQ((*b)->get("k"), (json{{"x", 1}}));
    EXPECT_EQ((*b)->get("absent"), std::nullopt);
    stores.flush();
    const fs::path file = dir / "settings_store.json";
    EXPECT_EQ(json::parse(read_file(file)), (json{{"k", {{"x", 1}}}}));
    EXPECT_FALSE(fs::exists(dir / "settings_store.json.tmp"));
    EXPECT_TRUE(only_the_owner_may_open(file));
    (*a)->set("k", 2);
  }  // closing saves the last change
  platform::FileKeyValueStores reopened(dir.path());
  EXPECT_EQ((*reopened.open("settings_store.json"))->get("k"), json(2));
}

TEST(FileKeyValueStore, SavesByItselfAfterAChange) {
  TempDir dir;
  platform::FileKeyValueStores stores(dir.path(), std::chrono::milliseconds(10));
  (*stores.open("s.json"))->set("k", true);
  const fs::path file = dir / "s.json";
  for (int i = 0; i < 500 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(json::parse(read_file(file)), (json{{"k", true}}));
}

TEST(FileKeyValueStore, UnreadableFileIsKeptAsideNotOverwritten) {
  TempDir dir;
  { std::ofstream(dir / "s.json") << "{not json"; }
  platform::FileKeyValueStores stores(dir.path());
  auto store = stores.open("s.json");
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->get("settings"), std::nullopt);
  auto aside = files_named_from(dir.path(), "s.json.unreadable-");
  ASSERT_EQ(aside.size(), 1U);
  EXPECT_EQ(read_file(aside[0]), "{not json");
}

TEST(FileKeyValueStore, InvalidUtf8IsSavedWithReplacementCharacters) {
  TempDir dir;
  {
    platform::FileKeyValueStores stores(dir.path(), std::chrono::milliseconds(1));
    auto store = stores.open("s.json");
    ASSERT_TRUE(store);
    (*store)->set("good", "kept");
    (*store)->set("bad", std::string("a\xff\xc3"
                                     "b"));
    stores.flush();  // and the saver thread, and the save at close
  }
  const json saved = json::parse(read_file(dir / "s.json"));
  EXPECT_EQ(saved["good"], "kept");
  EXPECT_EQ(saved["bad"], "a\uFFFD\uFFFDb");
}

// A file the store cannot use is kept aside and the store starts empty, at once and without
// crashing: a pipe (which would block an open for reading until a writer comes), a folder, and
// arrays nested so deep that copying the value would overflow the stack.
TEST(FileKeyValueStore, FilesItCannotUseAreKeptAsideAtOnce) {
  enum class Kind { Pipe, Folder, DeepUnderKey, DeepAtTop };
  for (Kind kind : {Kind::Pipe, Kind::Folder, Kind::DeepUnderKey, Kind::DeepAtTop}) {
    SCOPED_TRACE(static_cast<int>(kind));
    TempDir dir;
    const fs::path file = dir / "settings_store.json";
    constexpr std::size_t kDeep = 1'000'000;
    switch (kind) {
      case Kind::Pipe:
#ifdef _WIN32
        continue;  // no named pipes in a folder there
#else
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        break;
#endif
      case Kind::Folder:
        fs::create_directory(file);
        break;
      case Kind::DeepUnderKey:
        std::ofstream(file) << "{\"settings\":{},\"other\":" << std::string(kDeep, '[') << std::string(kDeep, ']')
                            << "}";
        break;
      case Kind::DeepAtTop:
        std::ofstream(file) << std::string(kDeep, '[') << std::string(kDeep, ']');
        break;
    }
    platform::FileKeyValueStores stores(dir.path());
    auto store = stores.open("settings_store.json");
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ((*store)->get("settings"), std::nullopt);
    EXPECT_EQ((*store)->get("other"), std::nullopt);
    EXPECT_EQ(files_named_from(dir.path(), "settings_store.json.unreadable-").size(), 1U);
    // The store works on, and writes a fresh file in place of the one kept aside.
    (*store)->set("settings", json{{"k", 1}});
    ASSERT_TRUE((*store)->save());
    EXPECT_EQ(json::parse(read_file(file)), (json{{"settings", {{"k", 1}}}}));
  }
}

// A store nested as deep as it may be reads back whole, and its saved file stays small.
TEST(FileKeyValueStore, DeepestAcceptedNestingRoundTrips) {
  TempDir dir;
  const fs::path file = dir / "s.json";
  constexpr std::size_t kDepth = 500;  // with the object around it, within the store's bound
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  std::ofstream(file) << "{\"k\":" << deep << "}";
  {
    platform::FileKeyValueStores stores(dir.path());
    auto store = stores.open("s.json");
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->get("k"));
    EXPECT_EQ((*store)->get("k")->dump(), deep);
    (*store)->set("x", 1);
    ASSERT_TRUE((*store)->save());
  }
  EXPECT_TRUE(files_named_from(dir.path(), "s.json.unreadable-").empty());
  EXPECT_LT(fs::file_size(file), 1'000'000U);
}

// Changes that keep coming do not postpone the save for ever: with a save delay far longer than
// the test, the file is still written while changes go on.
// A store whose own save delay is far longer than any test.
class SlowSavingStore : public ::testing::Test {
 protected:
  TempDir dir;
  platform::FileKeyValueStores stores{dir.path(), std::chrono::hours(1)};
  std::shared_ptr<platform::KeyValueStore> store = *stores.open("s.json");
  const fs::path file = dir / "s.json";
};

TEST_F(SlowSavingStore, ChangesThatKeepComingAreSavedWithinABoundedTime) {
  int n = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        store->set("n", ++n);
        return fs::exists(file);
      },
      std::chrono::seconds(30), std::chrono::milliseconds(20)));
  EXPECT_TRUE(json::parse(read_file(file)).contains("n"));
}

// A write that fails (here the temporary file's place is taken, as a full disk would refuse it) is
// reported to whoever saves, and the change stays held and is written once writing works again.
TEST_F(SlowSavingStore, AFailedSaveIsReportedAndTriedAgain) {
  const fs::path blocker = dir / "s.json.tmp";
  fs::create_directories(blocker / "in-the-way");
  store->set("k", 1);
  auto saved = store->save();
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("s.json"), std::string::npos) << saved.error();
  EXPECT_FALSE(fs::exists(file));
  fs::remove_all(blocker);
  ASSERT_TRUE(store->save());
  EXPECT_EQ(json::parse(read_file(file)), (json{{"k", 1}}));
}

TEST(FileKeyValueStore, RefusesNamesThatAreNotOneFileName) {
  TempDir dir;
  platform::FileKeyValueStores stores(dir.path());
  for (const char* name : {"", "..", "../x.json", "a/b.json"}) EXPECT_FALSE(stores.open(name)) << name;
#ifdef _WIN32
  // Windows also separates folders with a backslash, a drive letter's colon leaves the folder, and a
  // device's name is the device.
  for (const char* name : {"a\\b.json", "..\\x.json", "C:x.json", "s.json:stream", "NUL.json", "con"}) {
    EXPECT_FALSE(stores.open(name)) << name;
  }
#endif
}

}  // namespace
}  // namespace qh::test
