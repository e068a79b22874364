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
