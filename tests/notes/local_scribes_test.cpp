/*
 * Checks the manager that keeps each user's notes in an SQLite file under users/<id>, with title
 * and content sealed as v1 or, while an offline password is unlocked, v2. The fixture shares one
 * password manager between test and manager, so locking or unlocking in a test changes what the
 * next call can read or write. Tests go round the manager with raw SQL to plant old or odd values
 * and to see what is really stored. The later tests cover password changes cut short, folder
 * access, a missing device key and calls from several threads. After each test, TearDown checks
 * that what is left on disk is encrypted.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "crypto.hpp"
#include "managers/local_scribes.hpp"
#include "managers/offline_password.hpp"
#include "notes_test_support.hpp"
#include "support/links.hpp"
#include "support/owner_only.hpp"

namespace qh {
namespace {

const std::string LOCKED(LOCKED_PLACEHOLDER);
// (Windows headers take the name FAILED.)
const std::string FAILED_TEXT(FAILED_PLACEHOLDER);

// Members are destroyed in reverse order, so the manager and passwords go before the key source
// and the temporary folder they work with.
class LocalScribesTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests can use manager without
  // checking it.
  void SetUp() override {
    auto m = LocalScribesManager::create(dir.path(), passwords);
    ASSERT_TRUE(m) << m.error();
    manager = *m;
  }

  // Runs SQL directly on the user's database file.
  void sql(const std::string& user, const std::string& statement) {
    // A connection of its own, closed before returning, so the manager's next call sees the change
    // as finished. sqlite3_open would create a missing file but not its folder.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_to_utf8(dir.path() / "users" / user / "local_scribes.db").c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    // sqlite3_free accepts null, which is what err holds when the statement succeeded.
    sqlite3_free(err);
    sqlite3_close(db);
  }
  // Returns the raw title and content in id order, the oldest insert first, whereas get_all lists
  // the newest note first. Index 0 here is therefore often the last entry there. Both columns must
  // be non-null, as they are turned into strings directly.
  std::vector<std::pair<std::string, std::string>> stored(const std::string& user) {
    std::vector<std::pair<std::string, std::string>> rows;
    sqlite3* db = nullptr;
    sqlite3_open(path_to_utf8(dir.path() / "users" / user / "local_scribes.db").c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT title, content FROM local_scribes ORDER BY id", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                        reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
  }
  // Makes an SQL text literal by doubling single quotes: it's becomes 'it''s'.
  static std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'')
        out += "''";
      else
        out += c;
    }
    return out + "'";
  }
  // Stores the two values exactly as given, sealed or not. The mark is reset last because get_all
  // has just set it, and a marked database would not be searched for plain values again. That
  // get_all also cleans up rows planted by an earlier call.
  void insert_raw(const std::string& user, std::int64_t created, const std::string& title, const std::string& content) {
    ASSERT_TRUE(manager->get_all(user));  // creates the file and table
    sql(user, "INSERT INTO local_scribes (created, title, content, template_name) VALUES (" + std::to_string(created) +
                  ", " + quoted(title) + ", " + quoted(content) + ", 'soap')");
    // As an older version's database, which was never marked clean.
    sql(user, "PRAGMA user_version = 0");
  }
  std::int64_t user_version(const std::string& user) {
    sqlite3* db = nullptr;
    sqlite3_open(path_to_utf8(dir.path() / "users" / user / "local_scribes.db").c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
    const std::int64_t version = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return version;
  }
  // Makes a new verifier from pw on each call, so unlocking succeeds with whichever password is
  // given. Whether it fits the stored notes shows only when they are read.
  void unlock(const std::string& user, const std::string& pw) {
    auto c = OfflinePasswordManager::create_config(pw);
    ASSERT_TRUE(c);
    ASSERT_TRUE(passwords->unlock(user, pw, *c));
  }
  // A test that leaves plain rows on purpose has to delete or convert them before it ends.
  void TearDown() override { notes_test::expect_all_stored_encrypted(dir.path() / "users"); }

  notes_test::TempDir dir;
  notes_test::ScopedKeySource key;
  // The same object is handed to the manager in SetUp, which is how lock and unlock in a test
  // reach it.
  std::shared_ptr<OfflinePasswordManager> passwords = std::make_shared<OfflinePasswordManager>();
  std::shared_ptr<LocalScribesManager> manager;
};

TEST_F(LocalScribesTest, AddListUpdateDelete) {
  EXPECT_EQ(manager->get_all("u")->size(), 0u);
  auto a = manager->add("u", "First", "Body one", std::string("soap"));
  auto b = manager->add("u", "", "", std::nullopt);
  ASSERT_TRUE(a && b);
  auto list = *manager->get_all("u");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, *b);  // same second: the later note first
  EXPECT_EQ(list[1].title, "First");
  EXPECT_EQ(list[1].content, "Body one");
  EXPECT_EQ(list[1].template_name, std::optional<std::string>("soap"));
  EXPECT_EQ(list[0].template_name, std::nullopt);
  // Compares dumped text and not just values, so names, order and the spelling of the status all
  // count.
  EXPECT_EQ(
      to_json(list[1]).dump(),
      ojson::parse(R"({"id":)" + std::to_string(*a) + R"(,"created":)" + std::to_string(list[1].created) +
                   R"(,"title":"First","content":"Body one","template_name":"soap","decrypt_status":"decrypted"})")
          .dump());

  ASSERT_TRUE(manager->update("u", *a, "Renamed", "Body two"));
  list = *manager->get_all("u");
  EXPECT_EQ(list[1].title, "Renamed");
  EXPECT_EQ(list[1].content, "Body two");
  // Updating a missing note is an error, while deleting one, just below, counts as success.
  EXPECT_EQ(manager->update("u", 999, "x", "y"), Err("Query returned no rows"));

  EXPECT_TRUE(manager->delete_scribe("u", 999));
  // The id alone is not enough: with a created time one second off, nothing is deleted, and the
  // answer is false rather than an error.
  EXPECT_EQ(manager->delete_matching("u", *a, list[1].created + 1), false);
  EXPECT_EQ(manager->delete_matching("u", *a, list[1].created), true);
  EXPECT_EQ(manager->get_all("u")->size(), 1u);
}

// In SQLite, an emptied table without AUTOINCREMENT would start again at 1, and an id remembered
// from before the deletion could then name a different note.
TEST_F(LocalScribesTest, IdsAreNeverReusedAfterDeleteAll) {
  std::int64_t last = 0;
  for (int i = 0; i < 3; ++i) last = *manager->add("u", "t", "c", std::nullopt);
  ASSERT_TRUE(manager->delete_all("u"));
  EXPECT_TRUE(manager->get_all("u")->empty());
  EXPECT_GT(*manager->add("u", "t", "c", std::nullopt), last);
}

TEST_F(LocalScribesTest, DecryptTable) {
  const std::string ctx = "u";
  const auto pw = SecretBytes("Pass#word1");
  const auto v1 = *crypto::encrypt_v1("one", ctx);
  const auto v2 = *crypto::encrypt_v2("two", ctx, pw.bytes());
  const auto v2_other = *crypto::encrypt_v2("two", ctx, crypto::as_bytes("Other#word1"));
  // Two layers: the device key opens the outer v1 value, and the password is needed for the v2
  // value inside.
  const auto wrapped = *crypto::encrypt_v1(v2, ctx);
  const auto wrapped_other = *crypto::encrypt_v1(v2_other, ctx);
  // The opened text is "v2" without a colon, so it must be taken as plain text and not as a
  // wrapped value.
  const auto v1_short = *crypto::encrypt_v1("v2", ctx);
  const auto foreign = *crypto::encrypt_v1("one", "someone-else");
  struct Case {
    std::string stored;
    bool with_password;
    std::string text;
    DecryptStatus status;
  };
  // A v2 value reads as locked both without a password and with a wrong one, wrapped or not. A v1
  // value sealed for another user is failed, and a password makes no difference to it. Text
  // without an exact "v1:" or "v2:" at its start, including the empty string, is returned
  // unchanged as decrypted.
  const Case cases[] = {
      {v2, false, LOCKED, DecryptStatus::locked},          {v2, true, "two", DecryptStatus::decrypted},
      {v2_other, true, LOCKED, DecryptStatus::locked},     {foreign, false, FAILED_TEXT, DecryptStatus::failed},
      {foreign, true, FAILED_TEXT, DecryptStatus::failed}, {v1, false, "one", DecryptStatus::decrypted},
      {v1_short, false, "v2", DecryptStatus::decrypted},   {wrapped, false, LOCKED, DecryptStatus::locked},
      {wrapped, true, "two", DecryptStatus::decrypted},    {wrapped_other, true, LOCKED, DecryptStatus::locked},
      {"plain", true, "plain", DecryptStatus::decrypted},  {"", false, "", DecryptStatus::decrypted},
      {"v1", false, "v1", DecryptStatus::decrypted},       {"V1:abc", false, "V1:abc", DecryptStatus::decrypted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + (c.with_password ? " +pw" : ""));
    auto r = decrypt_scribe_field(c.stored, ctx, c.with_password ? std::optional(pw) : std::nullopt);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.status, c.status);
  }
}

// The search for plain values runs until none is left, and then never again: the database is
// marked, so opening it (for every save) no longer reads the whole table. A value the key could not
// seal keeps the search going at the next open.
TEST_F(LocalScribesTest, PlainValueCleanUpRunsUntilDoneAndIsThenMarked) {
  ASSERT_TRUE(manager->get_all("u"));
  EXPECT_EQ(user_version("u"), 1);  // a new database has nothing to clean up
  insert_raw("u", 100, "Plain title", "Plain content");
  // Set after the row is planted, so the next open finds a plain value it cannot seal.
  key.source().failure = "Failed to access keychain: gone";
  // Listing still succeeds: a clean-up that fails leaves the plain value and the mark at 0 and
  // does not block reading.
  ASSERT_TRUE(manager->get_all("u"));
  EXPECT_EQ(user_version("u"), 0);
  EXPECT_EQ(stored("u").at(0).second, "Plain content");
  key.source().failure.reset();
  ASSERT_TRUE(manager->get_all("u"));
  EXPECT_EQ(user_version("u"), 1);
  EXPECT_TRUE(stored("u").at(0).second.starts_with("v1:"));
}

TEST_F(LocalScribesTest, PlainValuesAreConvertedOnOpen) {
  insert_raw("u", 100, "Plain title", "Plain content");
  // This call opens the database first and so converts the row planted above; the listing below
  // converts this one. The content "ab" is shorter than a version prefix, a length the search must
  // cope with.
  insert_raw("u", 101, "x", "ab");
  auto list = *manager->get_all("u");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].title, "Plain title");
  EXPECT_EQ(list[1].decrypt_status, DecryptStatus::decrypted);
  EXPECT_EQ(list[0].content, "ab");
  for (const auto& [t, c] : stored("u")) {
    EXPECT_TRUE(t.starts_with("v1:"));
    EXPECT_TRUE(c.starts_with("v1:"));
  }
}

// The clean-up leaves both titles as they are, but reading tells them apart. "v1:not really" has
// the exact prefix, so it is opened as a sealed value and fails. "V2:" in upper case is no prefix
// and is shown as plain text. One failed field is enough to mark the whole note failed.
TEST_F(LocalScribesTest, LookalikePrefixesAreNotConverted) {
  insert_raw("u", 100, "v1:not really", "fine");
  insert_raw("u", 101, "V2:upper case", "fine");
  auto list = *manager->get_all("u");
  EXPECT_EQ(list[1].title, FAILED_TEXT);
  EXPECT_EQ(list[1].content, "fine");
  EXPECT_EQ(list[1].decrypt_status, DecryptStatus::failed);
  EXPECT_EQ(list[0].title, "V2:upper case");
  EXPECT_EQ(list[0].decrypt_status, DecryptStatus::decrypted);
  const auto rows = stored("u");
  EXPECT_EQ(rows[0].first, "v1:not really");
  EXPECT_EQ(rows[1].first, "V2:upper case");
  // Keep the end-of-test check meaningful: these two rows are deliberately not encrypted.
  sql("u", "DELETE FROM local_scribes");
}

TEST_F(LocalScribesTest, LockedNotesKeepTheirRowDataAndRefuseEdits) {
  unlock("u", "Pass#word1");
  auto id = *manager->add("u", "Secret", "Body", std::string("tpl"));
  // Added while unlocked, so the password is needed to read it; id, template name and status stay
  // available after locking.
  EXPECT_TRUE(stored("u")[0].first.starts_with("v2:"));
  passwords->lock("u");
  auto list = *manager->get_all("u");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, id);
  EXPECT_EQ(list[0].title, LOCKED);
  EXPECT_EQ(list[0].content, LOCKED);
  EXPECT_EQ(list[0].template_name, std::optional<std::string>("tpl"));
  EXPECT_EQ(list[0].decrypt_status, DecryptStatus::locked);
  // Compared again after the refused update, to show that nothing was written. The listing shows
  // only placeholders, so an accepted edit could replace text that was never displayed.
  const auto before = stored("u");
  EXPECT_EQ(manager->update("u", id, "x", "y"), Err("Unlock this note before editing it"));
  EXPECT_EQ(stored("u"), before);
}

// Each field keeps its own placeholder, but the note has one status, and failed outranks locked: a
// password could open the title but never the content.
TEST_F(LocalScribesTest, LockedAndFailedFieldsCombineToFailed) {
  const auto pw = SecretBytes("Pass#word1");
  insert_raw("u", 100, *crypto::encrypt_v2("t", "u", pw.bytes()), *crypto::encrypt_v1("c", "other"));
  auto list = *manager->get_all("u");
  EXPECT_EQ(list[0].title, LOCKED);
  EXPECT_EQ(list[0].content, FAILED_TEXT);
  EXPECT_EQ(list[0].decrypt_status, DecryptStatus::failed);
}

TEST_F(LocalScribesTest, NoteAddedWhileLockedStaysV1UntilEdited) {
  auto id = *manager->add("u", "t", "c", std::nullopt);
  unlock("u", "Pass#word1");
  auto list = *manager->get_all("u");
  EXPECT_EQ(list[0].decrypt_status, DecryptStatus::decrypted);
  // Listing while unlocked does not move a v1 note to the password; only the update below does,
  // for both fields.
  EXPECT_TRUE(stored("u")[0].first.starts_with("v1:"));
  ASSERT_TRUE(manager->update("u", id, "t2", "c2"));
  EXPECT_TRUE(stored("u")[0].first.starts_with("v2:"));
  EXPECT_TRUE(stored("u")[0].second.starts_with("v2:"));
}

TEST_F(LocalScribesTest, WrappedValuesAreUnwrappedWhenListedUnlocked) {
  const auto pw = SecretBytes("Pass#word1");
  const auto wrapped = *crypto::encrypt_v1(*crypto::encrypt_v2("inner", "u", pw.bytes()), "u");
  insert_raw("u", 100, wrapped, wrapped);
  // Without the password the inner value cannot be read, so the note is locked and its row stays
  // byte for byte the same.
  EXPECT_EQ((*manager->get_all("u"))[0].decrypt_status, DecryptStatus::locked);
  EXPECT_EQ(stored("u")[0].first, wrapped);
  unlock("u", "Pass#word1");
  auto list = *manager->get_all("u");
  EXPECT_EQ(list[0].title, "inner");
  EXPECT_EQ(list[0].decrypt_status, DecryptStatus::decrypted);
  // Listing while unlocked rewrote the row: the outer v1 layer is gone and the v2 value remains,
  // which the last listing reads directly.
  EXPECT_TRUE(stored("u")[0].first.starts_with("v2:"));
  EXPECT_TRUE(stored("u")[0].second.starts_with("v2:"));
  EXPECT_EQ((*manager->get_all("u"))[0].content, "inner");
}

TEST_F(LocalScribesTest, ReencryptionMovesOldPasswordValuesToTheNewOne) {
  unlock("u", "Old#pass11");
  insert_raw("u", 90, *crypto::encrypt_v1(*crypto::encrypt_v2("wrapped", "u", crypto::as_bytes("Old#pass11")), "u"),
             "plain");
  ASSERT_TRUE(manager->add("u", "t", "c", std::nullopt));
  // Locked again so that the next note is stored as v1. The table then holds a wrapped value, v2
  // values and v1 values together.
  passwords->lock("u");
  ASSERT_TRUE(manager->add("u", "v1 note", "v1 body", std::nullopt));
  const auto before = stored("u");
  {
    // One guard covers both attempts and is passed to each call, so the failed and the successful
    // run work on the same rows.
    auto guard = passwords->exclusive_user_guard("u");
    // A failure before the commit leaves every value as it was.
    EXPECT_EQ(manager->reencrypt_password_values(
                  "u", SecretBytes("Old#pass11"), SecretBytes("New#pass22"), "phc",
                  [] { return Status(Err(std::string("disk full"))); }, [] {}, guard),
              Err("disk full"));
    EXPECT_EQ(stored("u"), before);
    ASSERT_TRUE(manager->reencrypt_password_values(
        "u", SecretBytes("Old#pass11"), SecretBytes("New#pass22"), "phc", [] { return Status{}; }, [] {}, guard));
  }
  unlock("u", "New#pass22");
  auto list = *manager->get_all("u");
  ASSERT_EQ(list.size(), 3u);
  // The wrapped title is among these, so the change must also have reached the v2 value inside a
  // v1 layer.
  for (const auto& s : list) EXPECT_EQ(s.decrypt_status, DecryptStatus::decrypted) << s.title;
  EXPECT_EQ(stored("u")[2], before[2]);  // the "v1:" note is untouched
}

// A password change stopped at each of its steps, as by a crash, and the next start: the verifier
// in force always opens the stored notes, and no previous verifier is left behind.
TEST_F(LocalScribesTest, PasswordChangeSurvivesACrashAtEveryStep) {
  namespace op = offline_password;
  using Step = LocalScribesManager::PasswordSwitchStep;
  // An empty crash means that the change runs to its end. new_password_in_force is the outcome
  // expected after the next start.
  struct Case {
    const char* user;
    std::optional<Step> crash;
    bool new_password_in_force;
  };
  // Each case has its own user, so the files and notes left by one cannot affect the next. The old
  // password holds until the commit: stopping at VerifierWritten still ends with the old one,
  // stopping at Committed with the new.
  for (const Case c : {Case{"a", Step::PreviousKept, false}, Case{"b", Step::VerifierWritten, false},
                       Case{"c", Step::Committed, true}, Case{"d", std::nullopt, true}}) {
    SCOPED_TRACE(c.user);
    const auto old_config = *OfflinePasswordManager::create_config("Old#pass11");
    const auto new_config = *OfflinePasswordManager::create_config("New#pass22");
    // change_password works on files, so the old verifier must be on disk first. The note is added
    // while unlocked, which stores it under the old password.
    ASSERT_TRUE(op::save_password_config(dir.path(), c.user, old_config));
    ASSERT_TRUE(passwords->unlock(c.user, "Old#pass11", old_config));
    ASSERT_TRUE(manager->add(c.user, "title", "body", std::nullopt));
    passwords->lock(c.user);
    {
      auto guard = passwords->exclusive_user_guard(c.user);
      // The last argument is asked at each step, and true stops the change there. An empty crash
      // equals no step, so case "d" is never stopped.
      auto changed =
          manager->change_password(dir.path(), c.user, SecretBytes("Old#pass11"), SecretBytes("New#pass22"), old_config,
                                   new_config, guard, [&](Step step) { return c.crash == step; });
      // A stop is reported as an error even after Committed, although the new password is by then
      // in force.
      EXPECT_EQ(changed.has_value(), !c.crash.has_value());
      // The next start completes the change before anything reads the verifier.
      ASSERT_TRUE(LocalScribesManager::finish_password_switch(dir.path(), c.user));
    }
    const auto config = op::load_password_config(dir.path(), c.user);
    // Two checks in one: loading succeeded, and there is a verifier to load.
    ASSERT_TRUE(config && *config);
    EXPECT_EQ(**config, c.new_password_in_force ? new_config : old_config);
    EXPECT_FALSE(*op::load_previous_password_config(dir.path(), c.user));
    // A matching verifier alone proves little; reading the note afterwards shows that the stored
    // values belong to the same password.
    ASSERT_TRUE(passwords->unlock(c.user, c.new_password_in_force ? "New#pass22" : "Old#pass11", **config));
    const auto notes = *manager->get_all(c.user);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].decrypt_status, DecryptStatus::decrypted);
    EXPECT_EQ(notes[0].content, "body");
  }
}

TEST_F(LocalScribesTest, InvalidUserIdsCreateNothing) {
  // The id becomes a folder name under users, so an empty id, dots or a separator of either kind
  // could point to another place. The fourth character sequence is a single backslash between two
  // letters.
  for (const std::string bad : {"", "..", ".", "a/b", "a\\b"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(manager->get_all(bad).error(), "Invalid user ID");
    EXPECT_EQ(manager->add(bad, "t", "c", std::nullopt).error(), "Invalid user ID");
    EXPECT_EQ(manager->delete_all(bad).error(), "Invalid user ID");
  }
  // A default-made directory_iterator is the end, so this counts the entries of users. The folder
  // itself must exist already, or the iterator would throw.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "users"), {}), 0);
}

TEST_F(LocalScribesTest, DatabaseIsPrivateAndNeverReachedThroughALink) {
  ASSERT_TRUE(manager->add("u", "t", "c", std::nullopt));
  const auto db = dir.path() / "users" / "u" / "local_scribes.db";
  EXPECT_TRUE(test::only_the_owner_may_open(db));
  EXPECT_TRUE(test::only_the_owner_may_enter(db.parent_path()));
  const auto elsewhere = dir.path() / "elsewhere.db";
  std::filesystem::create_directories(dir.path() / "users" / "w");
  // The link stands where user w's database would be and points to a file that does not exist.
  // Following it would create that file, which the last check would notice. Where links cannot be
  // made, the rest is skipped, but the checks above have already run.
  if (auto why = test::make_link(elsewhere, dir.path() / "users" / "w" / "local_scribes.db")) GTEST_SKIP() << *why;
  EXPECT_FALSE(manager->add("w", "t", "c", std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
}

// The order matters: were the database opened first, a failed add would still leave a new file
// behind.
TEST_F(LocalScribesTest, MissingMasterKeyFailsAddBeforeTouchingTheDatabase) {
  key.source().failure = "Failed to access keychain: gone";
  EXPECT_EQ(manager->add("u", "t", "c", std::nullopt), Err("Failed to access keychain: gone"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "users" / "u" / "local_scribes.db"));
}

// When the device key is gone, no password opens the notes: the listing says the key is missing
// (not "locked", which would send the user to the unlock dialog again), also while the right
// password is unlocked, and an edit names the cause.
TEST_F(LocalScribesTest, NotesWhoseDeviceKeyIsMissingListAsKeyMissingEvenWhenUnlocked) {
  // Added before any unlock, so this note is v1 and the next one v2. Both need the device key.
  const auto v1 = manager->add("u", "before password", "v1 body", std::nullopt);
  unlock("u", "Good#pass1");
  const auto v2 = manager->add("u", "under password", "v2 body", std::string("soap"));
  ASSERT_TRUE(v1 && v2);
  // Planted while the key still works, because the failure set next must meet a plain row that is
  // not converted yet.
  insert_raw("u", 5, "plain title", "plain body");
  key.source().failure = "No valid master key available (keychain entry missing).";
  // Unlocked comes first, as the loop body locks the user for the second pass and nothing unlocks
  // again in between.
  for (const bool unlocked : {true, false}) {
    SCOPED_TRACE(unlocked ? "unlocked" : "locked");
    if (!unlocked) passwords->lock("u");
    const auto list = manager->get_all("u");
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 3u);
    for (const auto& note : *list) {
      if (note.id == *v1 || note.id == *v2) {
        EXPECT_EQ(note.decrypt_status, DecryptStatus::key_missing);
        EXPECT_EQ(note.title, KEY_MISSING_PLACEHOLDER);
        EXPECT_EQ(note.content, KEY_MISSING_PLACEHOLDER);
        EXPECT_EQ(to_json(note)["decrypt_status"], "key_missing");
      } else {
        // A plain value that could not be converted without the key still reads as itself.
        EXPECT_EQ(note.decrypt_status, DecryptStatus::decrypted);
        EXPECT_EQ(note.content, "plain body");
      }
    }
  }
  // The user is locked at this point, yet the error is the key's own and not the request to unlock
  // the note.
  EXPECT_EQ(manager->update("u", *v1, "t", "c"), Err("No valid master key available (keychain entry missing)."));
  // Back with the key, everything reads again.
  key.source().failure.reset();
  unlock("u", "Good#pass1");
  // With the key back, this open also converts the plain row, which the check in TearDown depends
  // on.
  const auto again = manager->get_all("u");
  ASSERT_TRUE(again) << again.error();
  for (const auto& note : *again) EXPECT_EQ(note.decrypt_status, DecryptStatus::decrypted) << note.title;
}

#ifndef _WIN32
// Folders that hold notes are taken back to 0700 when they are opened, and one owned by another
// user is refused. POSIX modes and owners: Windows' folders are made owner-only by their access
// lists when they are made (tests/windows), and a test cannot open one to others or give it away.
TEST_F(LocalScribesTest, NoteFoldersAreMadePrivateAndOthersFoldersAreRefused) {
  const auto users = dir.path() / "users";
  std::filesystem::create_directories(users / "u");
  // The modes are set outright because those of newly made folders depend on the umask.
  ASSERT_EQ(::chmod(users.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((users / "u").c_str(), 0755), 0);
  // SetUp's manager opened users before the chmod, so a second create is needed to open it again;
  // the add does the same for the user's folder.
  ASSERT_TRUE(LocalScribesManager::create(dir.path(), passwords));
  ASSERT_TRUE(manager->add("u", "t", "c", std::nullopt));
  for (const auto& folder : {users, users / "u"}) {
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all)
        << folder;
  }
  // Everything above has been checked by now; only the part that changes the owner is left out for
  // other users.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  std::filesystem::create_directories(users / "other");
  ASSERT_EQ(::chown((users / "other").c_str(), 65534, 65534), 0);
  EXPECT_EQ(manager->add("other", "t", "c", std::nullopt),
            Err("Refusing directory owned by another user: " + (users / "other").string()));
  EXPECT_FALSE(std::filesystem::exists(users / "other" / "local_scribes.db"));
}
#endif

// A device key whose every answer waits while its gate is closed, as a locked keyring's does while
// its unlock prompt stands.
class GatedKeySource final : public crypto::MasterKeySource {
 public:
  // Counts and announces the request before waiting, so wait_until_asked can return while this
  // call is still blocked. Waiting gives up the mutex, which lets open take it.
  Result<crypto::Key> get_master_key() override {
    std::unique_lock lock(mutex_);
    ++asked_;
    changed_.notify_all();
    // The condition covers wake-ups without cause as well as a gate that was opened before the
    // call. Once open, the gate never closes again.
    changed_.wait(lock, [&] { return open_; });
    return notes_test::counting_key();
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Returns at once if a request has already come, so it does not matter which thread gets there
  // first.
  void wait_until_asked() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return asked_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int asked_ = 0;
};

// An edit waiting for the keyring to be unlocked holds no lock of the database meanwhile: a note
// deleted in another session is deleted at once instead of failing with "database is locked".
TEST_F(LocalScribesTest, AnEditWaitingForTheKeyringHoldsUpNoOtherChange) {
  // Both notes are added before the gate is put in place, since an add would otherwise wait at it
  // too.
  const auto kept = manager->add("u", "kept", "edited while the keyring is locked", std::nullopt);
  const auto gone = manager->add("u", "gone", "deleted meanwhile", std::nullopt);
  ASSERT_TRUE(kept && gone);
  auto gate = std::make_shared<GatedKeySource>();
  auto previous = crypto::set_master_key_source(gate);
  // std::launch::async forces a separate thread. A deferred call would not start before get(), and
  // the wait below would never end.
  auto editing = std::async(std::launch::async, [&] { return manager->update("u", *kept, "kept", "edited"); });
  gate->wait_until_asked();
  const auto deleted = manager->delete_scribe("u", *gone);
  // The gate opens before anything is asserted. An ASSERT that returned earlier would destroy the
  // future, whose destructor waits for the update, and the update would still be waiting for the
  // gate.
  gate->open();
  const auto edited = editing.get();
  crypto::set_master_key_source(previous);
  EXPECT_TRUE(deleted) << deleted.error();
  EXPECT_TRUE(edited) << edited.error();
  auto list = manager->get_all("u");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->at(0).content, "edited");
}

// Sessions that save and list the same user's notes at once wait for each other: no save fails
// because another one holds the database, and every save is kept.
TEST_F(LocalScribesTest, ParallelSavesAndListsNeverFailForContention) {
  constexpr int kSessions = 20;
  constexpr int kRounds = 8;
  std::vector<std::int64_t> ids(kSessions);
  // Each session gets a note of its own, made before the threads start, so the sessions compete
  // for the database but never for a row, and the final contents are known in advance.
  for (int s = 0; s < kSessions; ++s) {
    auto id = manager->add("u", "title", "content", std::nullopt);
    ASSERT_TRUE(id) << id.error();
    ids[static_cast<std::size_t>(s)] = *id;
  }
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> sessions;
  for (int s = 0; s < kSessions; ++s) {
    // s is copied because the loop goes on changing it; the rest is taken by reference and
    // outlives the threads, which are joined below.
    sessions.emplace_back([&, s] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string text = std::to_string(s) + "/" + std::to_string(r);
        auto saved = manager->update("u", ids[static_cast<std::size_t>(s)], "title " + text, "content " + text);
        auto listed = manager->get_all("u");
        // Taken after both calls, so it guards the list of failures without making the sessions
        // take turns at the database.
        std::lock_guard lock(mutex);
        if (!saved) failures.push_back("update " + text + ": " + saved.error());
        if (!listed) failures.push_back("list " + text + ": " + listed.error());
      }
    });
  }
  // After the joins no thread is left to write, so failures can be read without the mutex.
  for (auto& t : sessions) t.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  auto list = manager->get_all("u");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), static_cast<std::size_t>(kSessions));
  for (const auto& note : *list) {
    // The position of an id in ids is its session number, and the last round must have won:
    // session 3 ends with "content 3/7". An unknown id would give 20, a text that no session
    // wrote.
    const auto at = std::find(ids.begin(), ids.end(), note.id) - ids.begin();
    const std::string text = std::to_string(at) + "/" + std::to_string(kRounds - 1);
    EXPECT_EQ(note.title, "title " + text);
    EXPECT_EQ(note.content, "content " + text);
  }
}

}  // namespace
}  // namespace qh
