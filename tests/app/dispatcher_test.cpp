#include <gtest/gtest.h>

#include <atomic>

#include "commands/mod.hpp"
#include "managers/user_session.hpp"
#include "operation_context.hpp"
#include "support/fake_page.hpp"

namespace qh {
namespace {

using commands::Call;
using commands::CommandResult;
using commands::CommandTable;
using commands::Kind;
using test::FakePage;
using test::SimApp;

// Shared state for `update_local_scribe`. The count shows whether a body got past its argument
// reads, since a rejection alone does not prove that nothing ran.
struct Counter {
  std::atomic<int> runs{0};
};
// No test hands this type to the application, so looking it up fails every time.
struct NeverRegistered {};

// A table shaped like the application's: the real shell commands plus stand-ins with the argument
// lists of commands of other areas, so the bridge's rules are tested without their bodies.
std::shared_ptr<CommandTable> test_table() {
  // Only the shell's own commands: the areas register the real bodies of the stand-ins below.
  auto table = std::make_shared<CommandTable>();
  commands::register_app_commands(*table);
  table->add("get_settings", Kind::Sync, [](Call&) -> CommandResult { return ojson::object(); });
  // The order of reads decides which argument a rejection names: `paused` comes first. A missing
  // `operationId` and an explicit null both end up as null in the answer, while a value of the
  // wrong type is still rejected.
  table->add("pause_visit", Kind::Sync, [](Call& c) -> CommandResult {
    bool paused = QH_TRY(c.arg<bool>("paused"));
    auto id = QH_TRY(c.arg<std::optional<std::string>>("operationId"));
    return ojson{{"paused", paused}, {"operationId", id ? ojson(*id) : ojson(nullptr)}};
  });
  table->add("change_streaming_paste_delay_setting", Kind::Inline, [](Call& c) -> CommandResult {
    auto delay = QH_TRY(c.arg<std::uint64_t>("delayMs"));
    return ojson(delay);
  });
  // State is fetched before the arguments, and `UnregisteredStateIsNamedBeforeArguments` depends
  // on that order.
  table->add("update_local_scribe", Kind::Async, [](Call& c) -> CommandResult {
    auto counter = QH_TRY(c.state<Counter>("manager"));
    auto id = QH_TRY(c.arg<std::int64_t>("id"));
    auto title = QH_TRY(c.arg<std::string>("title"));
    auto content = QH_TRY(c.arg<std::string>("content"));
    // The count goes up only after all three arguments were read, so a call with `id` alone leaves
    // it at 0.
    counter->runs++;
    return ojson{{"id", id}, {"title", title}, {"content", content}};
  });
  table->add("get_model_info", Kind::Async, [](Call& c) -> CommandResult {
    auto id = QH_TRY(c.arg<std::string>("modelId"));
    return ojson(id);
  });
  // Reads nothing the page sent, so it succeeds for an array, a string or a bytes payload alike.
  table->add("finish_recording", Kind::Sync, [](Call& c) -> CommandResult {
    (void)c.app();
    return nullptr;
  });
  table->add("get_unregistered", Kind::Sync, [](Call& c) -> CommandResult {
    // The string given here is the field name that appears in the rejection text.
    QH_TRY(c.state<NeverRegistered>("bridge"));
    return nullptr;
  });
  table->add("complete_recording_operation", Kind::Sync, [](Call& c) -> CommandResult {
    auto ctx = QH_TRY(c.arg<OperationContext>("context"));
    return to_json(ctx);
  });
  // An error returned by the body itself reaches the page as it stands, without the "invalid args"
  // prefix.
  table->add("copy_last_scribe", Kind::Sync, [](Call&) -> CommandResult { return Err("No user logged in"); });
  table->add("is_system_audio_available", Kind::Sync, [](Call&) -> CommandResult { return true; });
  return table;
}

class DispatcherTest : public ::testing::Test {
 protected:
  // Declared before `page`, which is built on it and destroyed first. Each test gets a new
  // application, so state managed in one test is absent in the next.
  SimApp app{test_table()};
  FakePage page{app};
};

// Lookup is exact: a change of case, a hyphen for an underscore, a trailing space or one letter
// less is enough to miss. The successful call first shows that the table itself is in place.
TEST_F(DispatcherTest, UnknownAndNearMissNamesAreNotFound) {
  EXPECT_TRUE(page.invoke("get_settings").ok);
  for (std::string name : std::vector<std::string>{"Get_settings", "get-settings", "get_settings ", "get_setting",
                                                   "abcdefghij", std::string(46, 'a'), std::string("")}) {
    auto answer = page.invoke(name);
    EXPECT_FALSE(answer.ok) << name;
    EXPECT_EQ(answer.error(), "Command " + name + " not found");
  }
}

// Each text names the argument, the command and the reason. A negative integer is the right type
// but out of range, so -5 gives "invalid value", while 2.5 gives "invalid type". An array holds no
// keys, so `[true]` counts as a missing `paused`.
TEST_F(DispatcherTest, ArgumentRejectionTexts) {
  struct Case {
    const char* command;
    json args;
    const char* rejection;
  } cases[] = {
      {"pause_visit", json::object(),
       "invalid args `paused` for command `pause_visit`: command pause_visit missing required key paused"},
      {"restart_current_app",
       {{"resumeSetup", 1}},
       "invalid args `resumeSetup` for command `restart_current_app`: invalid type: integer `1`, expected a boolean"},
      {"change_streaming_paste_delay_setting",
       {{"delayMs", -5}},
       "invalid args `delayMs` for command `change_streaming_paste_delay_setting`: invalid value: integer `-5`, "
       "expected u64"},
      {"change_streaming_paste_delay_setting",
       {{"delayMs", 2.5}},
       "invalid args `delayMs` for command `change_streaming_paste_delay_setting`: invalid type: floating point "
       "`2.5`, expected u64"},
      {"pause_visit", json::array({true}),
       "invalid args `paused` for command `pause_visit`: command pause_visit missing required key paused"},
      {"pause_visit",
       {{"paused", "yes"}},
       "invalid args `paused` for command `pause_visit`: invalid type: string \"yes\", expected a boolean"},
      {"pause_visit",
       {{"paused", true}, {"operationId", 5}},
       "invalid args `operationId` for command `pause_visit`: invalid type: integer `5`, expected a string"},
      {"get_unregistered", json::object(),
       "state not managed for field `bridge` on command `get_unregistered`. Register the shared object at "
       "start-up before this command is used."},
      {"copy_last_scribe", json::object(), "No user logged in"},
  };
  for (const auto& c : cases) {
    auto answer = page.invoke(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command << " " << c.args;
    EXPECT_EQ(answer.error(), c.rejection);
  }
}

TEST_F(DispatcherTest, OptionalArgumentsAndIgnoredKeys) {
  // The parentheses around the expected object keep its commas from splitting the macro's
  // arguments.
  EXPECT_EQ(page.invoke("pause_visit", {{"paused", true}}).value, (json{{"operationId", nullptr}, {"paused", true}}));
  EXPECT_EQ(page.invoke("pause_visit", {{"paused", true}, {"operationId", nullptr}}).value,
            (json{{"operationId", nullptr}, {"paused", true}}));
  // Only keys that the body reads are checked, so `other` causes no rejection.
  EXPECT_EQ(page.invoke("change_streaming_paste_delay_setting", {{"delayMs", 150}, {"other", 1}}).value, 150);
  // A command whose arguments are all injected runs whatever the arguments hold.
  EXPECT_TRUE(page.invoke("finish_recording", json::array({1, 2})).ok);
  EXPECT_TRUE(page.invoke("finish_recording", "text").ok);
}

// A bytes payload has no keys, so the first argument read fails with its own text instead of
// "missing required key".
TEST_F(DispatcherTest, BytesPayloadFailsEveryJsonArgument) {
  auto answer = page.invoke_bytes("pause_visit", {1, 2, 3});
  EXPECT_EQ(answer.error(),
            "invalid args `paused` for command `pause_visit`: command pause_visit expected a value for key paused but "
            "the IPC call used a bytes payload");
  EXPECT_TRUE(page.invoke_bytes("finish_recording", {1}).ok);
}

TEST_F(DispatcherTest, FirstFailingArgumentWinsAndTheBodyDoesNotRun) {
  auto counter = std::make_shared<Counter>();
  // The test keeps its own pointer to the same object, so it can read the count after each call.
  app.app().manage(counter);
  auto answer = page.invoke("update_local_scribe", {{"id", 4}});
  EXPECT_EQ(answer.error(),
            "invalid args `title` for command `update_local_scribe`: command update_local_scribe missing required key "
            "title");
  // Here `id` and `title` have the wrong type and `content` is missing, yet only `id` is named
  // because it is read first.
  answer = page.invoke("update_local_scribe", {{"id", "4"}, {"title", 1}});
  EXPECT_EQ(answer.error(),
            "invalid args `id` for command `update_local_scribe`: invalid type: string \"4\", expected i64");
  EXPECT_EQ(counter->runs, 0);
  answer = page.invoke("update_local_scribe", {{"id", 4}, {"title", "t"}, {"content", "c"}});
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(counter->runs, 1);
}

// No `Counter` is managed here and the arguments are empty too, so both checks would fail; the
// state is the one reported.
TEST_F(DispatcherTest, UnregisteredStateIsNamedBeforeArguments) {
  auto answer = page.invoke("update_local_scribe", json::object());
  EXPECT_EQ(answer.error(),
            "state not managed for field `manager` on command `update_local_scribe`. Register the shared object at "
            "start-up before this command is used.");
}

// `invoke` hands back the finished answer for an async command as well, so rejections and results
// are compared just as for sync ones.
TEST_F(DispatcherTest, AsyncRejectionArrivesAfterTheDispatcherReturned) {
  auto answer = page.invoke("get_model_info", json::object());
  EXPECT_EQ(answer.error(),
            "invalid args `modelId` for command `get_model_info`: command get_model_info missing required key modelId");
  EXPECT_EQ(page.invoke("get_model_info", {{"modelId", "small"}}).value, "small");
}

TEST_F(DispatcherTest, ResultsBecomeAnswers) {
  EXPECT_EQ(page.invoke("is_system_audio_available").value, true);
  auto identity = page.invoke("get_build_identity", json::array());
  ASSERT_TRUE(identity.ok);
  EXPECT_EQ(identity.value["version"], "0.6.1");
  EXPECT_EQ(identity.value["buildId"], "0.6.1-hardened-runtime-2");
  EXPECT_TRUE(identity.value["resumeSetup"].is_boolean());
}

// Copies share one answer: once `reply` has resolved, a later call on either object returns false
// and the callback does not run again.
TEST(ReplyChannel, AnswersOnlyOnce) {
  int answers = 0;
  platform::ReplyChannel reply("x", [&](bool, std::string) { ++answers; });
  auto copy = reply;
  EXPECT_TRUE(reply.resolve_json_text("null"));
  EXPECT_FALSE(copy.reject("late"));
  EXPECT_FALSE(reply.resolve_json_text("1"));
  EXPECT_EQ(answers, 1);
}

// The second add throws and the first entry can still be found. `find` returns null for a name
// that is not there.
TEST(CommandTable, RefusesADuplicateName) {
  CommandTable table;
  table.add("get_settings", Kind::Sync, [](Call&) -> CommandResult { return nullptr; });
  EXPECT_THROW(table.add("get_settings", Kind::Sync, [](Call&) -> CommandResult { return nullptr; }), std::logic_error);
  EXPECT_EQ(table.find("get_settingz"), nullptr);
  EXPECT_NE(table.find("get_settings"), nullptr);
}

TEST(RestartCommand, RestartsWhenNoSessionIsRegisteredWhateverResumeSetupSays) {
  for (bool resume : {true, false}) {
    // A new application for each value keeps the first restart request from being counted in the
    // second pass.
    SimApp app;
    FakePage page(app);
    int exits = 0;
    app.shell().set_run_event_handler([&](platform::RunEvent& e) {
      if (e.kind == platform::RunEventKind::ExitRequested && e.code == platform::kRestartCode) {
        ++exits;
        e.prevent = true;  // keep the test's loop alive
      }
    });
    EXPECT_EQ(page.invoke("restart_current_app", {{"resumeSetup", resume}}).value, nullptr);
    // The exit request is handled by the shell's loop, so the queue must be drained before `exits`
    // is read.
    ASSERT_TRUE(app.shell().drain());
    EXPECT_EQ(exits, 1);
  }
}

TEST(RestartCommand, RefusedDuringARecordingOperation) {
  SimApp app;
  FakePage page(app);
  auto session = std::make_shared<UserSession>();
  app.app().manage(session);
  // The session has to be brought to a recording in this order: a ticket, a user set with that
  // ticket, then the operation. Each step is asserted, since without a running recording the
  // restart would not be refused for this reason.
  auto ticket = session->begin_auth_transition();
  ASSERT_TRUE(ticket.has_value());
  ASSERT_TRUE(session->set_user(*ticket, "user-1").has_value());
  ASSERT_TRUE(session->begin_recording_operation(true).has_value());
  EXPECT_EQ(page.invoke("restart_current_app", {{"resumeSetup", false}}).error(),
            "Finish your recording and let the note save before restarting.");
  // Draining first gives a wrongly queued restart the chance to show up in the checks below.
  ASSERT_TRUE(app.shell().drain());
  EXPECT_EQ(app.shell().restart_requests(), 0);
  EXPECT_TRUE(app.shell().running());
}

}  // namespace
}  // namespace qh
