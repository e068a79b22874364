/*
 * Drives the offline-password and local-notes commands from a fake page through the command table
 * to the actual managers, which keep their data in a folder per user under the app's data
 * directory. One OfflinePasswordManager serves both command groups, so locking or changing the
 * password through one shows in what the other can decrypt. Tests start with alice signed in and
 * no password set. Some run calls side by side with std::async, holding a user guard or a keyring
 * prompt where the moment of comparison matters.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "commands/local_scribes.hpp"
#include "commands/offline_password.hpp"
#include "managers/local_scribes.hpp"
#include "managers/offline_password.hpp"
#include "notes_test_support.hpp"
#include "platform/sim/sim_credential_store.hpp"
#include "ports/current_user.hpp"
#include "support/fake_current_user.hpp"
#include "support/fake_page.hpp"
#include "support/links.hpp"
#include "support/wait_until.hpp"

namespace qh {
namespace {

using FakeSession = test::FakeCurrentUser;

std::shared_ptr<commands::CommandTable> notes_table() {
  auto table = std::make_shared<commands::CommandTable>();
  commands::register_local_scribes_commands(*table);
  commands::register_offline_password_commands(*table);
  return table;
}

class NotesCommandsTest : public ::testing::Test {
 protected:
  // The notes manager is created from the same passwords object that is registered for the
  // password commands; separate ones would not share the unlocked state.
  void SetUp() override {
    app.app().manage<CurrentUserProvider>(session);
    app.app().manage<OfflinePasswordManager>(passwords);
    auto scribes = LocalScribesManager::create(app.app().app_data_dir(), passwords);
    ASSERT_TRUE(scribes);
    app.app().manage<LocalScribesManager>(*scribes);
    session->set("alice");
  }
  void TearDown() override { notes_test::expect_all_stored_encrypted(app.app().app_data_dir() / "users"); }

  json ok(const std::string& command, json args = json::object()) {
    auto a = page.invoke(command, std::move(args));
    EXPECT_TRUE(a.ok) << command << ": " << a.value.dump();
    return a.value;
  }
  std::string fails(const std::string& command, json args = json::object()) {
    auto a = page.invoke(command, std::move(args));
    EXPECT_FALSE(a.ok) << command << " answered " << a.value.dump();
    return a.error();
  }
  json status() { return ok("get_offline_password_status"); }
  json setup_args(const std::string& pw, const std::string& confirm) {
    return {{"password", pw}, {"passwordConfirm", confirm}};
  }
  json change_args(const std::string& cur, const std::string& pw, const std::string& confirm) {
    return {{"currentPassword", cur}, {"newPassword", pw}, {"newPasswordConfirm", confirm}};
  }
  std::filesystem::path user_dir(const std::string& user = "alice") const {
    return app.app().app_data_dir() / "users" / user;
  }

  // Declared before the app, so the key source is in place first and outlives everything that
  // encrypts with it.
  notes_test::ScopedKeySource key;
  test::SimApp app{notes_table()};
  test::FakePage page{app};
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::shared_ptr<OfflinePasswordManager> passwords = std::make_shared<OfflinePasswordManager>();
};

TEST_F(NotesCommandsTest, SignedOutEveryCommandFails) {
  session->set(std::nullopt);
  // The arguments are complete, so a refusal cannot be blamed on a missing field. The set-up pair
  // a and b does not match either, yet the answer must be the missing user: that check comes
  // before the passwords are looked at.
  const std::pair<std::string, json> calls[] = {
      {"get_offline_password_status", json::object()},
      {"setup_offline_password", setup_args("a", "b")},
      {"unlock_offline_session", {{"password", "x"}}},
      {"lock_offline_session", json::object()},
      {"change_offline_password", change_args("a", "b", "c")},
      {"reset_offline_data", json::object()},
      {"get_local_scribes", {{"expectedUserId", "alice"}}},
      {"add_local_scribe", {{"title", "t"}, {"content", "c"}, {"expectedUserId", "alice"}}},
      {"update_local_scribe", {{"id", 1}, {"title", "t"}, {"content", "c"}, {"expectedUserId", "alice"}}},
      {"delete_local_scribe", {{"id", 1}}},
  };
  for (const auto& [command, args] : calls) EXPECT_EQ(fails(command, args), "No user logged in") << command;
  EXPECT_FALSE(std::filesystem::exists(user_dir()));
}

TEST_F(NotesCommandsTest, OfflinePasswordStateTable) {
  struct Step {
    std::string command;
    json args;
    std::string error;  // empty: resolves
    bool is_set;
    bool is_unlocked;
  };
  // Each step starts from the state the one before left, so the order matters. The pair weak and
  // weaker is both too short and mismatched, and the mismatch is reported. A change made while
  // locked unlocks the session once the current password proves right, even if the new pair is
  // then refused: Good#pass1 with New#pass22 and New#pass23 goes from locked to unlocked. The
  // second reset shows that resetting with nothing set succeeds.
  const Step steps[] = {
      {"lock_offline_session", json::object(), "", false, false},
      {"unlock_offline_session", {{"password", "Good#pass1"}}, "No offline password set", false, false},
      {"change_offline_password", change_args("a", "b", "b"), "No offline password set", false, false},
      {"setup_offline_password", setup_args("weak", "weaker"), "Passwords do not match", false, false},
      {"setup_offline_password", setup_args("weak", "weak"), "Password must be at least 8 characters", false, false},
      {"setup_offline_password", setup_args("Good#pass1", "Good#pass1"), "", true, true},
      {"setup_offline_password", setup_args("Other#pass2", "Other#pass2"),
       "Offline password already set. Use change password or reset.", true, true},
      {"lock_offline_session", json::object(), "", true, false},
      {"unlock_offline_session", {{"password", "Wrong#pass1"}}, "Invalid password", true, false},
      {"unlock_offline_session", {{"password", "Good#pass1"}}, "", true, true},
      {"lock_offline_session", json::object(), "", true, false},
      {"change_offline_password", change_args("Wrong#pass1", "New#pass22", "New#pass22"),
       "Current password is incorrect", true, false},
      {"change_offline_password", change_args("Good#pass1", "New#pass22", "New#pass23"), "New passwords do not match",
       true, true},
      {"change_offline_password", change_args("Good#pass1", "short", "short"), "Password must be at least 8 characters",
       true, true},
      {"change_offline_password", change_args("Good#pass1", "New#pass22", "New#pass22"), "", true, true},
      {"lock_offline_session", json::object(), "", true, false},
      {"unlock_offline_session", {{"password", "Good#pass1"}}, "Invalid password", true, false},
      {"unlock_offline_session", {{"password", "New#pass22"}}, "", true, true},
      {"reset_offline_data", json::object(), "", false, false},
      {"reset_offline_data", json::object(), "", false, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.command + " " + s.args.dump());
    auto a = page.invoke(s.command, s.args);
    if (s.error.empty()) {
      EXPECT_TRUE(a.ok) << a.value.dump();
      EXPECT_TRUE(a.value.is_null());
    } else {
      EXPECT_EQ(a.error(), s.error);
    }
    // The state is checked after refused steps too: a wrong unlock password, for instance, must
    // leave is_set true and is_unlocked false.
    EXPECT_EQ(status(), (json{{"is_set", s.is_set}, {"is_unlocked", s.is_unlocked}}));
  }
}

TEST_F(NotesCommandsTest, NotesWrittenBeforeAPasswordChangeStillDecrypt) {
  // No password exists yet, so this note stays readable while the session is locked; the two added
  // later do not.
  ok("add_local_scribe", {{"title", "before setup"}, {"content", "v1 body"}});
  ok("setup_offline_password", setup_args("Good#pass1", "Good#pass1"));
  ok("add_local_scribe", {{"title", "under old"}, {"content", "v2 body"}, {"templateName", "soap"}});
  ok("change_offline_password", change_args("Good#pass1", "New#pass22", "New#pass22"));
  ok("add_local_scribe", {{"title", "under new"}, {"content", "new body"}});
  ok("lock_offline_session");
  for (const auto& n : ok("get_local_scribes")) {
    EXPECT_EQ(n["decrypt_status"], n["title"] == "before setup" ? "decrypted" : "locked") << n.dump();
  }
  // Only the new password is given, so the note written under the old one opens only if the change
  // carried it over.
  ok("unlock_offline_session", {{"password", "New#pass22"}});
  const json list = ok("get_local_scribes", {{"expectedUserId", "alice"}});
  ASSERT_EQ(list.size(), 3u);
  std::set<std::string> titles;
  for (const auto& n : list) {
    EXPECT_EQ(n["decrypt_status"], "decrypted") << n.dump();
    titles.insert(n["title"].get<std::string>());
  }
  EXPECT_EQ(titles, (std::set<std::string>{"before setup", "under old", "under new"}));
}

TEST_F(NotesCommandsTest, CommandsOfOneUserDoNotInterleave) {
  // Two set-ups at once: exactly one wins, the other sees the password already set.
  auto first = std::async(std::launch::async, [&] {
    return page.invoke("setup_offline_password", setup_args("First#pass1", "First#pass1"));
  });
  auto second = std::async(std::launch::async, [&] {
    return page.invoke("setup_offline_password", setup_args("Second#pass2", "Second#pass2"));
  });
  const auto a = first.get(), b = second.get();
  // The two flags must differ: both true would mean a lost set-up, both false that neither took
  // effect.
  ASSERT_NE(a.ok, b.ok);
  EXPECT_EQ((a.ok ? b : a).error(), "Offline password already set. Use change password or reset.");
  const std::string winner = a.ok ? "First#pass1" : "Second#pass2";
  ok("lock_offline_session");
  // Which password won is known only at run time; unlocking with it shows that the losing call did
  // not overwrite the stored one.
  ok("unlock_offline_session", {{"password", winner}});

  // A change racing a reset ends in one of the two whole outcomes, never a mix.
  ok("add_local_scribe", {{"title", "t"}, {"content", "c"}});
  auto change = std::async(std::launch::async, [&] {
    return page.invoke("change_offline_password", change_args(winner, "New#pass22", "New#pass22"));
  });
  auto reset = std::async(std::launch::async, [&] { return page.invoke("reset_offline_data"); });
  const auto c = change.get(), r = reset.get();
  // A reset succeeds in either order, so the change's answer tells which ran first.
  ASSERT_TRUE(r.ok) << r.value.dump();
  if (c.ok) {
    EXPECT_EQ(status(), (json{{"is_set", false}, {"is_unlocked", false}}));  // reset ran after the change
  } else {
    EXPECT_EQ(c.error(), "No offline password set");  // change ran after the reset
  }
  EXPECT_EQ(ok("get_local_scribes").size(), 0u);
}

// A password change waits for the user's guard and re-encrypts on the blocking pool: while as many
// changes as there are task threads wait, other commands are still answered, and each change
// answers the page when it ends.
TEST_F(NotesCommandsTest, PasswordChangesLeaveTheTaskThreadsFreeAndAnswerWhenTheyEnd) {
  ok("setup_offline_password", setup_args("Good#pass1", "Good#pass1"));
  ok("add_local_scribe", {{"title", "t"}, {"content", "c"}});
  // Declared outside the block below: the guard is released first, and then the futures, whose
  // destructors wait for their calls, can finish even if the block is left early.
  std::vector<std::future<test::PageAnswer>> changes;
  {
    auto held = passwords->exclusive_user_guard("alice");
    // Count taken before the calls start, so that the loop below can wait for two more reads.
    const int asked = session->reads.load();
    for (int i = 0; i < 2; ++i) {  // the fake app's task threads
      changes.push_back(std::async(std::launch::async, [&] {
        return page.invoke("change_offline_password", change_args("Good#pass1", "New#pass22", "New#pass22"),
                           std::chrono::seconds(60));
      }));
    }
    // Both bodies have started (each asks for the user before it waits for the guard).
    while (session->reads.load() < asked + 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The answer comes while alice's guard is held and both changes wait, so a task thread must be
    // free to give it.
    EXPECT_EQ(fails("get_local_scribes", {{"expectedUserId", "bob"}}), "Active user does not match expected user");
    for (auto& change : changes) EXPECT_NE(change.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  }
  std::vector<test::PageAnswer> answers;
  for (auto& change : changes) answers.push_back(change.get());
  // Both changes name Good#pass1 as current. Whichever runs first makes it New#pass22, so the
  // other is refused.
  ASSERT_NE(answers[0].ok, answers[1].ok) << answers[0].value << " / " << answers[1].value;
  EXPECT_EQ((answers[0].ok ? answers[1] : answers[0]).error(), "Current password is incorrect");
  ok("lock_offline_session");
  ok("unlock_offline_session", {{"password", "New#pass22"}});
  EXPECT_EQ(ok("get_local_scribes")[0]["decrypt_status"], "decrypted");
}

TEST_F(NotesCommandsTest, ResetRemovesNotesAndUserDataFiles) {
  ok("setup_offline_password", setup_args("Good#pass1", "Good#pass1"));
  ok("add_local_scribe", {{"title", "t"}, {"content", "c"}});
  std::filesystem::create_directories(user_dir() / "tmp");
  // The nested folder makes the reset remove a tree, not just the files at the top.
  std::filesystem::create_directories(user_dir() / "recordings" / "nested");
  std::ofstream(user_dir() / "tmp" / "chunk.raw") << "patient audio";
  std::ofstream(user_dir() / "recordings" / "nested" / "a.wav") << "audio";
  std::ofstream(user_dir() / "history.db") << "x";
  ok("reset_offline_data");
  EXPECT_FALSE(std::filesystem::exists(user_dir() / "tmp"));
  EXPECT_FALSE(std::filesystem::exists(user_dir() / "recordings"));
  EXPECT_FALSE(std::filesystem::exists(user_dir() / "history.db"));
  // The notes database stays in place and is emptied, while history.db goes.
  EXPECT_TRUE(std::filesystem::exists(user_dir() / "local_scribes.db"));
  EXPECT_EQ(ok("get_local_scribes").size(), 0u);
  std::ifstream in(user_dir() / "offline_password.json");
  // The password file is also kept, rewritten to a null config. The comparison is byte for byte,
  // with two-space indentation and no final newline.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\n  \"config\": null\n}");
}

TEST_F(NotesCommandsTest, ResetRefusesLinksAndReportsThem) {
  notes_test::TempDir outside;
  std::ofstream(outside.path() / "keep.txt") << "keep";
  std::filesystem::create_directories(user_dir());
  if (auto why = test::make_link(outside.path(), user_dir() / "tmp", test::LinkTo::Directory)) GTEST_SKIP() << *why;
  // The message names the link inside the user's folder, not the directory it leads to.
  EXPECT_EQ(fails("reset_offline_data"), "Refusing unsafe directory: " + (user_dir() / "tmp").string());
  EXPECT_TRUE(std::filesystem::exists(outside.path() / "keep.txt"));
}

TEST_F(NotesCommandsTest, LocalNotesCommands) {
  EXPECT_EQ(ok("get_local_scribes"), json::array());
  // A null expectedUserId counts as no expectation, as does leaving it out here;
  // update_local_scribe, further down, refuses a call without the field.
  const json id = ok("add_local_scribe",
                     {{"title", "T"}, {"content", "C"}, {"templateName", nullptr}, {"expectedUserId", nullptr}});
  ASSERT_TRUE(id.is_number_integer());
  EXPECT_EQ(fails("get_local_scribes", {{"expectedUserId", "bob"}}), "Active user does not match expected user");
  const json list = ok("get_local_scribes", {{"expectedUserId", nullptr}});
  ASSERT_EQ(list.size(), 1u);
  // The created and id values differ between runs, so they are spliced in from the answers.
  // Comparing whole dumps pins the set of fields and that a missing template appears as null.
  EXPECT_EQ(list[0].dump(),
            json::parse(R"({"content":"C","created":)" + list[0]["created"].dump() +
                        R"(,"decrypt_status":"decrypted","id":)" + id.dump() + R"(,"template_name":null,"title":"T"})")
                .dump());

  auto no_expected = page.invoke("update_local_scribe", {{"id", id}, {"title", "T2"}, {"content", "C2"}});
  EXPECT_FALSE(no_expected.ok);
  EXPECT_NE(no_expected.error().find("expectedUserId"), std::string::npos) << no_expected.error();
  EXPECT_TRUE(ok("update_local_scribe", {{"id", id}, {"title", "T2"}, {"content", "C2"}, {"expectedUserId", "alice"}})
                  .is_null());
  // An unknown id fails an update but, in the next call, counts as a successful delete.
  EXPECT_EQ(fails("update_local_scribe", {{"id", 999}, {"title", "x"}, {"content", "y"}, {"expectedUserId", "alice"}}),
            "Query returned no rows");

  EXPECT_TRUE(ok("delete_local_scribe", {{"id", 999}}).is_null());
  // The created argument is optional for a delete, but once given it must match the stored value,
  // as the listing's own value does.
  EXPECT_EQ(fails("delete_local_scribe", {{"id", id}, {"created", 1}}), "Local scribe did not match id and created");
  EXPECT_TRUE(ok("delete_local_scribe", {{"id", id}, {"created", list[0]["created"]}}).is_null());
  EXPECT_EQ(ok("get_local_scribes"), json::array());

  // The user id becomes a folder name under users, so one with path steps in it is refused by both
  // command groups.
  session->set("../evil");
  EXPECT_EQ(fails("get_local_scribes"), "Invalid user ID");
  EXPECT_EQ(fails("get_offline_password_status"), "Invalid user ID");
}

// The device key behind a locked keyring whose unlock prompt stands: the listings wait for the
// one prompt, while the main thread (the tray, the shortcut) and a synchronous command answer.
TEST_F(NotesCommandsTest, ALockedKeyringHoldsNeitherTheMainThreadNorASynchronousCommand) {
  const auto id = ok("add_local_scribe", {{"title", "visit"}, {"content", "kept words"}, {"expectedUserId", "alice"}});
  auto keyring = std::make_shared<platform::sim::SimCredentialStore>();
  // Has to be the key the note was written under, or the listings at the end could not read it.
  keyring->put(std::string(crypto::KEYCHAIN_SERVICE), std::string(crypto::KEYCHAIN_ACCOUNT),
               crypto::base64_encode(notes_test::counting_key()));
  keyring->lock();
  crypto::MasterKeyStore::Options o;
  o.store = keyring;
  o.app_identifier = "com.quillharbor.test";
  o.on_main_thread = [handle = app.app()] { return handle.on_main_thread(); };
  // Declared before restore, and so destroyed after it: if an ASSERT returns early, the prompt is
  // answered first and the futures' destructors do not wait on it.
  std::future<test::PageAnswer> first, second;  // end after the prompt is answered below
  struct Restore {
    std::shared_ptr<platform::sim::SimCredentialStore> keyring;
    std::shared_ptr<crypto::MasterKeySource> previous;
    // Puts the fixture's key source back, so TearDown and later tests do not meet the simulated
    // keyring.
    ~Restore() {
      keyring->answer_prompts(true);  // nothing stays waiting past the test
      crypto::set_master_key_source(previous);
    }
  } restore{keyring, crypto::set_master_key_source(std::make_shared<crypto::MasterKeyStore>(o))};
  const auto limit = test::patience(std::chrono::seconds(60));
  const json list_args = {{"expectedUserId", "alice"}};
  first = std::async(std::launch::async, [&] { return page.invoke("get_local_scribes", list_args, limit); });
  // A second listing needs the same key; it must join the standing prompt, not raise another.
  second = std::async(std::launch::async, [&] { return page.invoke("get_local_scribes", list_args, limit); });
  // Without this wait the edit could come before the prompt, and nothing would be proved about a
  // standing one.
  ASSERT_TRUE(keyring->wait_for_prompts(1, limit));

  const auto edit =
      page.invoke("update_local_scribe",
                  {{"id", id}, {"title", "visit"}, {"content", "edited words"}, {"expectedUserId", "alice"}}, limit);
  // The edit is refused with the keyring error while the prompt stands, where a listing would
  // wait.
  EXPECT_EQ(edit.error(), crypto::KEYRING_LOCKED);
  EXPECT_TRUE(app.app().run_on_main([] { return true; }, limit));
  EXPECT_EQ(keyring->prompts_standing(), 1);  // all this while the prompt still stands

  keyring->answer_prompts(true);
  for (auto* listing : {&first, &second}) {
    const auto answer = listing->get();
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    ASSERT_EQ(answer.value.size(), 1u);
    EXPECT_EQ(answer.value[0]["content"], "kept words");
  }
  // Counts the prompts raised in all, unlike prompts_standing() above, so one means that both
  // listings shared it.
  EXPECT_EQ(keyring->prompts(), 1);
  ok("update_local_scribe", {{"id", id}, {"title", "visit"}, {"content", "edited words"}, {"expectedUserId", "alice"}});
  EXPECT_EQ(ok("get_local_scribes", list_args)[0]["content"], "edited words");
}

}  // namespace
}  // namespace qh
