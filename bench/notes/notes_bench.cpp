// Listing encrypted local notes beside a plain SQLite read of the same rows, for "v1:" values and
// for "v2:" values (password unlocked). The plain read does what the listing does short of
// decrypting: it opens the file, selects the rows in the listing's order and builds the same
// records with the same strings (the stored values themselves).
// Saving a note into a database already holding 1,000, 10,000 and 100,000 notes beside a plain
// SQLite insert of an already sealed row into the same table (open, insert, close): a save must
// not cost more the more notes a user has.
//
// Run: build/release/bench/notes/notes_bench   (the "ratio" counter is figure / anchor)

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "crypto.hpp"
#include "managers/local_scribes.hpp"
#include "managers/offline_password.hpp"
#include "support/bench_support.hpp"

namespace {

using namespace qh;

constexpr const char* PASSWORD = "Bench-password-42";
constexpr double GOAL = 3.0;

// Hands out the same constant key on each call, so the "v1:" values sealed in fill and the ones
// the manager opens or writes later agree on the master key without reading one from the machine.
class FixedKey final : public crypto::MasterKeySource {
 public:
  Result<crypto::Key> get_master_key() override {
    crypto::Key k;
    k.fill(0x42);
    return k;
  }
};

// Both the fill and the expected row count of the listing check come from here, so the two cannot
// drift apart.
int note_count() { return qh::bench::size(10'000, 100); }

// Owns a temporary directory with one database per user and the manager that reads them. A failed
// setup is recorded in ok instead of thrown, and each benchmark must test it before it uses the
// notes.
struct Fixture {
  std::filesystem::path root;
  std::shared_ptr<OfflinePasswordManager> passwords = std::make_shared<OfflinePasswordManager>();
  std::shared_ptr<LocalScribesManager> manager;
  bool ok = true;

  Fixture() {
    // Must come before the fills below: sealing a "v1:" value needs the master key.
    crypto::set_master_key_source(std::make_shared<FixedKey>());
    // mkdtemp overwrites the X characters in place, which is why the template is a mutable string
    // and not a constant.
    std::string templ = (std::filesystem::temp_directory_path() / "qh-notes-bench-XXXXXX").string();
    root = ::mkdtemp(templ.data());
    manager = *LocalScribesManager::create(root, passwords);
    auto config = OfflinePasswordManager::create_config(PASSWORD);
    // The order matters. The config is tested before it is dereferenced, and only "bench-v2" is
    // unlocked, before its notes are listed for the first time. The first step that fails stops
    // the chain and leaves ok false.
    ok =
        config && passwords->unlock("bench-v2", PASSWORD, *config) && fill("bench-v1", false) && fill("bench-v2", true);
  }
  ~Fixture() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  bool fill(const char* user, bool v2) { return fill(user, v2, note_count()); }
  // Appends count sealed notes to the user's table, all or none. Existing rows stay, so a second
  // call for the same user adds to them.
  bool fill(const char* user, bool v2, int count) {
    const auto db_path = manager->user_db_path(user);
    if (!db_path || !manager->get_all(user)) return false;  // creates the table
    sqlite3* db = nullptr;
    if (sqlite3_open(db_path->c_str(), &db) != SQLITE_OK) return false;
    // One transaction around all rows spares a commit per row, which would dominate the setup at
    // 100,000 notes.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO local_scribes (created, title, content, template_name) VALUES (?1, ?2, ?3, 'soap')",
                       -1, &st, nullptr);
    const std::string body(600, 'n');
    // A failed prepare leaves st null; the loop is then skipped and the transaction rolled back.
    bool written = st != nullptr;
    for (int i = 0; written && i < count; ++i) {
      auto seal = [&](const std::string& text) {
        return v2 ? crypto::encrypt_v2(text, user, crypto::as_bytes(PASSWORD)) : crypto::encrypt_v1(text, user);
      };
      const auto title = seal("Visit note " + std::to_string(i));
      const auto content = seal(body + std::to_string(i));
      if (!title || !content) {
        written = false;
        break;
      }
      // With 10,000 notes, i = 0, 500, 1000 and so on share one timestamp, 20 notes for each of
      // the 500 values.
      sqlite3_bind_int64(st, 1, 1'700'000'000 + i % 500);  // ties in `created` are ordered by id
      // SQLITE_TRANSIENT makes SQLite copy the text, since title and content die at the end of
      // this pass.
      sqlite3_bind_text(st, 2, title->c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, content->c_str(), -1, SQLITE_TRANSIENT);
      written = sqlite3_step(st) == SQLITE_DONE;
      // A stepped statement refuses new bindings until it is reset.
      sqlite3_reset(st);
    }
    // Finalized before the close, which would otherwise report the database as busy. A null
    // statement is accepted.
    sqlite3_finalize(st);
    sqlite3_exec(db, written ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return written;
  }
};

// Built on the first call, which the benchmarks make before their timed loop, then shared by all
// of them and destroyed at exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string column_text(sqlite3_stmt* st, int col) {
  // The text is fetched before its byte count, because that call may convert the value and the
  // count must describe the converted form. NULL becomes an empty string.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, col))) : std::string();
}

// The anchor: the same rows in the same order, built into the same records.
std::vector<LocalScribe> plain_read(const std::filesystem::path& db_path) {
  std::vector<LocalScribe> out;
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database. The handle is
  // closed even then, as a failed open can still allocate one.
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id, created, title, content, template_name FROM local_scribes "
                     "ORDER BY created DESC, id DESC",
                     -1, &st, nullptr);
  // A failed prepare yields an empty list, which the caller's row count check catches.
  while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
    LocalScribe s;
    s.id = sqlite3_column_int64(st, 0);
    s.created = sqlite3_column_int64(st, 1);
    s.content = column_text(st, 3);
    s.title = column_text(st, 2);
    if (sqlite3_column_type(st, 4) != SQLITE_NULL) s.template_name = column_text(st, 4);
    out.push_back(std::move(s));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

void listing_versus_plain_read(benchmark::State& state, const char* user) {
  auto& f = fixture();
  if (!f.ok) {
    state.SkipWithError("could not write the notes");
    return;
  }
  const auto db_path = *f.manager->user_db_path(user);
  const auto expected = static_cast<std::size_t>(note_count());
  qh::bench::Pair pair;
  bool first = true;
  for (auto _ : state) {
    auto listing = [&] {
      const auto start = std::chrono::steady_clock::now();
      auto list = f.manager->get_all(user);
      pair.figure.push_back(qh::bench::seconds_since(start));
      // Checked after the time is taken, so the check costs the figure nothing. The size test
      // comes first and keeps front() off an empty list.
      if (!list || list->size() != expected || list->front().decrypt_status != DecryptStatus::decrypted) {
        state.SkipWithError("listing failed");
      }
      benchmark::DoNotOptimize(list);
    };
    auto read = [&] {
      const auto start = std::chrono::steady_clock::now();
      auto rows = plain_read(db_path);
      pair.anchor.push_back(qh::bench::seconds_since(start));
      if (rows.size() != expected) state.SkipWithError("plain read failed");
      benchmark::DoNotOptimize(rows);
    };
    // Swapping the order each pass shares out the advantage of running second on warm caches: of
    // 15 passes, the listing leads in 8 and the read in 7.
    if (first) {
      listing();
      read();
    } else {
      read();
      listing();
    }
    first = !first;
  }
  qh::bench::report(state, pair, GOAL, "note listing", "plain SQLite read");
  state.counters["notes"] = static_cast<double>(expected);
}

void BM_NoteListingV1VersusPlainRead(benchmark::State& state) { listing_versus_plain_read(state, "bench-v1"); }
void BM_NoteListingV2VersusPlainRead(benchmark::State& state) { listing_versus_plain_read(state, "bench-v2"); }
BENCHMARK(BM_NoteListingV1VersusPlainRead)->Iterations(qh::bench::reps(15))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoteListingV2VersusPlainRead)->Iterations(qh::bench::reps(15))->Unit(benchmark::kMillisecond);

// One save through the manager against one plain insert of a sealed row, alternating, in a
// database that starts with `state.range(0)` notes.
void BM_NoteSaveVersusPlainInsert(benchmark::State& state) {
  auto& f = fixture();
  const int notes = qh::bench::size(static_cast<int>(state.range(0)), 100);
  // Named after the requested size, not the possibly reduced one, so the three sizes keep separate
  // databases even when each is filled with the same number of notes.
  const std::string user = "bench-save-" + std::to_string(state.range(0));
  if (!f.ok || !f.fill(user.c_str(), false, notes)) {
    state.SkipWithError("could not write the notes");
    return;
  }
  const auto db_path = *f.manager->user_db_path(user);
  const auto sealed = crypto::encrypt_v1("Visit note", user);
  const std::string body(600, 's');
  if (!sealed) {
    state.SkipWithError("could not seal a value");
    return;
  }
  qh::bench::Pair pair;
  bool first = true;
  // Both sides write to the same table, so it grows by two rows per pass: 41 passes add 82 to the
  // starting count.
  for (auto _ : state) {
    auto save = [&] {
      const auto start = std::chrono::steady_clock::now();
      auto id = f.manager->add(user, "Visit note", body, std::string("soap"));
      pair.figure.push_back(qh::bench::seconds_since(start));
      if (!id) state.SkipWithError("save failed");
    };
    auto insert = [&] {
      const auto start = std::chrono::steady_clock::now();
      sqlite3* db = nullptr;
      // Each later step runs only if done still holds, and st stays null when the prepare is not
      // reached, so the cleanup below works on every path.
      bool done = sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
      sqlite3_stmt* st = nullptr;
      done = done && sqlite3_prepare_v2(db,
                                        "INSERT INTO local_scribes (created, title, content, template_name) "
                                        "VALUES (1700000000, ?1, ?2, 'soap')",
                                        -1, &st, nullptr) == SQLITE_OK;
      if (done) {
        sqlite3_bind_text(st, 1, sealed->c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, sealed->c_str(), -1, SQLITE_TRANSIENT);
        // No transaction is open, so this step also commits, and the commit falls inside the timed
        // span.
        done = sqlite3_step(st) == SQLITE_DONE;
      }
      sqlite3_finalize(st);
      sqlite3_close(db);
      pair.anchor.push_back(qh::bench::seconds_since(start));
      if (!done) state.SkipWithError("plain insert failed");
    };
    if (first) {
      save();
      insert();
    } else {
      insert();
      save();
    }
    first = !first;
  }
  qh::bench::report(state, pair, GOAL, "note save", "plain SQLite insert");
  state.counters["notes"] = static_cast<double>(notes);
}
// The fixed iteration count also stops the library from calling the function repeatedly to find
// one; each such call would fill the same database again and raise its starting size.
BENCHMARK(BM_NoteSaveVersusPlainInsert)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(qh::bench::reps(41))
    ->Unit(benchmark::kMillisecond);

}  // namespace
