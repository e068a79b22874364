/*
 * Checks how a user session decides whether work begun earlier may still take effect. Tickets put
 * sign-ins and logouts in order, and an operation context carries a user id, two generations and
 * its own id, which the session compares with its current state. The first tests walk a bare
 * session through sign-in, recording, cancel and logout, and a table of cases then seeds the
 * counters near their end. The fixtures after that add a fake clipboard, a fake paste, a fixed
 * device key and a note store on disk, to show what a current and a stale context do to each. One
 * fixture holds the key back behind a gate, to show that a waiting keyring neither blocks the
 * session nor loses the note.
 */
#include "managers/user_session.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <limits>
#include <thread>

#include "core/json.hpp"
#include "core/log.hpp"
#include "crypto.hpp"
#include "managers/last_scribe_cache.hpp"
#include "managers/local_scribes.hpp"
#include "managers/offline_password.hpp"
#include "platform/app_handle.hpp"
#include "support/fake_page.hpp"

namespace qh {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Signs `user` in with a fresh ticket.
void sign_in(UserSession& session, const std::string& user) {
  // A failed ASSERT leaves only this helper, not the test that called it, so the caller runs on
  // with a session that is not signed in.
  auto ticket = session.begin_auth_transition();
  ASSERT_TRUE(ticket);
  ASSERT_TRUE(session.set_user(*ticket, user));
}

TEST(UserSession, FreshSessionIsSignedOutAndAnswersNone) {
  UserSession session;
  EXPECT_FALSE(session.get_current_user());
  EXPECT_FALSE(session.current_operation());
  EXPECT_FALSE(session.new_operation_context());
  EXPECT_FALSE(session.get_auth_token());
  EXPECT_FALSE(session.begin_recording_operation(true));
  EXPECT_TRUE(std::holds_alternative<auth_state::SignedOut>(session.snapshot().auth_state));
}

TEST(UserSession, SignInWithNewestTicketOnlyAndSameUserKeepsOperation) {
  UserSession session;
  // Tickets are drawn one after the other, and drawing the second is enough to make the first
  // worthless, even before anyone signs in with it.
  auto first = *session.begin_auth_transition();
  auto second = *session.begin_auth_transition();
  EXPECT_EQ(session.set_user(first, "alice").error(), "Authentication transition was superseded");
  ASSERT_TRUE(session.set_user(second, "alice"));
  EXPECT_EQ(session.get_current_user(), "alice");

  auto op = session.begin_recording_operation(true);
  ASSERT_TRUE(op);
  session.set_auth_token("token-1");
  // The new ticket names the user who is already signed in, so the running operation and the token
  // survive. The sign-in as "bob" below is the contrast: a change of user drops both.
  ASSERT_TRUE(session.set_user(*session.begin_auth_transition(), "alice"));
  EXPECT_TRUE(session.validate_operation_context(*op));
  EXPECT_EQ(session.get_auth_token(), "token-1");

  ASSERT_TRUE(session.set_user(*session.begin_auth_transition(), "bob"));
  EXPECT_FALSE(session.validate_operation_context(*op));
  EXPECT_FALSE(session.current_operation());
  EXPECT_FALSE(session.get_auth_token());
}

TEST(UserSession, OperationLifecycle) {
  UserSession session;
  sign_in(session, "alice");
  auto op = session.begin_recording_operation(true);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->user_id, "alice");
  EXPECT_EQ(op->recording_generation, 2u);  // one raise at sign-in, one at the start
  EXPECT_EQ(session.current_operation(), op);

  // Exclusive starts are refused while an operation is current, also once its stop began.
  EXPECT_FALSE(session.begin_recording_operation(true));
  // Beginning the stop succeeds once per operation. The operation stays current while it stops and
  // gives up its place only in complete_operation, which is why the exclusive start below is still
  // refused.
  EXPECT_TRUE(session.begin_operation_stop(*op));
  EXPECT_FALSE(session.begin_operation_stop(*op));
  EXPECT_TRUE(session.is_operation_stopping());
  EXPECT_FALSE(session.begin_recording_operation(true));

  // Completion only with the exact context.
  auto other_id = *op;
  // Only the id differs here; user and generations are those of the running operation. A check on
  // the generations alone would let this foreign context complete it.
  other_id.operation_id = Uuid::new_v4();
  session.complete_operation(other_id);
  EXPECT_EQ(session.current_operation(), op);
  EXPECT_FALSE(session.begin_operation_stop(other_id));
  session.complete_operation(*op);
  EXPECT_FALSE(session.current_operation());
  EXPECT_FALSE(session.is_operation_stopping());

  auto next = session.begin_recording_operation(true);
  ASSERT_TRUE(next);
  // A non-exclusive start replaces the current operation.
  auto replacement = session.begin_recording_operation(false);
  ASSERT_TRUE(replacement);
  EXPECT_FALSE(session.validate_operation_context(*next));
  EXPECT_TRUE(session.validate_operation_context(*replacement));
}

TEST(UserSession, CancelMakesContextStaleForGood) {
  UserSession session;
  sign_in(session, "alice");
  auto op = *session.begin_recording_operation(true);
  session.cancel_recording_operation();
  EXPECT_FALSE(session.validate_operation_context(op));
  auto again = *session.begin_recording_operation(true);
  // Cancelling leaves the user generation as it was, so the old and the new context agree on user
  // and user generation. What tells them apart is the recording part, and starting again must not
  // bring the old context back to life.
  EXPECT_EQ(again.user_generation, op.user_generation);
  EXPECT_FALSE(session.validate_operation_context(op));
  EXPECT_TRUE(session.validate_operation_context(again));
}

// The one "still current" check of every step: true only for the session's current operation; a
// step that finds its operation stale (or no session at all) is logged once, with its name.
TEST(UserSession, StillCurrentHoldsForTheCurrentOperationAndLogsTheStepThatStops) {
  auto session = std::make_shared<UserSession>();
  sign_in(*session, "dr-current");
  const auto current = *session->begin_recording_operation(true);
  OperationContext replaced = current;
  // Sign-in and start have each raised this counter from zero, so it goes from 2 to 1 here and the
  // unsigned value does not wrap.
  replaced.recording_generation -= 1;
  OperationContext other_user = current;
  other_user.user_id = "dr-other";
  struct Case {
    const char* step;
    std::shared_ptr<UserSession> session;
    OperationContext context;
    bool current;
  };
  for (const Case& c :
       {Case{"step-current", session, current, true}, Case{"step-replaced", session, replaced, false},
        Case{"step-other-user", session, other_user, false}, Case{"step-no-session", nullptr, current, false}}) {
    log::ScopedCapture logs;
    EXPECT_EQ(still_current(c.session, c.context, c.step), c.current) << c.step;
    std::vector<std::string> stops;
    for (const auto& r : logs.sink().records()) {
      // Counting only the messages that name this step keeps other log lines from upsetting the
      // count of one.
      if (r.message.find(c.step) != std::string::npos) stops.push_back(r.message);
    }
    if (c.current) {
      EXPECT_TRUE(stops.empty()) << c.step;
    } else {
      ASSERT_EQ(stops.size(), 1u) << c.step;
      EXPECT_NE(stops[0].find(c.context.operation_id.to_string()), std::string::npos) << stops[0];
    }
  }
  // Once the operation is cancelled its own context is stale for every step, by reference too.
  session->cancel_recording_operation();
  EXPECT_FALSE(still_current(*session, current, "step-after-cancel"));
}

TEST(UserSession, NewOperationContextIsNotStored) {
  UserSession session;
  sign_in(session, "alice");
  auto a = session.new_operation_context();
  auto b = session.new_operation_context();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->operation_id, b->operation_id);
  EXPECT_FALSE(session.current_operation());
  // The context was built from the signed-in session, yet it does not validate, because validation
  // asks for the stored current operation and not just for a matching user.
  EXPECT_FALSE(session.validate_operation_context(*a));
}

TEST(UserSession, TwoPhaseLogout) {
  UserSession session;
  sign_in(session, "alice");
  session.set_auth_token("t");
  auto op = *session.begin_recording_operation(true);

  auto ticket = session.begin_logout();
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->user_id, "alice");
  EXPECT_EQ(session.begin_logout(), ticket);  // a second begin answers the same ticket
  EXPECT_EQ(session.pending_logout(), ticket);
  // From the first phase on, the session answers as if nobody were signed in, although the logout
  // is not committed yet. Contexts handed out earlier are stale at once, and a token that arrives
  // late is dropped and not kept for the next user.
  EXPECT_FALSE(session.get_current_user());
  EXPECT_FALSE(session.validate_operation_context(op));
  session.set_auth_token("dropped");
  EXPECT_FALSE(session.snapshot().auth_token);

  ASSERT_TRUE(session.commit_logout(ticket->ticket));
  EXPECT_TRUE(std::holds_alternative<auth_state::SignedOut>(session.snapshot().auth_state));
  sign_in(session, "alice");
  // The same user is signed in again, so comparing user ids would let this old commit log her out.
  // The newer ticket drawn by the sign-in is what refuses it.
  EXPECT_EQ(session.commit_logout(ticket->ticket).error(), "Logout transition was superseded");
}

TEST(UserSession, LogoutWhileSignedOutAndResume) {
  UserSession session;
  auto ticket = *session.begin_logout();
  // Nobody is signed in, so the user is null, and the first ticket drawn from a zero counter is 1.
  // A logout is allowed in this state and still uses up a ticket.
  EXPECT_EQ(to_json(ticket).dump(), R"({"userId":null,"ticket":1})");
  EXPECT_TRUE(session.commit_logout(ticket.ticket));
  // Committing again succeeds as long as no newer ticket was drawn. The begin_auth_transition
  // below draws one, and the same call then fails.
  EXPECT_TRUE(session.commit_logout(ticket.ticket));
  (void)session.begin_auth_transition();
  EXPECT_EQ(session.commit_logout(ticket.ticket).error(), "Logout transition was superseded");

  sign_in(session, "alice");
  auto op = *session.begin_recording_operation(true);
  auto pending = *session.begin_logout();
  // Resuming needs the right ticket and the right user. The refused attempt leaves the logout
  // pending, so the correct one after it still works.
  EXPECT_EQ(session.resume_after_failed_logout(pending.ticket, "bob").error(), "Logout transition was superseded");
  ASSERT_TRUE(session.resume_after_failed_logout(pending.ticket, "alice"));
  EXPECT_EQ(session.get_current_user(), "alice");
  EXPECT_FALSE(session.get_auth_token());
  // Resuming brings back the user but not the work: a context from before the logout stays stale,
  // and a new operation has to be started.
  EXPECT_FALSE(session.validate_operation_context(op));
}

TEST(UserSession, SignInDuringPendingLogoutReplacesIt) {
  UserSession session;
  sign_in(session, "alice");
  auto pending = *session.begin_logout();
  auto ticket = *session.begin_auth_transition();
  // Drawing the sign-in ticket already overtakes the pending logout, before set_user is called. A
  // late commit therefore cannot sign out the user who comes next.
  EXPECT_EQ(session.commit_logout(pending.ticket).error(), "Logout transition was superseded");
  ASSERT_TRUE(session.set_user(ticket, "bob"));
  EXPECT_EQ(session.get_current_user(), "bob");
  EXPECT_FALSE(session.pending_logout());
}

// Counters seeded at or near the largest value: each step fails with its own text instead of
// wrapping, and raises already done stay.
struct ExhaustionCase {
  const char* name;
  // The order inside the braces is user generation, recording generation, ticket. With
  // signed_in_first the sign-in raises each of them by one before the step runs, so a seed must
  // leave room for that: kMax - 1 is at the maximum when the step begins.
  UserSession::Counters counters;
  bool signed_in_first;
  std::function<std::string(UserSession&)> step;
  const char* expected;
};

// GoogleTest finds this function through the argument's namespace and prints the case's name in
// failures, where it would otherwise dump the object's bytes.
void PrintTo(const ExhaustionCase& c, std::ostream* os) { *os << c.name; }

class Exhaustion : public ::testing::TestWithParam<ExhaustionCase> {};

TEST_P(Exhaustion, FailsWithCounterName) {
  const auto& c = GetParam();
  UserSession session(nullptr, c.counters);
  if (c.signed_in_first) {
    // Spelled out here and not left to sign_in, so that a failed ASSERT ends this test body before
    // the step runs on a session in the wrong state.
    auto ticket = session.begin_auth_transition();
    ASSERT_TRUE(ticket);
    ASSERT_TRUE(session.set_user(*ticket, "alice"));
  }
  EXPECT_EQ(c.step(session), c.expected);
}

std::string error_of(const Status& s) { return s ? "ok" : s.error(); }

INSTANTIATE_TEST_SUITE_P(
    UserSession, Exhaustion,
    ::testing::Values(ExhaustionCase{"ticket",
                                     {0, 0, kMax},
                                     false,
                                     [](UserSession& s) {
                                       auto t = s.begin_auth_transition();
                                       return t ? std::string("ok") : t.error();
                                     },
                                     "Authentication transition exhausted"},
                      ExhaustionCase{"ticket_last",
                                     {0, 0, kMax - 1},
                                     false,
                                     [](UserSession& s) {
                                       auto t = s.begin_auth_transition();
                                       // The largest value itself is still handed out: kMax - 1 is
                                       // raised to kMax, the comparison is true and to_string
                                       // turns it into "1". Only the draw after that one fails.
                                       return t ? std::to_string(*t == kMax) : t.error();
                                     },
                                     "1"},
                      ExhaustionCase{
                          "user_generation_at_sign_in",
                          {kMax, 0, 0},
                          false,
                          [](UserSession& s) { return error_of(s.set_user(*s.begin_auth_transition(), "alice")); },
                          "User generation exhausted"},
                      ExhaustionCase{"recording_generation_at_sign_in",
                                     {0, kMax, 0},
                                     false,
                                     [](UserSession& s) {
                                       auto e = error_of(s.set_user(*s.begin_auth_transition(), "alice"));
                                       // the user generation raise before it stays
                                       return e + "/" + std::to_string(s.snapshot().user_generation);
                                     },
                                     "Recording generation exhausted/1"},
                      ExhaustionCase{"logout_ticket",
                                     {0, 0, kMax},
                                     false,
                                     [](UserSession& s) {
                                       // Logouts draw from the same ticket counter as sign-ins, so
                                       // they run out with the same text.
                                       auto t = s.begin_logout();
                                       return t ? std::string("ok") : t.error();
                                     },
                                     "Authentication transition exhausted"},
                      ExhaustionCase{"logout_user_generation",
                                     {kMax - 1, 0, 0},
                                     true,
                                     [](UserSession& s) {
                                       auto t = s.begin_logout();
                                       return t ? std::string("ok") : t.error();
                                     },
                                     "User generation exhausted"},
                      ExhaustionCase{"recording_start",
                                     {0, kMax - 1, 0},
                                     true,
                                     [](UserSession& s) {
                                       // The sign-in takes the recording generation from kMax - 1
                                       // to kMax, so the start has no value left to raise it to.
                                       // The case reports "none" because it looks only at whether
                                       // a context came back.
                                       auto op = s.begin_recording_operation(true);
                                       return std::string(op ? "started" : "none");
                                     },
                                     "none"},
                      ExhaustionCase{"cancel_keeps_value",
                                     {0, kMax - 2, 0},
                                     true,
                                     [](UserSession& s) {
                                       auto op = s.begin_recording_operation(true);  // reaches the maximum
                                       // The counter goes from kMax - 2 to kMax - 1 at sign-in and
                                       // to kMax at the start, so the cancel cannot raise it
                                       // further. The value must stay at kMax and the context must
                                       // be stale all the same, hence "11": staleness cannot rest
                                       // on the counter alone.
                                       s.cancel_recording_operation();
                                       bool stale = op && !s.validate_operation_context(*op);
                                       return std::to_string(s.snapshot().recording_generation == kMax) +
                                              std::to_string(stale);
                                     },
                                     "11"},
                      ExhaustionCase{"resume_after_logout",
                                     {kMax - 2, 0, 0},
                                     true,
                                     [](UserSession& s) {
                                       // Sign-in and logout use up the last two user generations,
                                       // kMax - 1 and kMax. Resuming needs one more and fails, so
                                       // resuming counts as a change of user too.
                                       auto t = *s.begin_logout();  // user generation reaches the maximum
                                       return error_of(s.resume_after_failed_logout(t.ticket, "alice"));
                                     },
                                     "User generation exhausted"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The four actions under the lock ----

class RecordingClipboard : public TextClipboard {
 public:
  Status write_text(const std::string& text) override {
    // A refused write is not recorded, so the list holds just the texts that reached the
    // clipboard.
    if (fail) return Err("clipboard busy");
    written.push_back(text);
    return {};
  }
  bool fail = false;
  std::vector<std::string> written;
};

// A fixed device key for the notes written by these tests.
class FixedKey final : public crypto::MasterKeySource {
 public:
  Result<crypto::Key> get_master_key() override {
    // LockedKeyring below fills in the same bytes, so a test can swap one source for the other
    // without changing the key the notes are written with.
    crypto::Key key{};
    key.fill(7);
    return key;
  }
};

class RecordingPaste : public PasteKeystroke {
 public:
  Status send_paste_shortcut() override {
    ++count;
    return {};
  }
  int count = 0;
};

// Each test starts with "alice" signed in and an exclusive operation current, whose context is
// kept in op. The fakes are shared pointers, so a test can look at them after the session or the
// app has used them.
class LockedActions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key source is set for the whole process. The earlier one is kept here and put back in
    // TearDown, or later tests would run with this fixture's key.
    previous_key = crypto::set_master_key_source(std::make_shared<FixedKey>());
    // The type is given explicitly because deduction would register the clipboard as
    // RecordingClipboard and not under its interface.
    app.app().manage<TextClipboard>(clipboard);
    app.app().manage(cache);
    auto scribes = LocalScribesManager::create(app.app().app_data_dir(), std::make_shared<OfflinePasswordManager>());
    ASSERT_TRUE(scribes) << scribes.error();
    notes = *scribes;
    app.app().manage(notes);
    sign_in(session, "alice");
    op = *session.begin_recording_operation(true);
  }
  void TearDown() override { crypto::set_master_key_source(previous_key); }

  std::vector<LocalScribe> notes_of(const std::string& user) {
    auto all = notes->get_all(user);
    EXPECT_TRUE(all) << all.error();
    return all ? *all : std::vector<LocalScribe>{};
  }

  std::shared_ptr<crypto::MasterKeySource> previous_key;
  test::SimApp app;
  std::shared_ptr<RecordingClipboard> clipboard = std::make_shared<RecordingClipboard>();
  std::shared_ptr<LastScribeCache> cache = std::make_shared<LastScribeCache>();
  std::shared_ptr<LocalScribesManager> notes;
  std::shared_ptr<RecordingPaste> paste = std::make_shared<RecordingPaste>();
  // Members are initialised in the order they are declared, so paste has to stand above session;
  // below it, the session would be built from a pointer that does not exist yet.
  UserSession session{paste};
  OperationContext op;
};

TEST_F(LockedActions, CurrentContextRunsEachEffect) {
  ASSERT_TRUE(session.copy_text_for_operation(op, app.app(), "hello"));
  auto id = session.save_incomplete_transcript_for_operation(op, app.app(), "partial");
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(session.send_paste_for_operation(op));
  ASSERT_TRUE(session.cache_and_copy_note_for_operation(op, app.app(), "note"));

  // "partial" is missing on purpose: saving an incomplete transcript does not touch the clipboard,
  // while the note is both cached and copied.
  EXPECT_EQ(clipboard->written, (std::vector<std::string>{"hello", "note"}));
  auto saved = notes_of("alice");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].id, *id);
  EXPECT_TRUE(saved[0].title.starts_with("Incomplete transcript \u2014 ")) << saved[0].title;
  // The time in the title has a fixed width, so comparing sizes checks its form without knowing
  // the clock. The dash takes three bytes in UTF-8 on both sides, which makes 42 bytes in all.
  EXPECT_EQ(saved[0].title.size(), std::string("Incomplete transcript \u2014 2024-05-01 14:03").size());
  EXPECT_EQ(saved[0].content, "partial");
  EXPECT_FALSE(saved[0].template_name);
  EXPECT_EQ(paste->count, 1);
  auto cached = cache->get_for_user("alice");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->content, "note");
  EXPECT_FALSE(cached->template_name);
}

TEST_F(LockedActions, StaleContextTouchesNothing) {
  session.cancel_recording_operation();
  EXPECT_EQ(session.copy_text_for_operation(op, app.app(), "x").error(), "Operation context is stale");
  EXPECT_EQ(session.save_incomplete_transcript_for_operation(op, app.app(), "x").error(), "Operation context is stale");
  EXPECT_EQ(session.send_paste_for_operation(op).error(), "Operation context is stale");
  EXPECT_EQ(session.cache_and_copy_note_for_operation(op, app.app(), "x").error(), "Operation context is stale");
  // Being refused is not enough: each effect is looked at as well, since an action that checked
  // the context only after acting would return the same error.
  EXPECT_TRUE(clipboard->written.empty());
  EXPECT_TRUE(notes_of("alice").empty());
  EXPECT_EQ(paste->count, 0);
  EXPECT_FALSE(cache->get_for_user("alice"));
}

// The device key behind a locked keyring: asking waits until the user answers the prompt.
class LockedKeyring final : public crypto::MasterKeySource {
 public:
  Result<crypto::Key> get_master_key() override {
    std::unique_lock lock(mutex_);
    // Counted and announced before the wait begins, so wait_until_asked can return while this call
    // is still blocked. The wait releases the mutex, which lets unlock get in. Because unlocked_
    // stays true, an unlock that comes first is not lost and later calls return at once.
    ++asked_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return unlocked_; });
    crypto::Key key{};
    key.fill(7);
    return key;
  }
  bool wait_until_asked() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return asked_ > 0; });
  }
  void unlock() {
    std::lock_guard lock(mutex_);
    unlocked_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int asked_ = 0;
  bool unlocked_ = false;
};

// The gate is put in only after the base SetUp has run, so the note store is created and the
// operation started with the fixed key. previous_key still holds the source from before the
// fixture, and the base TearDown restores that one.
class RecoveryNoteBehindLockedKeyring : public LockedActions {
 protected:
  void SetUp() override {
    LockedActions::SetUp();
    crypto::set_master_key_source(keyring);
  }
  void TearDown() override {
    keyring->unlock();  // nothing stays waiting past the test
    LockedActions::TearDown();
  }
  // Whether `probe` finishes while the keyring still waits (a hung session never does; the keyring
  // is then unlocked so that the probe can end).
  bool answers(std::function<void()> probe) {
    // The launch policy forces a thread of its own; a deferred task would not run during wait_for
    // and would look like a hung session. The future's destructor waits for the task, so the
    // keyring must be unlocked before returning false, or this function would not return.
    auto done = std::async(std::launch::async, std::move(probe));
    if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return true;
    keyring->unlock();
    return false;
  }

  std::shared_ptr<LockedKeyring> keyring = std::make_shared<LockedKeyring>();
};

TEST_F(RecoveryNoteBehindLockedKeyring, TheSessionAnswersWhileTheKeyringWaits) {
  // Far longer than the 30 seconds a probe gets, so the save cannot reach its bound and return
  // early while the session is being questioned.
  session.set_recovery_save_wait(std::chrono::minutes(10));
  auto saving = std::async(std::launch::async,
                           [&] { return session.save_incomplete_transcript_for_operation(op, app.app(), "partial"); });
  // Until the key has been asked for, the save might not have reached the keyring, and the probe
  // below would prove nothing about waiting.
  ASSERT_TRUE(keyring->wait_until_asked());
  // What the main thread and the page bridge ask of the session meanwhile.
  EXPECT_TRUE(answers([&] {
    EXPECT_TRUE(session.validate_operation_context(op));
    EXPECT_EQ(session.get_current_user(), "alice");
    EXPECT_EQ(session.current_operation(), op);
    (void)session.snapshot();
  }));
  keyring->unlock();
  auto id = saving.get();
  ASSERT_TRUE(id) << id.error();
  auto saved = notes_of("alice");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].id, *id);
  EXPECT_EQ(saved[0].content, "partial");
}

TEST_F(RecoveryNoteBehindLockedKeyring, TheWaitIsBoundedAndTheNoteIsSavedOnceTheKeyringAnswers) {
  session.set_recovery_save_wait(std::chrono::milliseconds(20));
  std::string text = "the words said so far";
  auto saving = std::async(std::launch::async,
                           [&] { return session.save_incomplete_transcript_for_operation(op, app.app(), text); });
  // An unbounded wait would end only with the keyring's answer.
  if (saving.wait_for(std::chrono::seconds(30)) != std::future_status::ready) keyring->unlock();
  auto saved = saving.get();
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), kRecoveryNoteWaits);
  // The save has returned but the note is not written yet. Changing the string now shows that the
  // pending save holds its own copy; if it referred to the caller's text, the note would carry
  // these words.
  text.assign("changed by the caller afterwards");
  // The operation goes on meanwhile, and the user may even end it.
  session.complete_operation(op);
  EXPECT_FALSE(session.current_operation());

  keyring->unlock();
  // This local hides the fixture's note store of the same name, while notes_of still reads from
  // the store. The save finishes in the background after the unlock, so the list is polled, up to
  // 3000 times with 10 ms between, about 30 seconds.
  std::vector<LocalScribe> notes;
  for (int i = 0; i < 3000 && notes.empty(); ++i) {
    notes = notes_of("alice");
    if (notes.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].content, "the words said so far");
  EXPECT_TRUE(notes[0].title.starts_with("Incomplete transcript \u2014 ")) << notes[0].title;
}

// The program ends (SIGTERM) while the keyring still waits: the note is kept on this device and
// is in the user's notes once they are listed after the next start with the keyring unlocked.
TEST_F(RecoveryNoteBehindLockedKeyring, ANoteTheExitLeftUnsavedIsSavedAfterTheNextStart) {
  session.set_recovery_save_wait(std::chrono::milliseconds(20));
  auto saving = std::async(std::launch::async, [&] {
    return session.save_incomplete_transcript_for_operation(op, app.app(), "the words said so far");
  });
  if (saving.wait_for(std::chrono::seconds(30)) != std::future_status::ready) keyring->unlock();
  EXPECT_EQ(saving.get(), Result<std::int64_t>(Err(std::string(kRecoveryNoteWaits))));
  const auto kept_dir = notes->pending_dir("alice");
  // The empty braces stand for the end iterator, so the distance is the number of entries: one
  // file for the one waiting note.
  ASSERT_EQ(std::distance(std::filesystem::directory_iterator(kept_dir), {}), 1);
#ifndef _WIN32
  // POSIX modes; Windows' user folders are owner-only by their access lists (tests/windows).
  for (const auto& kept : std::filesystem::directory_iterator(kept_dir)) {
    // The mask leaves only the permission bits to compare, so the file must be readable and
    // writable by its owner and closed to everybody else.
    EXPECT_EQ(std::filesystem::status(kept.path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
#endif

  // The next start: a manager of its own over the same data, the keyring unlocked.
  crypto::set_master_key_source(std::make_shared<FixedKey>());
  // The gate of the first key source is still closed, so the first manager cannot have finished
  // its save. The note listed below therefore comes from the file kept on disk.
  auto restarted = LocalScribesManager::create(app.app().app_data_dir(), std::make_shared<OfflinePasswordManager>());
  ASSERT_TRUE(restarted) << restarted.error();
  auto listed = (*restarted)->get_all("alice");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].content, "the words said so far");
  EXPECT_TRUE((*listed)[0].title.starts_with("Incomplete transcript \u2014 ")) << (*listed)[0].title;
  // Listing has turned the kept file into a saved note and removed it. A file left behind would be
  // taken up again, and the second listing would then show the note twice.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(kept_dir), {}), 0);
  EXPECT_EQ((*restarted)->get_all("alice")->size(), 1u);  // saved once
}

TEST_F(LockedActions, ClipboardFailureTexts) {
  clipboard->fail = true;
  // Copying text puts its own words before the clipboard's error, while the note action passes the
  // error on unchanged.
  EXPECT_EQ(session.copy_text_for_operation(op, app.app(), "x").error(), "Failed to copy text: clipboard busy");
  EXPECT_EQ(session.cache_and_copy_note_for_operation(op, app.app(), "x").error(), "clipboard busy");
  EXPECT_TRUE(cache->get_for_user("alice"));  // the cache is updated before the copy
}

TEST(UserSessionJson, ContextAndTicketForms) {
  OperationContext context{"alice", 3, 7, *Uuid::parse("6F9619FF-8B86-4011-B42D-00C04FC964FF")};
  // The whole text is compared, so the spelling and order of the keys count as well as the values.
  // The id is parsed from capitals and comes out in lower case.
  EXPECT_EQ(
      to_json(context).dump(),
      R"({"userId":"alice","userGeneration":3,"recordingGeneration":7,"operationId":"6f9619ff-8b86-4011-b42d-00c04fc964ff"})");
  EXPECT_EQ(to_json(LogoutTicket{"alice", 9}).dump(), R"({"userId":"alice","ticket":9})");
}

}  // namespace
}  // namespace qh
