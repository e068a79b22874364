/*
 * Drives the sign-in and logout commands against a real UserSession and token verifier, with fakes
 * in place of the recorder and the pending clip. Calls go through a fake page as JSON, or directly
 * to the command functions where a test needs its own app or session. A token is verified first; a
 * change of user then cancels the recording and clears the previous user's state, and the shared
 * journal shows which fakes were called and in what order. A logout is begun, which draws a
 * ticket, and then committed or resumed. The end covers the retried clean-up of temporary files.
 */
#include "commands/user_session.hpp"

#include <gtest/gtest.h>

#include <future>

#include "core/log.hpp"
#include "firebase_auth.hpp"
#include "managers/last_scribe_cache.hpp"
#include "managers/offline_password.hpp"
#include "managers/user_session.hpp"
#include "support/call_log.hpp"
#include "support/fake_page.hpp"
#include "token_provider.hpp"

namespace qh::commands::user_session {
namespace {

using namespace std::chrono_literals;

// Neighbours of the sign-in, recording what they were asked to do in one shared journal.
using Journal = test::CallLog;

struct FakeCloud : PendingDictation {
  explicit FakeCloud(Journal& j) : journal(j) {}
  void discard_pending() override { journal.add("discard pending"); }
  Journal& journal;
};
struct FakeCanceller : OperationCanceller {
  FakeCanceller(Journal& j, std::shared_ptr<UserSession> s) : journal(j), session(std::move(s)) {}
  void cancel_operation(const AppHandle&) override {
    session->cancel_recording_operation();
    journal.add("cancel operation");
  }
  Journal& journal;
  std::shared_ptr<UserSession> session;
};

// The token provider is started once for the suite, while the app, session, managers and journal
// are members and so new for each test.
class SessionCommands : public ::testing::Test, public doubles::SuiteTokenProvider<SessionCommands> {
 protected:
  static void SetUpTestSuite() { start_token_provider("kid-a"); }
  static void TearDownTestSuite() { stop_token_provider(); }

  void SetUp() override {
    // The server outlives a single test, so this undoes the 700 ms delay that one of the tests
    // sets.
    server->set_public_keys_delay(0ms);
    verifier = std::make_shared<firebase_auth::Verifier>(
        firebase_auth::Settings{"proj", "https://issuer.test/", server->public_keys_url(), ca->ca_file()},
        std::make_shared<SystemClock>());
    app.app().manage(verifier);
    app.app().manage(session);
    app.app().manage(passwords);
    app.app().manage(last_scribe);
    app.app().manage<PendingDictation>(std::make_shared<FakeCloud>(journal));
    app.app().manage<OperationCanceller>(std::make_shared<FakeCanceller>(journal, session));
  }

  // Without by, the suite's own signer is used. Passing impostor yields the same claims under a
  // signature the verifier refuses.
  static std::string token_for(const std::string& user, const doubles::TokenSigner* by = nullptr) {
    auto now = static_cast<std::uint64_t>(SystemClock::instance().unix_seconds());
    // iss is the verifier's issuer setting with the project name proj appended. The token was
    // issued 5 s ago and stays valid for another 600 s.
    json claims = {{"aud", "proj"},  {"iss", "https://issuer.test/proj"},
                   {"sub", user},    {"exp", now + 600},
                   {"iat", now - 5}, {"auth_time", now - 5}};
    return (by ? by : signer)->mint(claims);
  }

  test::PageAnswer invoke(const std::string& command, json args = json::object()) {
    return test::FakePage(app).invoke(command, std::move(args), 30s);
  }
  test::PageAnswer sign_in(const std::string& user, const std::string& token) {
    return invoke("set_current_user", {{"userId", user}, {"authToken", token}});
  }

  test::SimApp app;
  Journal journal;
  std::shared_ptr<UserSession> session = std::make_shared<UserSession>();
  std::shared_ptr<firebase_auth::Verifier> verifier;
  std::shared_ptr<OfflinePasswordManager> passwords = std::make_shared<OfflinePasswordManager>();
  std::shared_ptr<LastScribeCache> last_scribe = std::make_shared<LastScribeCache>();

  // Gives alice an unlocked offline password and a cached last note.
  void give_alice_private_state() {
    const std::string password = "Tr0ub4dor&3-horse";
    auto config = OfflinePasswordManager::create_config(password);
    // A failed ASSERT leaves this helper only; the calling test still goes on.
    ASSERT_TRUE(config) << config.error();
    ASSERT_TRUE(passwords->unlock("alice", password, *config));
    last_scribe->set("alice", "last note", std::nullopt);
  }
  // True needs both pieces, so a false answer shows that at least one is gone, not that both are.
  // AnotherUserClearsThePreviousUsersState checks them one by one.
  bool alice_private_state_kept() const {
    return passwords->is_unlocked("alice") && last_scribe->get_for_user("alice").has_value();
  }
};

TEST_F(SessionCommands, FirstSignInStoresUserAndToken) {
  const auto token = token_for("alice");
  auto answer = sign_in("alice", token);
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_TRUE(answer.value.is_null());
  EXPECT_EQ(session->get_current_user(), "alice");
  EXPECT_EQ(session->get_auth_token(), token);
  EXPECT_EQ(journal.all(), std::vector<std::string>{"cancel operation"});  // no previous user to clear
}

TEST_F(SessionCommands, SameUserAgainKeepsTheOperationAndReplacesTheToken) {
  ASSERT_TRUE(sign_in("alice", token_for("alice")).ok);
  auto op = *session->begin_recording_operation(true);
  journal.take();  // start from an empty journal
  const auto fresh = token_for("alice");
  ASSERT_TRUE(sign_in("alice", fresh).ok);
  // A new token for the same user is no change of user, so the context drawn before it stays valid
  // and the canceller is not called.
  EXPECT_TRUE(session->validate_operation_context(op));
  EXPECT_EQ(session->get_auth_token(), fresh);
  EXPECT_TRUE(journal.all().empty());
}

TEST_F(SessionCommands, AnotherUserClearsThePreviousUsersState) {
  ASSERT_TRUE(sign_in("alice", token_for("alice")).ok);
  auto op = *session->begin_recording_operation(true);
  give_alice_private_state();
  journal.take();  // start from an empty journal
  const auto bob_token = token_for("bob");
  ASSERT_TRUE(sign_in("bob", bob_token).ok);
  // The comparison covers the order too: the recording is cancelled before the pending clip is
  // discarded.
  EXPECT_EQ(journal.all(), (std::vector<std::string>{"cancel operation", "discard pending"}));
  EXPECT_FALSE(passwords->is_unlocked("alice"));
  EXPECT_FALSE(last_scribe->get_for_user("alice"));
  EXPECT_EQ(session->get_current_user(), "bob");
  EXPECT_EQ(session->get_auth_token(), bob_token);
  EXPECT_FALSE(session->validate_operation_context(op));
}

// A sign-in that fails verification costs the signed-in user nothing: the recording goes on, the
// pending clip, the unlocked notes and the cached note stay, and so does the user and token.
TEST_F(SessionCommands, FailedOrForgedSignInCostsTheCurrentUserNothing) {
  const auto alice_token = token_for("alice");
  ASSERT_TRUE(sign_in("alice", alice_token).ok);
  auto op = *session->begin_recording_operation(true);
  give_alice_private_state();
  journal.take();  // start from an empty journal

  // Three ways to fail as bob: the right claims under the wrong signature, a good signature over
  // mallory's claims, and text that is no token at all. Each is refused during verification,
  // before the canceller or the discard is reached, which the empty journal below confirms.
  const std::pair<std::string, std::string> attempts[] = {
      {token_for("bob", impostor), "Authentication failed: Token validation failed: InvalidSignature"},
      {token_for("mallory"), "Authentication failed: Token user ID mismatch: expected bob, got mallory"},
      {"not-a-token", "Authentication failed: Invalid token header: InvalidToken"},
  };
  for (const auto& [token, expected] : attempts) {
    auto answer = sign_in("bob", token);
    EXPECT_EQ(answer.error(), expected);
  }
  EXPECT_TRUE(journal.all().empty());
  EXPECT_TRUE(alice_private_state_kept());
  EXPECT_EQ(session->get_current_user(), "alice");
  EXPECT_EQ(session->get_auth_token(), alice_token);
  EXPECT_TRUE(session->validate_operation_context(op));
}

TEST_F(SessionCommands, LogoutDuringVerificationSupersedesTheSignInWithoutClearingAnything) {
  ASSERT_TRUE(sign_in("alice", token_for("alice")).ok);
  give_alice_private_state();
  journal.take();      // start from an empty journal
  test::SimApp other;  // an app whose verifier must fetch the certificates, slowly
  auto slow_session = session;
  // The fixture's verifier has already checked alice's token and may hold the certificates, so a
  // new one with the same settings is needed for the slow fetch.
  auto slow_verifier = std::make_shared<firebase_auth::Verifier>(verifier->settings(), std::make_shared<SystemClock>());
  other.app().manage(slow_verifier);
  other.app().manage<OperationCanceller>(std::make_shared<FakeCanceller>(journal, session));
  FakeCloud cloud(journal);
  // The answer takes 700 ms and the logout starts after about 200 ms, so the ticket is drawn while
  // bob's token is still being verified.
  server->set_public_keys_delay(700ms);
  // Forced onto its own thread; a deferred call would not start before get, when the logout has
  // already begun.
  auto bob = std::async(std::launch::async, [&] {
    return set_current_user(other.app(), *slow_session, {*passwords, *last_scribe, cloud}, "bob", token_for("bob"));
  });
  std::this_thread::sleep_for(200ms);  // bob is waiting for the certificates
  auto logout = session->begin_logout();
  ASSERT_TRUE(logout);
  auto result = bob.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Authentication transition was superseded");
  EXPECT_TRUE(journal.all().empty());  // nothing of alice's was cleared by the superseded sign-in
  EXPECT_TRUE(alice_private_state_kept());
  // The superseded sign-in leaves the logout as it was, and its ticket still commits. A failed
  // sign-in that starts after the ticket was drawn is different and spoils it, as a later test
  // shows.
  EXPECT_EQ(session->pending_logout(), logout);
  EXPECT_TRUE(session->commit_logout(logout->ticket));
}

// A logout asked for while a sign-in is clearing the previous user's state waits for the switch:
// the sign-in that has cleared everything completes instead of failing as superseded.
struct LogoutDuringCancel : OperationCanceller {
  explicit LogoutDuringCancel(std::shared_ptr<UserSession> s) : session(std::move(s)) {}
  void cancel_operation(const AppHandle&) override {
    session->cancel_recording_operation();
    // The logout waits for the switch, so it needs a thread of its own: called in place it would
    // hold up the sign-in it is waiting for. The lambda copies the session pointer and does not
    // depend on this object.
    logout = std::async(std::launch::async, [s = session] { return s->begin_logout(); });
    // Long enough for the logout to draw its ticket if nothing holds it back.
    (void)logout.wait_for(300ms);
  }
  std::shared_ptr<UserSession> session;
  // Kept as a member because the destructor of a future from std::async waits for its task. A
  // local one would block cancel_operation on a logout that is itself waiting for the switch to
  // end.
  std::future<Result<LogoutTicket>> logout;
};

TEST_F(SessionCommands, SwitchOfUserIsNotSupersededOnceItHasClearedThePreviousUser) {
  ASSERT_TRUE(sign_in("alice", token_for("alice")).ok);
  give_alice_private_state();
  test::SimApp other;
  other.app().manage(verifier);
  auto canceller = std::make_shared<LogoutDuringCancel>(session);
  other.app().manage<OperationCanceller>(canceller);
  FakeCloud cloud(journal);
  auto result = set_current_user(other.app(), *session, {*passwords, *last_scribe, cloud}, "bob", token_for("bob"));
  EXPECT_TRUE(result) << result.error();
  EXPECT_FALSE(alice_private_state_kept());
  auto logout = canceller->logout.get();
  ASSERT_TRUE(logout) << logout.error();
  EXPECT_EQ(logout->user_id, "bob");  // the logout came after the switch, and ends bob's session
  EXPECT_TRUE(session->commit_logout(logout->ticket));
}

TEST_F(SessionCommands, FailedSignInDuringPendingLogoutMakesTheLogoutUnfinishable) {
  ASSERT_TRUE(sign_in("alice", token_for("alice")).ok);
  auto logout = *session->begin_logout();
  // The refused sign-in still counts as a newer transition than the logout, so the ticket drawn
  // above is out of date from here on.
  EXPECT_TRUE(sign_in("alice", "bad").error().starts_with("Authentication failed: "));
  EXPECT_EQ(session->pending_logout(), logout);
  EXPECT_EQ(invoke("commit_logout", {{"ticket", logout.ticket}}).error(), "Logout transition was superseded");
  EXPECT_EQ(
      invoke("resume_session_after_failed_logout", {{"userId", "alice"}, {"authToken", token_for("alice")}}).error(),
      "Logout transition was superseded");
  EXPECT_TRUE(sign_in("alice", token_for("alice")).ok);
  EXPECT_EQ(session->get_current_user(), "alice");
}

TEST_F(SessionCommands, ResumeAfterFailedLogout) {
  auto resume = [&](const std::string& user, const std::string& token) {
    return invoke("resume_session_after_failed_logout", {{"userId", user}, {"authToken", token}});
  };
  ASSERT_TRUE(sign_in("alice", token_for("alice")).ok);
  EXPECT_EQ(resume("alice", token_for("alice")).error(), "No logout is pending");
  auto op = *session->begin_recording_operation(true);
  ASSERT_TRUE(session->begin_logout());
  // The refusals come one after another on the same pending logout and do not use it up: the wrong
  // user is turned away first, then alice's name with bob's token, and the resume below still
  // succeeds.
  EXPECT_EQ(resume("bob", token_for("bob")).error(), "Logout user does not match");
  EXPECT_EQ(resume("alice", token_for("bob")).error(),
            "Authentication failed: Token user ID mismatch: expected alice, got bob");
  const auto fresh = token_for("alice");
  ASSERT_TRUE(resume("alice", fresh).ok);
  EXPECT_EQ(session->get_current_user(), "alice");
  EXPECT_EQ(session->get_auth_token(), fresh);
  EXPECT_FALSE(session->validate_operation_context(op));

  auto nobody = std::make_shared<UserSession>();
  (void)nobody->begin_logout();  // a logout while nobody was signed in leaves nothing pending
  EXPECT_EQ(resume_session_after_failed_logout(app.app(), *nobody, "alice", fresh).error(), "No logout is pending");
}

TEST_F(SessionCommands, ThinCommands) {
  EXPECT_TRUE(invoke("get_current_user").value.is_null());
  EXPECT_EQ(invoke("get_operation_context").error(), "Authentication required: No active user");
  EXPECT_TRUE(invoke("resume_logout").value.is_null());

  ASSERT_TRUE(sign_in("alice", token_for("alice")).ok);
  EXPECT_EQ(invoke("get_current_user").value, "alice");
  auto a = invoke("get_operation_context");
  auto b = invoke("get_operation_context");
  ASSERT_TRUE(a.ok && b.ok);
  // Each request draws a new operation id, and asking for a context does not start a recording, so
  // no current operation appears.
  EXPECT_NE(a.value["operationId"], b.value["operationId"]);
  EXPECT_FALSE(session->current_operation());

  auto op = *session->begin_recording_operation(true);
  json context = json::parse(to_json(op).dump());
  EXPECT_EQ(invoke("validate_operation_context", {{"context", context}}).value, true);
  // This context is well formed and belongs to alice but never began a recording, so the answer is
  // false and not an error.
  EXPECT_EQ(invoke("validate_operation_context", {{"context", a.value}}).value, false);
  json no_id = context;
  no_id.erase("operationId");
  EXPECT_EQ(invoke("validate_operation_context", {{"context", no_id}}).error(),
            "invalid args `context` for command `validate_operation_context`: missing field `operationId`");
  json bad_id = context;
  bad_id["operationId"] = "not-a-uuid";
  EXPECT_TRUE(invoke("validate_operation_context", {{"context", bad_id}})
                  .error()
                  .starts_with("invalid args `context` for command `validate_operation_context`: "));
  EXPECT_TRUE(invoke("complete_recording_operation", {{"context", context}}).value.is_null());
  EXPECT_FALSE(session->current_operation());

  auto ticket = *session->begin_logout();
  // Beginning a logout already takes the active user away; committing is not needed for that.
  EXPECT_EQ(invoke("get_operation_context").error(), "Authentication required: No active user");
  EXPECT_EQ(invoke("resume_logout").value,
            json::parse(R"({"userId":"alice","ticket":)" + std::to_string(ticket.ticket) + "}"));
  // A ticket one too high is refused without ending the pending logout, so the right one still
  // commits on the next line.
  EXPECT_EQ(invoke("commit_logout", {{"ticket", ticket.ticket + 1}}).error(), "Logout transition was superseded");
  EXPECT_TRUE(invoke("commit_logout", {{"ticket", ticket.ticket}}).value.is_null());
}

TEST(OperationContextText, RepeatedKeysAreRefusedBeforeDecoding) {
  // userId is given as a and then as b. A parser that kept one of them would silently choose the
  // user, so the text is refused as a whole.
  const std::string text =
      R"({"userId":"a","userGeneration":1,"recordingGeneration":2,"operationId":"6f9619ff-8b86-4011-b42d-00c04fc964ff","userId":"b"})";
  auto parsed = json_strict::parse(text);
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().find("duplicate field `userId`"), std::string::npos) << parsed.error();
}

TEST_F(SessionCommands, MissingNeighbourIsRejectedByTheBridge) {
  test::SimApp bare;
  // Only the session is registered, so the command stops at the missing password manager before
  // the token t is looked at, and no user is set.
  bare.app().manage(session);
  auto answer = test::FakePage(bare).invoke("set_current_user", {{"userId", "alice"}, {"authToken", "t"}});
  EXPECT_EQ(answer.error(),
            "state not managed for field `passwordManager` on command `set_current_user`. Register the shared "
            "object at start-up before this command is used.");
  EXPECT_FALSE(session->get_current_user());
}

TEST_F(SessionCommands, TokensNeverReachTheLog) {
  log::ScopedCapture capture;
  const auto token = token_for("alice");
  ASSERT_TRUE(sign_in("alice", token).ok);
  (void)sign_in("bob", token);
  // The capture covers a sign-in that succeeds and one refused because alice's token names the
  // wrong user for bob. The part searched for is the text after the last dot, the signature.
  for (const auto& record : capture.sink().records()) {
    EXPECT_EQ(record.message.find(token.substr(token.rfind('.') + 1)), std::string::npos) << record.message;
  }
}

// ---- Clean-up after a committed logout ----

class RecordingClock : public Clock {
 public:
  steady_time steady_now() const override { return {}; }
  system_time system_now() const override { return {}; }
  // Pauses are noted rather than waited out, so the retry tests finish at once.
  void sleep_for(std::chrono::nanoseconds d) override {
    sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
  }
  std::vector<std::chrono::milliseconds> sleeps;
};

TEST(CleanupRetry, ThreeAttemptsThenOneWarning) {
  log::ScopedCapture capture;
  RecordingClock clock;
  int attempts = 0;
  // The error text carries the attempt number, so busy 3 in the warning shows that the last
  // failure is the one reported.
  retry_cleanup([&]() -> Status { return Err("busy " + std::to_string(++attempts)); }, clock);
  EXPECT_EQ(attempts, 3);
  // Pauses fall between attempts, 100 ms and then 200 ms; none follows the third, which gives up.
  EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::milliseconds>{100ms, 200ms}));
  auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::warn);
  EXPECT_EQ(records[0].target, "quillharbor_app_lib::commands::user_session");
  EXPECT_EQ(records[0].message, "Temporary file cleanup failed after retries: busy 3");
}

TEST(CleanupRetry, StopsAtTheFirstSuccess) {
  RecordingClock clock;
  int attempts = 0;
  retry_cleanup([&]() -> Status { return ++attempts < 2 ? Err("busy") : Status{}; }, clock);
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(clock.sleeps, std::vector<std::chrono::milliseconds>{100ms});
}

struct FakeCleanup : TempFileCleanup {
  Status cleanup_user_temp_dir(const AppHandle&, const std::string& user) override {
    calls.push_back("user " + user);
    return {};
  }
  Status cleanup_temp_chunk_dirs() override {
    calls.push_back("chunks");
    return {};
  }
  std::vector<std::string> calls;
};

TEST(CleanupRetry, UserFolderOrChunkFolders) {
  test::SimApp app;
  auto cleanup = std::make_shared<FakeCleanup>();
  app.app().manage<TempFileCleanup>(cleanup);
  cleanup_temp_files_with_retry(app.app(), std::string("alice"));
  cleanup_temp_files_with_retry(app.app(), std::nullopt);
  // A given user selects that user's folder and nullopt the chunk folders, not both; a success at
  // the first attempt is not repeated.
  EXPECT_EQ(cleanup->calls, (std::vector<std::string>{"user alice", "chunks"}));
}

}  // namespace
}  // namespace qh::commands::user_session
