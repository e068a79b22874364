/*
 * Stores notes in one SQLite database per user, with title and content encrypted as text that
 * begins with "v1:" or "v2:". Writes run under the user's guard, use "v2:" while a password is
 * unlocked and "v1:" otherwise, and reach the database through open_db, which also prepares the
 * table. A listing first saves kept notes, then copies the rows and decrypts them after the
 * database is closed. A password change rewrites the "v2:" values in one transaction and keeps the
 * previous verifier aside until notes and configuration agree.
 */
#include "core/log.hpp"
#include "managers/local_scribes.hpp"

#include <openssl/crypto.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/clock.hpp"
#include "core/fair_mutex.hpp"
#include "core/private_file.hpp"
#include "core/utf8_path.hpp"
#include "crypto.hpp"
#include "managers/user_dir.hpp"

namespace qh {

std::string_view to_string(DecryptStatus status) {
  switch (status) {
    case DecryptStatus::decrypted:
      return "decrypted";
    case DecryptStatus::locked:
      return "locked";
    case DecryptStatus::failed:
      return "failed";
    case DecryptStatus::key_missing:
      return "key_missing";
  }
  // Covers a value outside the four cases. Without a default label the compiler can warn when a
  // new status is added to the enumeration.
  return "failed";
}

ojson to_json(const LocalScribe& s) {
  ojson j = ojson::object();
  j["id"] = s.id;
  j["created"] = s.created;
  j["title"] = s.title;
  j["content"] = s.content;
  // A note without a template gets an explicit null, so the key is present in every record.
  j["template_name"] = s.template_name ? ojson(*s.template_name) : ojson(nullptr);
  j["decrypt_status"] = std::string(to_string(s.decrypt_status));
  return j;
}

namespace {

constexpr std::string_view kLogTarget = "managers::local_scribes";

// Compares exactly three bytes, so p must be three bytes long. The size test comes first: "v1"
// gives false, "v1:abc" matches "v1:".
bool has_prefix(std::string_view s, std::string_view p) { return s.size() >= 3 && s.substr(0, 3) == p; }

DecryptedField locked() { return {std::string(LOCKED_PLACEHOLDER), DecryptStatus::locked}; }

// ---- a small SQLite layer ------------------------------------------------------------------

class Statement;

// The turn of one database file inside this program. SQLite's busy wait polls without any order,
// so while other sessions keep writing, a save could miss every poll for longer than the busy
// timeout and fail with "database is locked". The program's connections to a database therefore
// take turns in the order they asked, and SQLite's lock (with its busy timeout) is contended only
// by other programs.
std::shared_ptr<FairMutex> database_turn(const std::filesystem::path& path) {
  // Static, so all managers in the program share the same turns. Entries stay for the life of the
  // program, one for each database path.
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<FairMutex>> turns;
  std::error_code ec;
  // weakly_canonical accepts a path whose file does not exist yet and resolves links and dots, so
  // two spellings of one path share a key. With two keys, two connections to one file would not
  // wait for each other.
  auto canonical = std::filesystem::weakly_canonical(path, ec);
  const std::string key = path_to_utf8(ec ? path.lexically_normal() : canonical);
  // Held for the lookup only. The caller locks the turn after this mutex is released, so waiting
  // for one database does not hold up another.
  std::lock_guard lock(mutex);
  auto& turn = turns[key];
  if (!turn) turn = std::make_shared<FairMutex>();
  return turn;
}

// A connection holds its database's turn from its opening to its closing: never open a second
// connection to the same database while one is held on the same thread.
class Connection {
 public:
  static Result<Connection> open(const std::filesystem::path& path, bool read_only = false) {
    auto turn = database_turn(path);
    // Taken before the file is opened. From here to the construction of c nothing may return, or
    // the turn would stay locked.
    turn->lock();
    sqlite3* db = nullptr;
    // A read-only open does not create a missing file. NOMUTEX turns off SQLite's own locking of
    // the connection, so one connection must not be used by two threads at once. NOFOLLOW refuses
    // a path that is a symbolic link.
    const int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                      SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    // SQLite takes file names as UTF-8 on every system.
    const int rc = sqlite3_open_v2(path_to_utf8(path).c_str(), &db, flags, nullptr);
    // Built before rc is checked, because SQLite can return a handle even when opening fails. The
    // destructor then closes it and gives up the turn on the error path as well.
    Connection c(db, std::move(turn));
    // The handle is null when SQLite could not allocate it; the text then comes from the code
    // alone.
    if (rc != SQLITE_OK) return Err(db ? std::string(sqlite3_errmsg(db)) : std::string(sqlite3_errstr(rc)));
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    return c;
  }

  // The source is left with a null handle and a null turn, so its destructor neither closes nor
  // unlocks a second time.
  Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)), turn_(std::move(o.turn_)) {}
  Connection& operator=(Connection&&) = delete;
  ~Connection() {
    // Closed before the turn is passed on, so the next connection does not run into this one's
    // SQLite locks. Statements and transactions have to be declared after their connection: they
    // are then destroyed first, and the close is not put off by an open statement.
    if (db_) sqlite3_close_v2(db_);
    if (turn_) turn_->unlock();
  }

  Status exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return Err(error());
    return {};
  }
  std::string error() const { return sqlite3_errmsg(db_); }
  sqlite3* raw() const { return db_; }
  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  int changes() const { return sqlite3_changes(db_); }

 private:
  Connection(sqlite3* db, std::shared_ptr<FairMutex> turn) : db_(db), turn_(std::move(turn)) {}
  sqlite3* db_;
  std::shared_ptr<FairMutex> turn_;
};

// Points at its connection for error texts, so the connection must neither be moved nor end while
// a statement exists.
class Statement {
 public:
  static Result<Statement> prepare(Connection& c, const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c.raw(), sql, -1, &st, nullptr) != SQLITE_OK) return Err(c.error());
    return Statement(c, st);
  }
  Statement(Statement&& o) noexcept : conn_(o.conn_), st_(std::exchange(o.st_, nullptr)) {}
  ~Statement() {
    if (st_) sqlite3_finalize(st_);
  }

  // Parameters are numbered from 1, whereas the columns read further down are numbered from 0.
  void bind(int i, std::int64_t v) { sqlite3_bind_int64(st_, i, v); }
  void bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive this call.
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void bind_null(int i) { sqlite3_bind_null(st_, i); }

  // True for a row, false when done.
  Result<bool> step() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return Err(conn_->error());
  }
  Status run() {
    // A row, should one come, is ignored: this is for statements that write.
    auto r = step();
    if (!r) return Err(r.error());
    return {};
  }
  std::int64_t int64(int col) const { return sqlite3_column_int64(st_, col); }
  std::string text(int col) const {
    // The text is fetched before the byte count, so the count belongs to the UTF-8 form. Using the
    // count keeps zero bytes inside a value. NULL becomes an empty string, and callers that must
    // tell the two apart ask is_null.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col))) : std::string();
  }
  bool is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

 private:
  Statement(Connection& c, sqlite3_stmt* st) : conn_(&c), st_(st) {}
  Connection* conn_;
  sqlite3_stmt* st_;
};

// Rolls back unless committed.
class Transaction {
 public:
  // A deferred transaction takes no database lock until its first read or write. Callers that must
  // own the write lock from the start pass BEGIN IMMEDIATE.
  static Result<Transaction> begin(Connection& c, const char* sql = "BEGIN DEFERRED") {
    QH_TRY_STATUS(c.exec(sql));
    return Transaction(c);
  }
  Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  ~Transaction() {
    // A destructor has no way to report a failed rollback; SQLite also drops an open transaction
    // when the connection closes.
    if (conn_) sqlite3_exec(conn_->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Status commit() {
    auto r = conn_->exec("COMMIT");
    // Cleared only after success. A refused COMMIT can leave the transaction open, and the
    // destructor then still rolls it back.
    if (r) conn_ = nullptr;
    return r;
  }

 private:
  explicit Transaction(Connection& c) : conn_(&c) {}
  Connection* conn_;
};

// The verifier of the last password change, written in the same transaction as the notes it
// re-encrypted (one row).
constexpr const char* CREATE_SWITCH_TABLE =
    "CREATE TABLE IF NOT EXISTS offline_password_switch (id INTEGER PRIMARY KEY CHECK (id = 1), verifier TEXT NOT "
    "NULL)";

// AUTOINCREMENT keeps SQLite from reusing the id of a deleted note, so an old id held by a caller
// does not come to mean a newer note.
constexpr const char* CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS local_scribes (id INTEGER PRIMARY KEY AUTOINCREMENT, created INTEGER NOT NULL, "
    "title TEXT NOT NULL, content TEXT NOT NULL, template_name TEXT)";

// The database's user version once no plain value is left in it. Only older versions wrote plain
// values, so after that the table is not searched again: every open (and so every save) would
// otherwise read the whole table twice.
constexpr std::int64_t kPlainValuesEncrypted = 1;

Result<std::int64_t> user_version(Connection& db) {
  auto st = QH_TRY(Statement::prepare(db, "PRAGMA user_version"));
  if (!QH_TRY(st.step())) return std::int64_t{0};
  return st.int64(0);
}

// Plain values left by older versions become "v1:" values, once per database. A value that cannot
// be encrypted or updated keeps its plain value and is tried again at the next open.
Status encrypt_plaintext_fields(Connection& db, std::string_view user_id) {
  // A new database reports 0, so it is searched once, has no rows and is marked with 1 right away.
  // Later opens return here.
  if (QH_TRY(user_version(db)) >= kPlainValuesEncrypted) return {};
  const std::string mark = "PRAGMA user_version = " + std::to_string(kPlainValuesEncrypted);
  std::vector<std::pair<std::int64_t, std::string>> contents, titles;
  // Rows are gathered and the statement is finished before the first update, so the table is not
  // changed while it is being read.
  auto collect = [&](const char* sql, auto& out) -> Status {
    auto st = QH_TRY(Statement::prepare(db, sql));
    while (QH_TRY(st.step())) out.emplace_back(st.int64(0), st.text(1));
    return {};
  };
  QH_TRY_STATUS(collect(
      "SELECT id, content FROM local_scribes WHERE content NOT LIKE 'v1:%' AND content NOT LIKE 'v2:%'", contents));
  QH_TRY_STATUS(
      collect("SELECT id, title FROM local_scribes WHERE title NOT LIKE 'v1:%' AND title NOT LIKE 'v2:%'", titles));
  if (contents.empty() && titles.empty()) return db.exec(mark.c_str());
  auto tx = QH_TRY(Transaction::begin(db));
  // A failed value does not stop the others. If one of three cannot be encrypted, the other two
  // are committed as "v1:", the version stays at 0, and the next open searches again and finds
  // only the third.
  bool all_converted = true;
  auto convert = [&](const char* sql, const auto& rows) {
    for (const auto& [id, plain] : rows) {
      // "v1:" needs no offline password, so the conversion also works while the user is locked.
      auto value = crypto::encrypt_v1(plain, user_id);
      if (!value) {
        all_converted = false;
        continue;
      }
      auto st = Statement::prepare(db, sql);
      if (!st) {
        all_converted = false;
        continue;
      }
      st->bind(1, *value);
      st->bind(2, id);
      if (!st->run()) all_converted = false;
    }
  };
  convert("UPDATE local_scribes SET content = ?1 WHERE id = ?2", contents);
  convert("UPDATE local_scribes SET title = ?1 WHERE id = ?2", titles);
  // Marked in the same transaction as the values it speaks for.
  if (all_converted) QH_TRY_STATUS(db.exec(mark.c_str()));
  return tx.commit();
}

// A wrapped value ("v1:" around a "v2:" text) becomes a fresh plain "v2:" value. Best effort.
void unwrap_nested_v2_fields(Connection& db, std::string_view user_id, const OfflinePasswordManager& passwords,
                             crypto::ValueOpener& opener) {
  // Each early return simply gives up, and no error reaches the listing: decrypt_scribe_field
  // opens wrapped values too, so the notes read the same without this rewrite.
  auto st = Statement::prepare(
      db, "SELECT id, content, title FROM local_scribes WHERE content LIKE 'v1:%' OR title LIKE 'v1:%'");
  if (!st) return;
  auto password = passwords.unlocked_password(user_id);
  if (!password) return;
  auto tx = Transaction::begin(db);
  if (!tx) return;
  auto unwrap = [&](const std::string& value) -> std::optional<std::string> {
    // "v1:" around "v2:" around a text gives a new "v2:" value under the same password. "v1:"
    // around plain text gives nothing and stays as it is, as does a value that the password does
    // not open.
    if (!has_prefix(value, "v1:")) return std::nullopt;
    auto inner = opener.decrypt_v1(value);
    if (!inner || !has_prefix(*inner, "v2:")) return std::nullopt;
    auto plain = opener.decrypt_v2(*inner, password->bytes());
    if (!plain) return std::nullopt;
    auto fresh = crypto::encrypt_v2(*plain, user_id, password->bytes());
    if (!fresh) return std::nullopt;
    return *fresh;
  };
  // The new values wait here until the reading statement has reached its end, so it does not meet
  // rows that were just rewritten.
  std::vector<std::tuple<std::int64_t, std::optional<std::string>, std::optional<std::string>>> changes;
  while (true) {
    auto row = st->step();
    if (!row) return;  // rolled back
    if (!*row) break;
    auto content = unwrap(st->text(1));
    auto title = unwrap(st->text(2));
    if (content || title) changes.emplace_back(st->int64(0), std::move(content), std::move(title));
  }
  // All rows or none: a failed prepare or update returns, and the transaction's destructor undoes
  // the updates made before it.
  for (const auto& [id, content, title] : changes) {
    if (content) {
      auto up = Statement::prepare(db, "UPDATE local_scribes SET content = ?1 WHERE id = ?2");
      if (!up) return;
      up->bind(1, *content);
      up->bind(2, id);
      if (!up->run()) return;
    }
    if (title) {
      auto up = Statement::prepare(db, "UPDATE local_scribes SET title = ?1 WHERE id = ?2");
      if (!up) return;
      up->bind(1, *title);
      up->bind(2, id);
      if (!up->run()) return;
    }
  }
  (void)tx->commit();
}

struct StoredFields {
  std::string title;
  std::string content;
};

// Encrypts both fields of one write in the same form: "v2:" while the user is unlocked, else "v1:".
// Content first, then title.
Result<StoredFields> encrypt_fields(std::string_view user_id, std::string_view title, std::string_view content,
                                    const std::optional<SecretBytes>& password) {
  StoredFields out;
  if (password) {
    out.content = QH_TRY(crypto::encrypt_v2(content, user_id, password->bytes()));
    out.title = QH_TRY(crypto::encrypt_v2(title, user_id, password->bytes()));
  } else {
    out.content = QH_TRY(crypto::encrypt_v1(content, user_id));
    out.title = QH_TRY(crypto::encrypt_v1(title, user_id));
  }
  return out;
}

// Error 2 on Linux, for example, becomes "No such file or directory (os error 2)".
std::string os_error(int e) { return std::system_category().message(e) + " (os error " + std::to_string(e) + ")"; }

}  // namespace

DecryptedField decrypt_scribe_field(std::string_view stored, std::string_view user_id,
                                    const std::optional<SecretBytes>& password) {
  // This opener lasts for one value. Callers with several values pass one opener to the overload
  // below.
  crypto::ValueOpener opener(user_id);
  return decrypt_scribe_field(stored, opener, password);
}

DecryptedField decrypt_scribe_field(std::string_view stored, crypto::ValueOpener& opener,
                                    const std::optional<SecretBytes>& password) {
  const bool encrypted = has_prefix(stored, "v1:") || has_prefix(stored, "v2:");
  // Asked before the password, because both forms need the device key. Otherwise a "v2:" value
  // would be reported as locked and the user asked for a password that cannot help. A plain value
  // does not ask for the key at all.
  if (encrypted && !opener.master_key_status()) {
    return {std::string(KEY_MISSING_PLACEHOLDER), DecryptStatus::key_missing};
  }
  if (has_prefix(stored, "v2:")) {
    if (!password) return locked();
    auto plain = opener.decrypt_v2(stored, password->bytes());
    // A password that does not open the value gives the same status as no password, so the note
    // shows as locked and not as damaged.
    if (!plain) return locked();
    return {std::move(*plain), DecryptStatus::decrypted};
  }
  if (has_prefix(stored, "v1:")) {
    auto inner = opener.decrypt_v1(stored);
    // No password is involved in this layer, so a value that does not open is failed rather than
    // locked.
    if (!inner) return {std::string(FAILED_PLACEHOLDER), DecryptStatus::failed};
    // The inner text decides: after "v1:" comes off, plain text is the result, while a "v2:" text
    // still needs the password.
    if (!has_prefix(*inner, "v2:")) return {std::move(*inner), DecryptStatus::decrypted};
    if (!password) return locked();
    auto plain = opener.decrypt_v2(*inner, password->bytes());
    if (!plain) return locked();
    return {std::move(*plain), DecryptStatus::decrypted};
  }
  // Text without either mark is taken as plain, which is how a value looks when its conversion has
  // not succeeded yet.
  return {std::string(stored), DecryptStatus::decrypted};
}

namespace {

DecryptStatus combine(DecryptStatus a, DecryptStatus b) {
  // The worst status of the two fields wins: key_missing, then failed, then locked. A decrypted
  // title with locked content makes the note locked; a failed title with locked content makes it
  // failed.
  if (a == DecryptStatus::key_missing || b == DecryptStatus::key_missing) return DecryptStatus::key_missing;
  if (a == DecryptStatus::failed || b == DecryptStatus::failed) return DecryptStatus::failed;
  if (a == DecryptStatus::locked || b == DecryptStatus::locked) return DecryptStatus::locked;
  return DecryptStatus::decrypted;
}

}  // namespace

// ---- manager ----------------------------------------------------------------------------

LocalScribesManager::LocalScribesManager(std::filesystem::path users_dir,
                                         std::shared_ptr<OfflinePasswordManager> passwords)
    : users_dir_(std::move(users_dir)), passwords_(std::move(passwords)) {}

Result<std::shared_ptr<LocalScribesManager>> LocalScribesManager::create(
    const Result<std::filesystem::path>& app_data_dir, std::shared_ptr<OfflinePasswordManager> passwords) {
  // The directory arrives as a Result, so a failure to find it is passed on with its own text.
  if (!app_data_dir) return Err(app_data_dir.error());
  auto users = *app_data_dir / std::string(user_dir::USERS_DIR);
  QH_TRY_STATUS(user_dir::ensure_private_dir(users));
  return std::shared_ptr<LocalScribesManager>(new LocalScribesManager(std::move(users), std::move(passwords)));
}

Result<std::filesystem::path> LocalScribesManager::user_db_path(std::string_view user_id) const {
  // The id becomes a folder name below, so it is checked before a path is built from it.
  QH_TRY_STATUS(user_dir::check_user_id(user_id));
  const auto dir = users_dir_ / std::string(user_id);
  // Asking for the path creates the user's folder. Code that only wants to look, such as the
  // existence check in get_all, builds the path by hand instead.
  QH_TRY_STATUS(user_dir::ensure_private_dir(dir));
  return dir / std::string(LOCAL_SCRIBES_DB_FILE);
}

namespace {

// Opens the user's database (created 0600, never through a link), creates the table and converts
// plain values.
Result<Connection> open_db(const LocalScribesManager& manager, std::string_view user_id) {
  const auto path = QH_TRY(manager.user_db_path(user_id));
  // Opened here before SQLite does it, so that a new file gets mode 0600 from the start instead of
  // SQLite's default.
  auto opened = open_file_nofollow(path, OpenMode::Update, 0600);
  if (!opened) return Err(os_error(opened.error().code));
  // Asked of the open handle and not of the path, so the answer concerns the file that was really
  // opened. The handle is closed before the result is acted on, which covers the error return too.
  const bool regular = is_regular_file(*opened);
  close_file(*opened);
  if (!regular) return Err("Expected file: " + path.string());
  auto db = QH_TRY(Connection::open(path));
  QH_TRY_STATUS(db.exec(CREATE_TABLE));
  // Has to follow the table's creation, since it queries that table even in a new database. The
  // returned connection takes the database's turn along with it.
  QH_TRY_STATUS(encrypt_plaintext_fields(db, user_id));
  return db;
}

}  // namespace

Result<std::vector<LocalScribe>> LocalScribesManager::get_all(std::string_view user_id) {
  QH_TRY_STATUS(user_dir::check_user_id(user_id));
  // Runs first so that kept notes appear in this very listing. It must stay outside the guard and
  // the connection taken below, because insert takes both for itself. If a kept note cannot be
  // saved, the listing ends with that error.
  QH_TRY_STATUS(save_kept_notes(user_id));
  crypto::ValueOpener opener(user_id);
  // The device key is asked for before the user's guard is taken: waiting on a locked keyring must
  // not hold up the offline password's commands, which take the guard exclusively.
  std::error_code ec;
  // Without a database there are no values to open, so a user without notes does not cause a
  // keyring request here.
  if (std::filesystem::exists(users_dir_ / std::string(user_id) / std::string(LOCAL_SCRIBES_DB_FILE), ec)) {
    (void)opener.master_key_status();
  }
  auto guard = passwords_->shared_user_guard(user_id);
  // Read once under the guard and used for all rows. The guard lasts until the return, so a
  // password change cannot come between copying the values and decrypting them.
  const auto password = passwords_->unlocked_password(user_id);
  // The stored values are read first and decrypted once the database is closed: the read lock
  // and the database's turn are then held only for the copy, not while every row is decrypted, so
  // saves from other sessions do not wait on a long list.
  struct Stored {
    LocalScribe note;
    std::string title, content;
  };
  std::vector<Stored> rows;
  {
    auto db = QH_TRY(open_db(*this, user_id));
    // Comes before the SELECT, so the listing already reads the rewritten values.
    if (password) unwrap_nested_v2_fields(db, user_id, *passwords_, opener);
    // Times are whole seconds, so notes made in the same second are told apart by id, the later
    // insert first.
    auto st = QH_TRY(Statement::prepare(
        db, "SELECT id, created, title, content, template_name FROM local_scribes ORDER BY created DESC, id DESC"));
    while (QH_TRY(st.step())) {
      Stored row;
      row.note.id = st.int64(0);
      row.note.created = st.int64(1);
      row.title = st.text(2);
      row.content = st.text(3);
      // A NULL template stays absent instead of turning into an empty name.
      if (!st.is_null(4)) row.note.template_name = st.text(4);
      rows.push_back(std::move(row));
    }
  }
  std::vector<LocalScribe> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    auto content = decrypt_scribe_field(row.content, opener, password);
    auto title = decrypt_scribe_field(row.title, opener, password);
    row.note.title = std::move(title.text);
    row.note.content = std::move(content.text);
    row.note.decrypt_status = combine(title.status, content.status);
    // A locked keyring still holds the key: say so rather than list every note as missing its key.
    if (row.note.decrypt_status == DecryptStatus::key_missing) {
      // The first such note ends the whole listing; no partial list is returned.
      if (auto key = opener.master_key_status(); !key && key.error() == crypto::KEYRING_LOCKED) return Err(key.error());
    }
    out.push_back(std::move(row.note));
  }
  return out;
}

Result<std::int64_t> LocalScribesManager::add(std::string_view user_id, std::string_view title,
                                              std::string_view content,
                                              const std::optional<std::string>& template_name) {
  // Kept notes call insert directly, with the time at which they were first kept.
  return insert(user_id, title, content, template_name, SystemClock::instance().unix_seconds());
}

Result<std::int64_t> LocalScribesManager::insert(std::string_view user_id, std::string_view title,
                                                 std::string_view content,
                                                 const std::optional<std::string>& template_name,
                                                 std::int64_t created) {
  QH_TRY_STATUS(user_dir::check_user_id(user_id));
  // Taken before the password is read and held past the write. A password change in between would
  // otherwise leave this note encrypted under the old password.
  auto guard = passwords_->shared_user_guard(user_id);
  // Done before the database is opened, so the turn is not held while the device key is being
  // fetched.
  const auto fields = QH_TRY(encrypt_fields(user_id, title, content, passwords_->unlocked_password(user_id)));
  auto db = QH_TRY(open_db(*this, user_id));
  auto st = QH_TRY(Statement::prepare(
      db, "INSERT INTO local_scribes (created, title, content, template_name) VALUES (?1, ?2, ?3, ?4)"));
  st.bind(1, created);
  st.bind(2, fields.title);
  st.bind(3, fields.content);
  if (template_name)
    st.bind(4, *template_name);
  else
    st.bind_null(4);
  QH_TRY_STATUS(st.run());
  // The id belongs to this connection's own insert, so an insert by another program does not
  // affect it.
  return db.last_insert_rowid();
}

Status LocalScribesManager::update(std::string_view user_id, std::int64_t id, std::string_view title,
                                   std::string_view content) {
  QH_TRY_STATUS(user_dir::check_user_id(user_id));
  auto guard = passwords_->shared_user_guard(user_id);
  // The device key is asked for before the database is opened: a locked keyring may keep the
  // answer waiting for as long as its prompt stands, and the write lock taken below would make
  // every other save and listing wait as long (and fail at the busy timeout).
  crypto::ValueOpener opener(user_id);
  (void)opener.master_key_status();
  auto db = QH_TRY(open_db(*this, user_id));
  const auto password = passwords_->unlocked_password(user_id);
  // IMMEDIATE: take the write lock before reading. A transaction that reads first and then asks
  // for the write lock while another writer waits for the readers would be refused at once
  // ("database is locked") instead of waiting its turn under the busy timeout.
  auto tx = QH_TRY(Transaction::begin(db, "BEGIN IMMEDIATE"));
  {
    // The inner scope finishes this statement before the update and the commit.
    auto st = QH_TRY(Statement::prepare(db, "SELECT title, content FROM local_scribes WHERE id = ?1"));
    st.bind(1, id);
    // An unknown id is an error here, whereas delete_scribe accepts one.
    if (!QH_TRY(st.step())) return Err("Query returned no rows");
    // The old text is decrypted only to learn whether it can be opened. Without this test, an edit
    // made from a placeholder would overwrite a note that the user could not read.
    const auto old_title = decrypt_scribe_field(st.text(0), opener, password);
    const auto old_content = decrypt_scribe_field(st.text(1), opener, password);
    // Without the device key no password helps: say what is missing.
    QH_TRY_STATUS(opener.master_key_status());
    if (old_title.status != DecryptStatus::decrypted || old_content.status != DecryptStatus::decrypted) {
      return Err("Unlock this note before editing it");
    }
  }
  StoredFields fields;
  // Editing can change the form: a "v1:" note edited while unlocked becomes "v2:". The reverse
  // does not happen, because without a password a "v2:" value counts as locked and was refused
  // above.
  if (password) {
    fields.title = QH_TRY(crypto::encrypt_v2(title, user_id, password->bytes()));
    fields.content = QH_TRY(crypto::encrypt_v2(content, user_id, password->bytes()));
  } else {
    fields.title = QH_TRY(crypto::encrypt_v1(title, user_id));
    fields.content = QH_TRY(crypto::encrypt_v1(content, user_id));
  }
  // The creation time and the template stay as they were, so an edited note keeps its place in the
  // listing.
  auto st = QH_TRY(Statement::prepare(db, "UPDATE local_scribes SET title = ?1, content = ?2 WHERE id = ?3"));
  st.bind(1, fields.title);
  st.bind(2, fields.content);
  st.bind(3, id);
  QH_TRY_STATUS(st.run());
  return tx.commit();
}

Status LocalScribesManager::delete_scribe(std::string_view user_id, std::int64_t id) {
  QH_TRY_STATUS(user_dir::check_user_id(user_id));
  auto guard = passwords_->shared_user_guard(user_id);
  auto db = QH_TRY(open_db(*this, user_id));
  auto st = QH_TRY(Statement::prepare(db, "DELETE FROM local_scribes WHERE id = ?1"));
  st.bind(1, id);
  // Succeeds even when no row has this id. delete_matching is the variant that reports whether a
  // note was removed.
  return st.run();
}

Result<bool> LocalScribesManager::delete_matching(std::string_view user_id, std::int64_t id, std::int64_t created) {
  QH_TRY_STATUS(user_dir::check_user_id(user_id));
  auto guard = passwords_->shared_user_guard(user_id);
  auto db = QH_TRY(open_db(*this, user_id));
  // The creation time guards against an id that stands for another note: with note 7 stored at
  // time 100, a call with 7 and 200 deletes nothing and returns false.
  auto st = QH_TRY(Statement::prepare(db, "DELETE FROM local_scribes WHERE id = ?1 AND created = ?2"));
  st.bind(1, id);
  st.bind(2, created);
  QH_TRY_STATUS(st.run());
  // The id is the primary key, so the count can only be 0 or 1.
  return db.changes() == 1;
}

Status LocalScribesManager::delete_all(std::string_view user_id) {
  QH_TRY_STATUS(user_dir::check_user_id(user_id));
  auto guard = passwords_->shared_user_guard(user_id);
  return delete_all_unguarded(user_id);
}

// For a caller that already holds the user's guard; the unnamed parameter only shows that. Taking
// the guard again here could wait on the caller's own.
Status LocalScribesManager::delete_all(std::string_view user_id, const UserGuard&) {
  QH_TRY_STATUS(user_dir::check_user_id(user_id));
  return delete_all_unguarded(user_id);
}

Status LocalScribesManager::delete_all_unguarded(std::string_view user_id) {
  auto db = QH_TRY(open_db(*this, user_id));
  // Empties the table but leaves the database, its version mark and a recorded verifier in place.
  return db.exec("DELETE FROM local_scribes");
}

Result<bool> LocalScribesManager::any_encrypted_values(const std::filesystem::path& app_data_dir) {
  const auto users = app_data_dir / std::string(user_dir::USERS_DIR);
  std::error_code ec;
  // symlink_status does not follow links, so a users folder that is a link gives false, just like
  // a missing one.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(users, ec))) return false;
  // Stepping with increment(ec) puts a read error into ec instead of throwing, and the loop ends
  // on it.
  for (std::filesystem::directory_iterator it(users, ec), end; !ec && it != end; it.increment(ec)) {
    const auto db_path = it->path() / std::string(LOCAL_SCRIBES_DB_FILE);
    // A code of its own, so that checking one entry cannot overwrite ec, which steers the loop.
    std::error_code kind;
    if (!std::filesystem::is_directory(it->symlink_status(kind)) ||
        !std::filesystem::is_regular_file(std::filesystem::symlink_status(db_path, kind))) {
      continue;
    }
    // Opened directly rather than through open_db, which would create the table and convert
    // values. A database that cannot be read is an error, so that false means the values were
    // really looked at.
    auto db = Connection::open(db_path, /*read_only=*/true);
    if (!db) return Err(db.error());
    auto st = Statement::prepare(*db,
                                 "SELECT 1 FROM local_scribes WHERE substr(title, 1, 3) IN ('v1:', 'v2:') "
                                 "OR substr(content, 1, 3) IN ('v1:', 'v2:') LIMIT 1");
    if (!st) {
      // A database without the notes table holds no notes.
      if (db->error().find("no such table") != std::string::npos) continue;
      return Err(st.error());
    }
    // One encrypted value answers the question, so the remaining databases are not opened.
    if (QH_TRY(st->step())) return true;
  }
  // An iteration error also ends the loop; without this check a folder read only in part would
  // return false.
  if (ec) return Err(ec.message());
  return false;
}

namespace {

// The verifier recorded by the last committed password change in the user's database, if any (read
// only; a missing database or table records nothing).
Result<std::optional<std::string>> recorded_password_switch(const std::filesystem::path& db_path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(db_path, ec))) {
    return std::optional<std::string>();
  }
  auto db = QH_TRY(Connection::open(db_path, /*read_only=*/true));
  auto st = Statement::prepare(db, "SELECT verifier FROM offline_password_switch WHERE id = 1");
  if (!st) {
    // The table is created by the first password change, so a database without it has nothing
    // recorded.
    if (db.error().find("no such table") != std::string::npos) return std::optional<std::string>();
    return Err(st.error());
  }
  if (!QH_TRY(st->step())) return std::optional<std::string>();
  return std::optional<std::string>(st->text(0));
}

}  // namespace

Status LocalScribesManager::finish_password_switch(const Result<std::filesystem::path>& app_data_dir,
                                                   std::string_view user_id) {
  namespace op = offline_password;
  QH_TRY_STATUS(user_dir::check_user_id(user_id));
  const auto previous = QH_TRY(op::load_previous_password_config(app_data_dir, user_id));
  // A kept previous verifier is the mark of an unfinished change. Without one there is nothing to
  // do, so the call can be repeated at no cost.
  if (!previous) return {};
  if (!app_data_dir) return Err(app_data_dir.error());
  const auto db_path =
      *app_data_dir / std::string(user_dir::USERS_DIR) / std::string(user_id) / std::string(LOCAL_SCRIBES_DB_FILE);
  const auto recorded = QH_TRY(recorded_password_switch(db_path));
  const auto current = QH_TRY(op::load_password_config(app_data_dir, user_id));
  // Take a change from verifier A to B. If the database records B and the configuration holds B,
  // the notes were committed and only A's copy is removed. If the database records nothing or an
  // older verifier, the notes still follow A, and the configuration is set back to A.
  if (!(current && recorded && *recorded == current->password_hash)) {
    // The notes were not re-encrypted: the previous verifier is the one that opens them.
    QH_WARN(kLogTarget, "An interrupted offline-password change was rolled back");
    QH_TRY_STATUS(op::save_password_config(app_data_dir, user_id, previous));
  }
  // Removed last. An interruption before this line leaves the previous verifier in place, and the
  // next call decides again with the same outcome.
  return op::remove_previous_password_config(app_data_dir, user_id);
}

Status LocalScribesManager::change_password(const Result<std::filesystem::path>& app_data_dir, std::string_view user_id,
                                            const SecretBytes& old_password, const SecretBytes& new_password,
                                            const OfflinePasswordConfig& old_config,
                                            const OfflinePasswordConfig& new_config, const UserGuard& held,
                                            const std::function<bool(PasswordSwitchStep)>& stop_at) {
  namespace op = offline_password;
  // Lets a caller break off after a chosen step and leave the state that an interruption there
  // would leave. An empty function does not stop anything.
  const auto stops = [&](PasswordSwitchStep step) { return stop_at && stop_at(step); };
  // The old verifier is put aside before anything changes. Next the notes are rewritten, the new
  // verifier is saved just before the commit, and the copy is removed at the end, so an
  // interruption at any step leaves enough for finish_password_switch to decide.
  QH_TRY_STATUS(op::save_previous_password_config(app_data_dir, user_id, old_config));
  if (stops(PasswordSwitchStep::PreviousKept)) return Err("stopped");
  bool stopped = false;
  auto changed = reencrypt_password_values(
      user_id, old_password, new_password, new_config.password_hash,
      [&]() -> Status {
        // Runs while the transaction is still open, which makes the commit the one moment at which
        // the change counts. If the program ends between this save and the commit, the recorded
        // verifier does not match and the old configuration is restored.
        QH_TRY_STATUS(op::save_password_config(app_data_dir, user_id, new_config));
        if (stops(PasswordSwitchStep::VerifierWritten)) {
          // Tells a requested stop from a real failure: the stop returns without
          // finish_password_switch, so the unfinished state stays as it is.
          stopped = true;
          return Err("stopped");
        }
        return {};
      },
      [&] { (void)op::save_password_config(app_data_dir, user_id, old_config); }, held);
  if (stopped) return Err("stopped");
  if (changed && stops(PasswordSwitchStep::Committed)) return Err("stopped");
  // Whatever happened, the verifier now follows the stored notes.
  auto finished = finish_password_switch(app_data_dir, user_id);
  // The error of the rewrite goes before the result of the clean-up.
  if (!changed) return changed;
  return finished;
}

Status LocalScribesManager::reencrypt_password_values(std::string_view user_id, const SecretBytes& old_password,
                                                      const SecretBytes& new_password, std::string_view new_verifier,
                                                      const std::function<Status()>& before_commit,
                                                      const std::function<void()>& after_failed_commit,
                                                      const UserGuard&) {
  QH_TRY_STATUS(user_dir::check_user_id(user_id));
  auto db = QH_TRY(open_db(*this, user_id));
  // Created outside the transaction, so the table remains after a rollback. Empty, it reads the
  // same as no recorded verifier.
  QH_TRY_STATUS(db.exec(CREATE_SWITCH_TABLE));
  // IMMEDIATE: take the write lock now, so nothing else writes between reading and rewriting.
  auto tx = QH_TRY(Transaction::begin(db, "BEGIN IMMEDIATE"));
  // The plain text of a value bound to the old password, or nothing for any other value.
  auto old_plain = [&](const std::string& value) -> std::optional<std::string> {
    std::string inner = value;
    if (has_prefix(value, "v1:")) {
      auto unwrapped = crypto::decrypt_v1(value, user_id);
      if (!unwrapped || !has_prefix(*unwrapped, "v2:")) return std::nullopt;
      // A wrapped value is reduced to its "v2:" text here and written back without the wrapping,
      // so a password change also removes the outer "v1:" layer.
      inner = std::move(*unwrapped);
    }
    if (!has_prefix(inner, "v2:")) return std::nullopt;
    auto plain = crypto::decrypt_v2(inner, user_id, old_password.bytes());
    // A value that the old password does not open is skipped, not treated as an error. It stays as
    // it was, and the change goes on for the other notes.
    if (!plain) return std::nullopt;
    return *plain;
  };
  std::vector<std::tuple<std::int64_t, std::optional<std::string>, std::optional<std::string>>> changes;
  {
    auto st = QH_TRY(Statement::prepare(db, "SELECT id, title, content FROM local_scribes"));
    while (QH_TRY(st.step())) {
      std::optional<std::string> title, content;
      // Failing to encrypt is different from failing to open: it ends the whole change, and the
      // transaction rolls back, so no note is left between two passwords.
      if (auto plain = old_plain(st.text(1))) title = QH_TRY(crypto::encrypt_v2(*plain, user_id, new_password.bytes()));
      if (auto plain = old_plain(st.text(2)))
        content = QH_TRY(crypto::encrypt_v2(*plain, user_id, new_password.bytes()));
      if (title || content) changes.emplace_back(st.int64(0), std::move(title), std::move(content));
    }
  }
  // The two fields are written separately, so a row in which only the title was bound to the old
  // password keeps its content untouched.
  for (const auto& [id, title, content] : changes) {
    if (title) {
      auto up = QH_TRY(Statement::prepare(db, "UPDATE local_scribes SET title = ?1 WHERE id = ?2"));
      up.bind(1, *title);
      up.bind(2, id);
      QH_TRY_STATUS(up.run());
    }
    if (content) {
      auto up = QH_TRY(Statement::prepare(db, "UPDATE local_scribes SET content = ?1 WHERE id = ?2"));
      up.bind(1, *content);
      up.bind(2, id);
      QH_TRY_STATUS(up.run());
    }
  }
  {
    // Commits with the notes: after a crash this tells which verifier the stored notes follow.
    auto mark =
        QH_TRY(Statement::prepare(db, "INSERT OR REPLACE INTO offline_password_switch (id, verifier) VALUES (1, ?1)"));
    // The fixed id 1 together with OR REPLACE leaves just the latest verifier in the table.
    mark.bind(1, std::string(new_verifier));
    QH_TRY_STATUS(mark.run());
  }
  // If this fails, the function returns with the transaction uncommitted and the rewritten notes
  // are rolled back. after_failed_commit is not called in that case.
  QH_TRY_STATUS(before_commit());
  if (auto committed = tx.commit(); !committed) {
    // By now before_commit has saved the new verifier although the notes keep their old form, so
    // the caller gets the chance to put the old one back.
    after_failed_commit();
    return committed;
  }
  return {};
}

// ---- kept notes ---------------------------------------------------------------------------

namespace {
constexpr std::string_view PENDING_NOTES_DIR = "pending_notes";
// 64 × 1024 × 1024 = 67,108,864 bytes, the limit given when a kept note is read back.
constexpr std::size_t MAX_PENDING_NOTE_BYTES = 64 * 1024 * 1024;
}  // namespace

// Only builds the path: it neither checks the id nor creates the folder, so callers must have
// checked the id.
std::filesystem::path LocalScribesManager::pending_dir(std::string_view user_id) const {
  return users_dir_ / std::string(user_id) / std::string(PENDING_NOTES_DIR);
}

Result<LocalScribesManager::PendingNote> LocalScribesManager::keep_pending(std::string_view user_id,
                                                                           std::string_view title,
                                                                           std::string_view content) {
  QH_TRY_STATUS(user_dir::check_user_id(user_id));
  QH_TRY_STATUS(user_dir::ensure_private_dir(users_dir_ / std::string(user_id)));
  const auto dir = pending_dir(user_id);
  QH_TRY_STATUS(user_dir::ensure_private_dir(dir));
  // The time is fixed now and travels with the note, so a note saved days later is still listed
  // under the moment it was kept.
  PendingNote note{{}, std::string(title), std::string(content), SystemClock::instance().unix_seconds()};
  std::array<std::uint8_t, 8> tag{};
  QH_TRY_STATUS(crypto::fill_random(tag));
  // The stamp comes first because save_kept_notes sorts by name. The 8 random bytes add 16
  // hexadecimal digits, a byte of 10 giving "0a", and keep notes with the same stamp apart.
  std::string name = utc_stamp() + "-";
  for (const auto b : tag) name += fmt::format("{:02x}", b);
  note.file = dir / (name + ".json");
  ojson record = ojson::object();
  record["title"] = note.title;
  record["content"] = note.content;
  record["created"] = note.created;
  // Invalid UTF-8 is replaced rather than throwing, so a damaged character does not prevent the
  // note from being kept.
  std::string text = record.dump(-1, ' ', false, ojson::error_handler_t::replace);
  {
    std::lock_guard lock(pending_mutex_);
    // Reserved before the file exists. Otherwise a listing on another thread could find the file
    // and save the note while this caller is about to do the same.
    pending_reserved_.insert(note.file);
  }
  auto written = write_new_file(note.file, text, 0600);
  // Overwrites the plain text in this buffer, in a way the compiler does not drop as it may drop a
  // plain memset. It comes before the error check, so both outcomes pass through it.
  OPENSSL_cleanse(text.data(), text.size());
  if (!written) {
    std::lock_guard lock(pending_mutex_);
    pending_reserved_.erase(note.file);
    return Err("Could not keep the note on this device: " + os_error(written.error().code));
  }
  // The reservation outlives this call, and save_kept_notes passes over the file meanwhile. The
  // caller is expected to hand the note to save_pending, which ends the reservation.
  return note;
}

Result<std::int64_t> LocalScribesManager::save_pending(std::string_view user_id, const PendingNote& note) {
  std::error_code ec;
  // A file that is gone means the note was already stored, so inserting it again would make a
  // duplicate.
  if (!std::filesystem::exists(std::filesystem::symlink_status(note.file, ec))) {
    std::lock_guard lock(pending_mutex_);
    pending_reserved_.erase(note.file);
    return Err("The kept note was saved already");
  }
  // A kept record has no template, so none is stored. The insert comes before the deletion, so an
  // interruption between the two cannot lose the note.
  auto saved = insert(user_id, note.title, note.content, std::nullopt, note.created);
  if (saved) {
    if (auto removed = crypto::secure_delete_file(note.file); !removed) {
      // Left behind, it would be saved a second time: an empty file is skipped.
      QH_ERROR(kLogTarget, "Could not delete the kept note {} after saving it: {}", note.file.string(),
               removed.error());
      (void)write_file_atomically(note.file, "");
    }
  }
  std::lock_guard lock(pending_mutex_);
  // Given up after a failed insert as well: the file is still there, and the next save_kept_notes
  // can try it again.
  pending_reserved_.erase(note.file);
  return saved;
}

Status LocalScribesManager::save_kept_notes(std::string_view user_id) {
  const auto dir = pending_dir(user_id);
  std::error_code ec;
  // Most calls can end here, since the folder exists only once a note has been kept. A link in its
  // place is not followed.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec))) return {};
  std::vector<std::filesystem::path> files;
  // The names are collected first, because files are deleted further down and a directory should
  // not change while it is being walked.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    {
      std::lock_guard lock(pending_mutex_);
      // The insertion is test and reservation in one step under the mutex, so two listings cannot
      // both take the same file.
      if (!pending_reserved_.insert(file).second) continue;  // its own caller saves it
    }
    // For the exits before save_pending, which ends the reservation itself.
    auto unreserve = [&] {
      std::lock_guard lock(pending_mutex_);
      pending_reserved_.erase(file);
    };
    auto text = read_file_nofollow(file, MAX_PENDING_NOTE_BYTES);
    // An empty file stands for a note that was saved but could not be deleted, so it is removed
    // now. A file that cannot be read is left alone for a later call.
    if (!text || text->empty()) {
      unreserve();
      if (text) (void)remove_file(file);
      continue;
    }
    auto parsed = json_strict::parse(*text);
    OPENSSL_cleanse(text->data(), text->size());
    // The object test has to come first, because looking up a key in any other JSON value throws.
    // A missing key yields null and so fails its type test; a time such as 1.5 is refused too.
    if (!parsed || !parsed->is_object() || !(*parsed)["title"].is_string() || !(*parsed)["content"].is_string() ||
        !(*parsed)["created"].is_number_integer()) {
      QH_ERROR(kLogTarget, "A kept note cannot be read and stays where it is: {}", file.string());
      unreserve();
      // A damaged record does not keep the notes after it from being saved.
      continue;
    }
    PendingNote note{file, (*parsed)["title"].get<std::string>(), (*parsed)["content"].get<std::string>(),
                     (*parsed)["created"].get<std::int64_t>()};
    auto saved = save_pending(user_id, note);
    OPENSSL_cleanse(note.content.data(), note.content.size());
    // A failed save, by contrast, ends the run with its error. The files not yet reached stay
    // where they are for the next call.
    if (!saved) {
      QH_ERROR(kLogTarget, "A kept note is not saved yet and stays on this device ({}): {}", saved.error(),
               file.string());
      return Err(saved.error());
    }
    QH_INFO(kLogTarget, "A kept note was saved in the local notes as note {}", *saved);
  }
  return {};
}

}  // namespace qh
