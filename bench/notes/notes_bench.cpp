// Listing 10,000 encrypted local notes, beside a plain SQLite read of the same rows: the cost of
// opening, the plain-value scan and decrypting every title and content.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "crypto.hpp"
#include "managers/local_scribes.hpp"
#include "managers/offline_password.hpp"

namespace {

using namespace qh;

constexpr int NOTES = 10'000;
constexpr const char* USER = "bench-user";

class FixedKey final : public crypto::MasterKeySource {
 public:
  Result<crypto::Key> get_master_key() override {
    crypto::Key k;
    k.fill(0x42);
    return k;
  }
};

struct Fixture {
  std::filesystem::path root;
  std::shared_ptr<OfflinePasswordManager> passwords = std::make_shared<OfflinePasswordManager>();
  std::shared_ptr<LocalScribesManager> manager;
  std::filesystem::path db_path;

  Fixture() {
    crypto::set_master_key_source(std::make_shared<FixedKey>());
    std::string templ = (std::filesystem::temp_directory_path() / "qh-notes-bench-XXXXXX").string();
    root = ::mkdtemp(templ.data());
    manager = *LocalScribesManager::create(root, passwords);
    db_path = *manager->user_db_path(USER);
    (void)manager->get_all(USER);  // creates the table
    sqlite3* db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO local_scribes (created, title, content, template_name) VALUES (?1, ?2, ?3, 'soap')",
                       -1, &st, nullptr);
    const std::string body(600, 'n');
    for (int i = 0; i < NOTES; ++i) {
      const auto title = *crypto::encrypt_v1("Visit note " + std::to_string(i), USER);
      const auto content = *crypto::encrypt_v1(body + std::to_string(i), USER);
      sqlite3_bind_int64(st, 1, 1'700'000'000 + i);
      sqlite3_bind_text(st, 2, title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, content.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ListEncryptedNotes(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto list = f.manager->get_all(USER);
    if (!list || list->size() != NOTES) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * NOTES);
}

void BM_PlainSqliteReadOfSameRows(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(f.db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, created, title, content, template_name FROM local_scribes ORDER BY created DESC",
                       -1, &st, nullptr);
    std::size_t rows = 0, bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      ++rows;
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, 2) + sqlite3_column_bytes(st, 3));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    if (rows != NOTES) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * NOTES);
}

BENCHMARK(BM_ListEncryptedNotes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSqliteReadOfSameRows)->Unit(benchmark::kMillisecond);

}  // namespace
