// The shell's own routines on the simulated shell: cancel and logout, the copy and insertion
// limiters, the page's log lines, the event-loop callbacks.
#include <gtest/gtest.h>

#include "commands/shell.hpp"
#include "core/log.hpp"
#include "lib.hpp"
#include "managers/audio.hpp"
#include "managers/last_scribe_cache.hpp"
#include "managers/offline_password.hpp"
#include "managers/transcription.hpp"
#include "managers/user_session.hpp"
#include "platform/sim/sim_shell.hpp"
#include "ports/settings_services.hpp"
#include "ports/companion_windows.hpp"
#include "shortcut.hpp"
#include "support/fake_page.hpp"
#include "wiring/event_loop.hpp"

namespace qh {
namespace {

using namespace std::chrono_literals;

// The overlay and tray as the shell drives them, recorded.
struct RecordedWindows final : NoCompanionWindows {
  // Guards `calls`, since the shell may report from another thread than the one that reads the
  // list.
  std::mutex mutex;
  std::vector<std::string> calls;
  void note(std::string s) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(s));
  }
  void companion_clear_transcript(const AppHandle&) override { note("clear transcript"); }
  void hide_overlay(const AppHandle&) override { note("hide overlay"); }
  void set_tray_state(const AppHandle&, TrayIconState s) override {
    // Writes the enumerator's number, so the expected "tray 0" to "tray 2" depend on the order of
    // TrayIconState.
    note("tray " + std::to_string(static_cast<int>(s)));
  }
  void set_overlay_state(const AppHandle&, std::string_view s, const std::optional<std::string>&) override {
    note("overlay " + std::string(s));
  }
  void show_copied_overlay(const AppHandle&) override { note("copied"); }
  // Hands out the list and leaves it empty, so each expectation covers only the calls made since
  // the previous one.
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};

// A recording status the test sets by hand; the theme test flips its two flags between events.
struct RecordingNow final : settings::RecordingStatus {
  bool recording = true, paused = false;
  bool is_recording() const override { return recording; }
  bool is_paused() const override { return paused; }
  std::optional<std::string> active_binding_id() const override { return "transcribe"; }
};

// Starts the application on the simulated shell with recorded companion windows, so that a test
// can drive commands and window events and then compare the calls made.
class ShellRoutines : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUILLHARBOR_AUDIO", "sim", 1);
    // The window has to exist first: the tests look up "main" by its label.
    ASSERT_TRUE(sim.shell().create_window({.label = "main", .url = "index.html"}).has_value());
    register_facilities(app(), platform::Backend::Headless);
    // Registered ahead of setup_app, so the recorder is already in place while start-up runs.
    app().manage<CompanionWindows>(windows);
    ASSERT_TRUE(setup_app(app(), platform::Backend::Headless).has_value());
    session = app().state<UserSession>();
    event_loop::install(app());
    // Throws away what start-up recorded; the expected lists in the tests begin from here.
    windows->taken();
  }

  const AppHandle& app() { return sim.app(); }
  // Signs in through a transition ticket, then opens a recording operation. The returned context
  // carries the generations of that moment and goes stale once the operation is cancelled.
  OperationContext sign_in_and_record(const std::string& user) {
    auto ticket = session->begin_auth_transition();
    EXPECT_TRUE(session->set_user(*ticket, user).has_value());
    return *session->begin_recording_operation(true);
  }

  test::SimApp sim;
  std::shared_ptr<RecordedWindows> windows = std::make_shared<RecordedWindows>();
  std::shared_ptr<UserSession> session;
};

// Follows one cancel through the session, the shortcut toggles, the windows and the page event,
// then repeats it with nothing left to cancel.
TEST_F(ShellRoutines, CancelWithAnOperationReleasesAndAnnouncesItThenReturnsEverythingToIdle) {
  auto toggles = app().state<shortcut::ShortcutToggleStates>();
  toggles->set("note", true);
  const auto operation = sign_in_and_record("u-cancel");
  test::FakePage page(sim);
  ASSERT_TRUE(page.invoke("cancel_operation").ok);
  EXPECT_EQ(session->current_operation(), std::nullopt);
  // Cancelling raises the recording generation by one, so a context captured before the cancel no
  // longer matches the session.
  EXPECT_EQ(session->snapshot().recording_generation, operation.recording_generation + 1);
  // The toggle is switched off but its entry stays in the map.
  EXPECT_EQ(toggles->snapshot(), (std::map<std::string, bool>{{"note", false}}));
  // The order counts as well: the transcript is cleared before the overlay is hidden, and the tray
  // is set last.
  EXPECT_EQ(windows->taken(), (std::vector<std::string>{"clear transcript", "hide overlay", "tray 0"}));
  ASSERT_TRUE(sim.shell().wait_for_event("operation-cancelled", 2s));

  // A second cancel finds no operation: nothing is announced again.
  sim.shell().clear_events();
  ASSERT_TRUE(page.invoke("cancel_operation").ok);
  // Absence can only be shown by waiting for a while; 200 ms bounds the time spent on it.
  EXPECT_FALSE(sim.shell().wait_for_event("operation-cancelled", 200ms));
  // The windows are reset even without an operation, so cancel also serves to bring them back to
  // idle.
  EXPECT_EQ(windows->taken(), (std::vector<std::string>{"clear transcript", "hide overlay", "tray 0"}));
}

TEST_F(ShellRoutines, ClearingTheUserLocksOfflinePasswordsAndEmptiesTheLastNote) {
  test::FakePage page(sim);
  auto cache = app().state<LastScribeCache>();
  // Stored while no one is signed in; clearing the user must empty the cache all the same.
  cache->set("nobody", "note", std::nullopt);
  ASSERT_TRUE(page.invoke("clear_current_user").ok);
  EXPECT_EQ(cache->get_for_user("nobody"), std::nullopt);

  sign_in_and_record("u-clear");
  auto first = page.invoke("begin_logout");
  auto again = page.invoke("begin_logout");
  ASSERT_TRUE(first.ok && again.ok);
  // Beginning a logout again before it is committed returns the same answer, ticket included, so a
  // repeated request from the page does no harm.
  EXPECT_EQ(first.value, again.value);
  EXPECT_EQ(first.value["userId"], "u-clear");
}

// The limit is 10 copies in 10 seconds. The 12 oversized texts do not count, 4 stale attempts and
// 6 good ones make 10, and the next call is refused.
TEST_F(ShellRoutines, TheCopyLimiterCountsStaleAttemptsButNotOversizedTexts) {
  const auto operation = sign_in_and_record("u-copy");
  OperationContext stale = operation;
  stale.recording_generation += 5;
  // Twelve attempts are more than the limit allows, so had they counted, the calls below would get
  // the rate refusal instead.
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(commands::copy_operation_text(app(), *session, std::string(1'000'001, 'a'), operation).error(),
              "The text is too large to copy.");
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(commands::copy_operation_text(app(), *session, "t", stale).error(), "Operation context is stale");
  }
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(commands::copy_operation_text(app(), *session, "t", operation).has_value());
  const std::string refusal =
      "Rate limit exceeded: Maximum 10 copy operations per 10 second(s). Please try again later.";
  EXPECT_EQ(commands::copy_operation_text(app(), *session, "t", operation).error(), refusal);
  // A stale context now gets the rate refusal and not the stale text, which shows that the limiter
  // is asked before the context is checked.
  EXPECT_EQ(commands::copy_operation_text(app(), *session, "t", stale).error(), refusal);
}

TEST_F(ShellRoutines, TheInsertionLimiterRefusesTheFiftyFirstPasteAndCountsUsersApart) {
  const auto operation = sign_in_and_record("u-paste");
  test::FakePage page(sim);
  const json args = {{"content", "chunk"}, {"context", to_json(operation)}};
  for (int i = 0; i < 50; ++i) {
    auto answer = page.invoke("paste_transcript_chunk", args);
    ASSERT_TRUE(answer.ok) << i << " " << answer.value;
    // With the simulated desktop the chunk is answered as left on the clipboard; such an answer
    // still counts against the limit.
    EXPECT_EQ(answer.value, "clipboard_ready");
  }
  EXPECT_EQ(page.invoke("paste_transcript_chunk", args).error(),
            "Rate limit exceeded: Maximum 50 insertion operations per 10 second(s). Please try again later.");
  OperationContext stale = operation;
  // Another user's id gets the stale text although the first user is at the limit, so the count is
  // kept for each user and is taken before the staleness check.
  stale.user_id = "someone-else";
  EXPECT_EQ(page.invoke("paste_transcript_chunk", {{"content", "x"}, {"context", to_json(stale)}}).error(),
            "Operation context is stale");
}

TEST_F(ShellRoutines, ThemeChangesKeepTheTrayStateTheRecordingNeeds) {
  auto recording = std::make_shared<RecordingNow>();
  // A second application without setup_app, so the tray state can come only from the status
  // registered here. It shares the fixture's recorder.
  test::SimApp other;
  other.app().manage<settings::RecordingStatus>(recording);
  other.app().manage<CompanionWindows>(windows);
  platform::WindowEvent theme{platform::WindowEventKind::ThemeChanged, "main"};
  event_loop::handle_window_event(other.app(), theme);
  recording->paused = true;
  event_loop::handle_window_event(other.app(), theme);
  // `paused` is still true here, yet the tray must go to 0: not recording outranks paused.
  recording->recording = false;
  event_loop::handle_window_event(other.app(), theme);
  EXPECT_EQ(windows->taken(), (std::vector<std::string>{"tray 1", "tray 2", "tray 0"}));
}

TEST_F(ShellRoutines, ClosingAWindowHidesItAndQuitIsRefusedDuringAVisit) {
  auto& main = dynamic_cast<platform::sim::SimWindow&>(*app().window("main"));
  ASSERT_TRUE(main.show().has_value());
  sim.shell().raise_window_event({platform::WindowEventKind::CloseRequested, "main"});
  // The close request is handled on the event loop; draining it makes sure the handler has run
  // before the window is examined.
  ASSERT_TRUE(sim.shell().drain());
  EXPECT_FALSE(main.visible());
  // Hidden but not closed, so the same window can be shown again, as the quit below does.
  EXPECT_FALSE(main.closed());

  sign_in_and_record("u-quit");
  sim.shell().click_menu_item("quit");
  ASSERT_TRUE(sim.shell().wait_for_event("active-visit-before-quit", 2s));
  // The refused quit also brings back the window hidden above, so the user can see the question
  // about the visit.
  EXPECT_TRUE(main.visible());
  app().request_exit(0);
  // The last argument asks for a second event, because the one from the menu item is still in the
  // list and would satisfy a plain wait.
  ASSERT_TRUE(sim.shell().wait_for_event("active-visit-before-quit", 2s, 2));
  EXPECT_TRUE(sim.shell().running());
  // Ends the visit, since the quit guard refuses an exit while one is open.
  session->cancel_recording_operation();
}

TEST_F(ShellRoutines, TerminationEndsTheProgramAlsoWhenAVisitCannotBeFinished) {
  // The operation is open but nothing records for it, so nothing will end it: the termination
  // still ends the program once its grace time is over, and the quit guard is not shown.
  sign_in_and_record("u-term");
  app().request_termination();
  // The grace time may pass in full before the program ends, so the limit adds it to 30 s of slack
  // for a slow machine.
  const auto limit = std::chrono::steady_clock::now() + event_loop::kTerminationGrace + 30s;
  while (sim.shell().running() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sim.shell().running());
  EXPECT_EQ(sim.shell().events_named("active-visit-before-quit").size(), 0u);
}

TEST_F(ShellRoutines, TerminationWithoutAVisitEndsAtOnceAndNoGuardIsShown) {
  app().request_termination();
  // No grace time is added here: without a visit there is nothing to wait for.
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (sim.shell().running() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sim.shell().running());
}

// One page message and the record it must leave; an empty `logged` means that nothing may be
// logged.
struct LogCase {
  bool debug;
  std::string level, message;
  std::optional<std::pair<log::Level, std::string>> logged;
};

TEST(PageLogLines, AreCollapsedCutAndFilteredByLevel) {
  const std::string exact(200, 'a');
  // The cut falls at 200 bytes. After 199 letters the two-byte "é" would be split, so the cut
  // moves back to 199 and the ellipsis follows the last "b".
  const std::string longer = std::string(199, 'b') + "\xC3\xA9" + "tail";  // byte 200 inside "é"
  // Without debug only "error" and "err" get through, exactly so spelled, and they are logged at
  // debug level with white space collapsed and the text cut. With debug the text stays whole and
  // unchanged, and a warning gains its "WARN: " prefix. Exactly 200 bytes stay uncut; 201 lose one
  // byte and gain the ellipsis.
  const std::vector<LogCase> cases = {
      {false, "info", "hello", std::nullopt},
      {false, "warn", "hello", std::nullopt},
      {false, "debug", "hello", std::nullopt},
      {false, "error", "  a \t b\n\u2003c  ", std::pair{log::Level::debug, std::string("a b c")}},
      {false, "err", exact, std::pair{log::Level::debug, exact}},
      {false, "error", exact + "z", std::pair{log::Level::debug, exact + " \u2026"}},
      {false, "error", longer, std::pair{log::Level::debug, std::string(199, 'b') + " \u2026"}},
      {true, "warning", "  spaced  ", std::pair{log::Level::warn, std::string("WARN:   spaced  ")}},
      {true, "info", exact + "z", std::pair{log::Level::debug, exact + "z"}},
      {true, "trace", "x", std::pair{log::Level::debug, std::string("x")}},
      {false, "Error", "x", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that the count of one record below does not include earlier
    // cases.
    log::ScopedCapture capture;
    commands::log_page_message(c.debug, c.level, c.message);
    auto records = capture.sink().records();
    if (!c.logged) {
      EXPECT_TRUE(records.empty()) << c.level;
      continue;
    }
    ASSERT_EQ(records.size(), 1u) << c.level;
    EXPECT_EQ(records[0].level, c.logged->first) << c.level;
    EXPECT_EQ(records[0].message, c.logged->second) << c.level;
  }
}

}  // namespace
}  // namespace qh
