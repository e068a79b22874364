#pragma once

// Helpers shared by the tests of the local notes: a private temporary folder and a master key
// source with a fixed key that counts how often it is asked.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/utf8_path.hpp"
#include "crypto.hpp"
#include "support/temp_dir.hpp"

namespace qh::notes_test {

using TempDir = test::TempDir;

class FixedKeySource final : public crypto::MasterKeySource {
 public:
  explicit FixedKeySource(crypto::Key key) : key_(key) {}
  Result<crypto::Key> get_master_key() override {
    ++calls;
    if (failure) return Err(*failure);
    return key_;
  }
  std::atomic<int> calls{0};
  std::optional<std::string> failure;

 private:
  crypto::Key key_;
};

inline crypto::Key counting_key() {
  crypto::Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

// Installs a fixed-key source for the life of the object and restores the previous one after.
class ScopedKeySource {
 public:
  explicit ScopedKeySource(crypto::Key key = counting_key())
      : source_(std::make_shared<FixedKeySource>(key)), previous_(crypto::set_master_key_source(source_)) {}
  ~ScopedKeySource() { crypto::set_master_key_source(previous_); }
  FixedKeySource& source() { return *source_; }

 private:
  std::shared_ptr<FixedKeySource> source_;
  std::shared_ptr<crypto::MasterKeySource> previous_;
};

// Every title and content in every user's notes database is a stored "v1:" or "v2:" value.
inline void expect_all_stored_encrypted(const std::filesystem::path& users_dir) {
  if (!std::filesystem::exists(users_dir)) return;
  for (const auto& entry : std::filesystem::directory_iterator(users_dir)) {
    const auto db_path = entry.path() / "local_scribes.db";
    if (!std::filesystem::exists(db_path)) continue;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path_to_utf8(db_path).c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT title, content FROM local_scribes", -1, &st, nullptr), SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int col = 0; col < 2; ++col) {
        const std::string value(reinterpret_cast<const char*>(sqlite3_column_text(st, col)));
        EXPECT_TRUE(value.starts_with("v1:") || value.starts_with("v2:")) << db_path << ": " << value;
      }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
}

}  // namespace qh::notes_test
