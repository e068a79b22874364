// The real program, headless, as a page sees it: every command of the table reachable with its
// shared objects registered by start-up, and the everyday flows of a signed-in user.
#include <gtest/gtest.h>

#include <ranges>
#include <set>

#include "app_context.hpp"
#include "command_rows.hpp"
#include "commands/mod.hpp"
#include "managers/cloud_dictation.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "running_app.hpp"
#include "updater.hpp"
#include "wiring/wiring.hpp"

namespace qh {
namespace {

using namespace std::chrono_literals;
using commands::Kind;

// A valid value for a JSON argument of the given type (optional arguments are left out).
std::optional<json> sample_value(const std::string& type, const json& context) {
  // An optional argument is left out, which also tests that the command does without it. An
  // unknown type ends in the same empty answer at the bottom, and the command may then refuse for
  // the missing key.
  if (type.starts_with("optional ")) return std::nullopt;
  if (type == "string") return "sample";
  if (type == "bool") return false;
  if (type == "u32" || type == "u64" || type == "i64") return 1;
  if (type == "f32" || type == "f64") return 0.5;
  if (type.starts_with("array of ")) return json::array();
  if (type == "map of string to string") return json::object();
  // The context read after sign-in is passed on as it is, so commands that check it see the values
  // of the current session.
  if (type == "OperationContext") return context;
  if (type == "ModelUnloadTimeout") return "never";
  if (type == "OverlayVisibility") return "always";
  return std::nullopt;
}

// Arguments that the generated ones would not exercise well, by command.
const std::map<std::string, json>& argument_overrides() {
  // Built once and returned by reference: the caller compares an iterator from one call with the
  // end from another, which is valid only on the same map.
  static const std::map<std::string, json> overrides = {
      {"native_http_request", {{"method", "GET"}, {"url", "https://127.0.0.1/"}}},
      {"set_selected_microphone", {{"deviceName", "default"}}},
      {"change_binding", {{"id", "transcribe"}, {"binding", "ctrl+alt+k"}}},
      {"reset_binding", {{"id", "transcribe"}}},
      {"suspend_binding", {{"id", "transcribe"}}},
      {"resume_binding", {{"id", "transcribe"}}},
      {"log_message", {{"level", "error"}, {"message", "from the wiring test"}}},
  };
  return overrides;
}

// Called last, in this order (they end the signed-in session or wait for a browser).
const std::vector<std::string> kLast = {"start_browser_signin", "cancel_browser_signin", "begin_logout",
                                        "commit_logout", "clear_current_user"};

// Separates a command that is not connected from one that merely refuses. Errors about sample
// values, such as an unknown file or a stale context, are accepted; a timeout, an unregistered
// shared object or an internal error is not.
bool is_wiring_failure(const test::PageAnswer& answer) {
  // Tested first, because an answer that never came has no error text worth searching.
  if (answer.timed_out) return true;
  const std::string error = answer.error();
  return error.find("state not managed") != std::string::npos || error.starts_with("Internal error");
}

// Starts the whole program for each test and connects one page to its bridge. The tests act
// through that page and reach into the program only to set up or inspect state.
class Wiring : public ::testing::Test {
 protected:
  void SetUp() override {
    // RunningApp gives up silently when start-up does not report in time, so this has to be
    // checked before its port is used.
    ASSERT_TRUE(app.running());
    page = app.page();
    ASSERT_TRUE(page->connected()) << page->connect_error();
  }

  // The token is minted for the same user id that is sent along, so the two agree.
  test::PageAnswer sign_in(const std::string& user) {
    return page->invoke("set_current_user", {{"userId", user}, {"authToken", app.token_for(user)}});
  }

  test::RunningApp app;
  // Declared after `app` and so destroyed before it: the page disconnects while the program is
  // still running.
  std::unique_ptr<test::BridgeClient> page;
};

// The running program answers every command of the pages, each with its kind, and no other.
TEST_F(Wiring, TheProgramRegistersEveryCommandWithItsKind) {
  auto dispatcher = app.app().state<commands::Dispatcher>();
  ASSERT_TRUE(dispatcher);
  std::map<std::string, Kind> registered;
  for (const auto& row : dispatcher->table().rows()) {
    // Plugin rows are kept out, as the list of expected rows covers only the program's own
    // commands.
    if (!row.name.starts_with("plugin:")) registered[row.name] = row.kind;
  }
  std::map<std::string, Kind> expected;
  for (const auto& row : test::kExpectedRows) expected[row.name] = row.kind;
  // Counted after the rows are put in a map, so a name listed twice would lower the number and
  // show up here. Adding a command means raising it.
  EXPECT_EQ(expected.size(), 155u);
  // Comparing whole maps catches a missing command, an extra one and a wrong kind at once.
  EXPECT_EQ(registered, expected);
  // A name outside the table is not found by the bridge.
  EXPECT_EQ(page->invoke("no_such_command").error(), "Command no_such_command not found");
}

// Optional arguments may be left out; the argument the page must send is refused by name.
TEST_F(Wiring, OptionalArgumentsMayBeLeftOut) {
  EXPECT_TRUE(page->invoke("set_companion_ready", {{"ready", false}}).ok);
  EXPECT_TRUE(page->invoke("set_companion_ready", {{"ready", false}, {"rehearsing", nullptr}}).ok);
  EXPECT_EQ(
      page->invoke("set_companion_ready", {{"rehearsing", true}}).error(),
      "invalid args `ready` for command `set_companion_ready`: command set_companion_ready missing required key ready");
}

// Every interface of the wiring table has its real adapter in the running program (a required one
// is never empty), and nothing is registered that the table does not list.
TEST_F(Wiring, EveryInterfaceOfTheWiringTableHasItsRealAdapter) {
  // Collects the type names of the table on the way, for the check in the other direction at the
  // end.
  std::set<std::string> listed;
  for (const auto& step : wiring::steps()) {
    for (const auto& row : step.provides) {
      listed.insert(row.type);
      EXPECT_FALSE(row.adapter.empty()) << row.type << " (step " << step.name << ") has no adapter";
      // Some rows have no way of asking the program for their adapter; for them only the name in
      // the table can be checked.
      if (!row.registered) continue;
      const auto adapter = row.registered(app.app());
      if (row.need == wiring::Need::Required) {
        EXPECT_TRUE(adapter) << row.type << " (step " << step.name << ")";
      }
      // Only an optional interface may be absent, the required ones having been reported just
      // above; there is then no name to compare.
      if (!adapter) continue;
      bool real = false;
      // A row can list several permitted adapters, separated by " | ". With "A | B" either name
      // passes, but the whole name must match, not a part of it.
      for (const auto alternative : std::views::split(row.adapter, std::string_view(" | "))) {
        real = real || std::string_view(alternative) == *adapter;
      }
      EXPECT_TRUE(real) << row.type << " has " << *adapter << ", the table says " << row.adapter;
    }
  }
  // The other direction: a type registered by the program but absent from the table fails, so a
  // new shared object also needs its row.
  for (const auto& type : app.app().registration_order()) {
    EXPECT_TRUE(listed.contains(wiring::type_name(type))) << wiring::type_name(type) << " is not in the wiring table";
  }
}

// The overlay's "use raw" button and command-mode badge follow the cloud dictation manager.
TEST_F(Wiring, TheCompanionSnapshotReadsTheCloudDictationState) {
  ASSERT_TRUE(sign_in("dr-raw").ok);
  // Asks the program again at each call, so each check sees the state after the latest change.
  auto snapshot = [&] { return page->invoke("get_companion_snapshot").value; };
  EXPECT_EQ(snapshot()["canUseRaw"], false);
  EXPECT_EQ(snapshot()["dictationCommandMode"], false);

  auto cloud = app.app().state<cloud_dictation::CloudDictationManager>();
  ASSERT_TRUE(cloud);
  // Called directly on the manager, as no speech is transcribed here. The two texts differ, and
  // remembering them is what makes the button available.
  cloud->remember_last_dictation("dr-raw", "Blood pressure is normal.", "blood pressure is normal");
  EXPECT_EQ(snapshot()["canUseRaw"], true);
  cloud_dictation::DictationContext context;
  // Selected text is what turns the capture into command mode; the badge follows from it.
  context.selected_text = "BP 120/80";
  cloud->begin_clip_capture(context);
  EXPECT_EQ(snapshot()["dictationCommandMode"], true);

  // Another user never sees the first one's raw text.
  cloud->cancel_session();
  ASSERT_TRUE(sign_in("dr-other").ok);
  EXPECT_EQ(snapshot()["canUseRaw"], false);
  EXPECT_EQ(snapshot()["dictationCommandMode"], false);
}

// Smart Push from the overlay closes the controls panel before the main window takes over.
TEST_F(Wiring, SmartPushFromTheOverlayCollapsesTheControlsPanel) {
  ASSERT_TRUE(sign_in("dr-push").ok);
  // The desktop is asked for through its interface and then cast to the simulated one, which alone
  // has the calls to add processes and windows.
  auto desktop = std::dynamic_pointer_cast<platform::sim::SimDesktop>(app.app().state<platform::AccessibleDesktop>());
  ASSERT_TRUE(desktop);
  // Builds a small desktop with one process, its window and one edit field, which gives the push a
  // field to find.
  desktop->add_process(4711, "/usr/bin/chart-editor");
  const auto chart = desktop->add_window({.pid = 4711, .title = "Chart - Roe, Ann"});
  desktop->add_element(desktop->root_element(chart),
                       platform::sim::SimElementSpec{.kind = platform::ControlKind::Edit, .name = "Plan"});
  // The chart must be in front when the push is requested, since it is the window whose fields are
  // expected back.
  desktop->set_foreground(chart);

  auto opened = page->invoke("set_overlay_expanded", {{"expanded", true}});
  ASSERT_TRUE(opened.ok) << opened.value;
  // Confirms that the panel is open, so that its closed state after the push is a real change.
  ASSERT_EQ(page->invoke("get_overlay_layout").value["expanded"], true);
  // Gets 30 s, more than a usual call.
  auto pushed = page->invoke("request_overlay_smart_push", json::object(), 30s);
  ASSERT_TRUE(pushed.ok) << pushed.value;
  // The edit field added above comes back as the first field, under an id made from its index.
  EXPECT_EQ(pushed.value["fields"][0]["id"], "qh_field_0");
  EXPECT_EQ(page->invoke("get_overlay_layout").value["expanded"], false);
  ASSERT_TRUE(page->wait_for_event("emr-overlay-push-requested", 1, 5s));
}

// "Discard current recording" in the overlay's menu cancels the visit.
TEST_F(Wiring, DiscardCurrentRecordingInTheOverlayMenuCancelsTheVisit) {
  ASSERT_TRUE(sign_in("dr-discard").ok);
  auto session = app.app().state<UserSession>();
  // Opened on the session itself; the menu entry depends on there being an operation, not on audio
  // being recorded.
  const auto operation = session->begin_recording_operation(true);
  ASSERT_TRUE(operation);
  auto shown = page->invoke("companion_menu");
  ASSERT_TRUE(shown.ok) << shown.value;
  // The headless shell wraps a simulated one, which keeps the last menu shown and can click its
  // entries.
  auto& shell = dynamic_cast<platform::HeadlessShell&>(app.app().shell()).sim();
  const auto menu = shell.last_context_menu();
  ASSERT_TRUE(menu);
  // Stops the test before back() is called on an empty list.
  ASSERT_FALSE(menu->items.empty());
  // The cancelling entry comes last in the menu, and the tests rely on its id as much as on its
  // text.
  EXPECT_EQ(menu->items.back().id, "companion.cancel");
  EXPECT_EQ(menu->items.back().text, "Discard current recording");
  EXPECT_TRUE(menu->items.back().enabled);

  shell.click_menu_item("companion.cancel");
  ASSERT_TRUE(page->wait_for_event("operation-cancelled", 1, 5s));
  // The event must carry the cancelled operation's own context, so a page can tell which visit has
  // ended.
  EXPECT_EQ(page->events("operation-cancelled")[0], to_json(*operation));
  EXPECT_FALSE(session->current_operation());
  EXPECT_EQ(page->invoke("get_companion_snapshot").value["operationId"], nullptr);
}

TEST_F(Wiring, EveryCommandFindsTheSharedObjectsItTakes) {
  // Compares the shared objects named by the command table with those registered, without calling
  // a command. The list holds what is missing, so an empty one is the good result.
  EXPECT_EQ(commands::missing_shared_objects(*commands::build_command_table(), app.app()), std::vector<std::string>{});
}

// Calls each command of the table once with made-up arguments and looks only for wiring failures.
// A command may refuse its arguments, but it has to answer.
TEST_F(Wiring, EveryCommandAnswersThroughTheBridge) {
  ASSERT_TRUE(sign_in("wiring-user").ok);
  // Fetched after signing in, so that it carries the signed-in user and current generations.
  const json context = page->invoke("get_operation_context").value;
  ASSERT_TRUE(context.is_object()) << context;

  auto table = commands::build_command_table();
  // Picks the arguments for one row: fixed ones where the table above has them, a fresh token for
  // signing in, and samples by type for the rest.
  auto call = [&](const commands::CommandSpec& row) {
    json args = json::object();
    if (auto o = argument_overrides().find(row.name); o != argument_overrides().end()) {
      args = o->second;
    } else if (row.name == "set_current_user") {
      // Signs in the same user again, so the session needed by the commands that follow stays
      // open.
      args = {{"userId", "wiring-user"}, {"authToken", app.token_for("wiring-user")}};
    } else {
      for (const auto& a : row.args) {
        // Arguments from other sources are supplied by the program and not by the page, so nothing
        // is sent for them.
        if (a.source != commands::Arg::Source::Json) continue;
        if (auto v = sample_value(a.type, context)) args[a.key] = *v;
      }
    }
    if (row.name == "restart_current_app") {
      // Refused while a visit is active, so the test process is not restarted.
      app.app().state<UserSession>()->begin_recording_operation(true);
    }
    // This command answers only when the browser part ends. It is sent without waiting, given 100
    // ms to start and then cancelled from the same page, after which its own answer is collected.
    if (row.name == "start_browser_signin") {
      const auto id = page->send_invoke(row.name, args);
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(page->invoke("cancel_browser_signin").ok);
      return page->await_answer(id, 30s);
    }
    auto answer = page->invoke(row.name, args, 30s);
    // Ends the visit opened above; otherwise later commands would be refused because a visit is
    // active.
    if (row.name == "restart_current_app") app.app().state<UserSession>()->cancel_recording_operation();
    return answer;
  };

  std::set<std::string> called;
  for (const auto& row : table->rows()) {
    // Held back for the second loop, because these would end the session that other commands need.
    if (std::ranges::find(kLast, row.name) != kLast.end()) continue;
    auto answer = call(row);
    EXPECT_FALSE(is_wiring_failure(answer)) << row.name << ": " << answer.value;
    called.insert(row.name);
  }
  for (const auto& name : kLast) {
    const auto* row = table->find(name);
    // A listed name that is not in the table is passed over; it is not counted as called either.
    if (!row) continue;
    auto answer = call(*row);
    EXPECT_FALSE(is_wiring_failure(answer)) << name << ": " << answer.value;
    called.insert(name);
  }
  // Both loops together must have reached the whole table, so a row that was skipped by mistake
  // shows up as a difference.
  EXPECT_EQ(called.size(), table->size());
}

// Goes through an ordinary session in order: key storage, a note, the offline password with lock
// and unlock, and a setting that is read back.
TEST_F(Wiring, ASignedInUserKeepsNotesBehindAnOfflinePasswordAndChangesPrivacyMode) {
  ASSERT_TRUE(sign_in("nurse-1").ok);
  EXPECT_EQ(page->invoke("get_current_user").value, "nurse-1");
  // No Secret Service in this test: the notes' key goes to the private key file.
  ASSERT_TRUE(page->invoke("change_notes_key_file_enabled_setting", {{"enabled", true}}).ok);

  auto added = page->invoke("add_local_scribe", {{"title", "Visit"}, {"content", "BP 120/80"}});
  ASSERT_TRUE(added.ok) << added.value;
  auto listed = page->invoke("get_local_scribes");
  ASSERT_TRUE(listed.ok) << listed.value;
  ASSERT_EQ(listed.value.size(), 1u);
  // Adding answers with the id alone; finding it in the list ties the stored note to that answer.
  EXPECT_EQ(listed.value[0]["id"], added.value);
  EXPECT_EQ(listed.value[0]["content"], "BP 120/80");
  // The content is returned readable, which shows that the key written to the file also opens the
  // note again.
  EXPECT_EQ(listed.value[0]["decrypt_status"], "decrypted");

  auto set =
      page->invoke("setup_offline_password", {{"password", "Harbor-light-42"}, {"passwordConfirm", "Harbor-light-42"}});
  ASSERT_TRUE(set.ok) << set.value;
  EXPECT_TRUE(page->invoke("lock_offline_session").ok);
  // Checked between lock and unlock, so that the unlocked state further down results from the
  // password and not from a lock that did nothing.
  EXPECT_EQ(page->invoke("get_offline_password_status").value["is_unlocked"], false);
  auto unlocked = page->invoke("unlock_offline_session", {{"password", "Harbor-light-42"}});
  ASSERT_TRUE(unlocked.ok) << unlocked.value;
  EXPECT_EQ(page->invoke("get_offline_password_status").value["is_unlocked"], true);

  auto privacy = page->invoke("change_privacy_mode_enabled_setting", {{"enabled", true}});
  EXPECT_TRUE(privacy.ok) << privacy.value;
  // Read back through get_settings, because a good answer to the change alone would not show that
  // it was kept.
  EXPECT_EQ(page->invoke("get_settings").value["privacy_mode_enabled"], true);
}

TEST_F(Wiring, DuringAVisitTheGuardedSettingsRefuseAndCancelEndsIt) {
  ASSERT_TRUE(sign_in("nurse-2").ok);
  // Opens a visit without audio; the guard on the settings looks at the session, so this is enough
  // to trigger it.
  auto operation = app.app().state<UserSession>()->begin_recording_operation(true);
  ASSERT_TRUE(operation);
  // The three guarded commands share one text, so a change of wording has to be made for them
  // together.
  const std::string refusal = "Finish the active visit before changing recording settings.";
  EXPECT_EQ(page->invoke("change_ptt_setting", {{"enabled", true}}).error(), refusal);
  EXPECT_EQ(page->invoke("change_translate_to_english_setting", {{"enabled", true}}).error(), refusal);
  EXPECT_EQ(page->invoke("set_selected_microphone", {{"deviceName", "default"}}).error(), refusal);
  // While the visit is open the recording status reports its context, which the page needs for
  // calls about this operation.
  EXPECT_EQ(page->invoke("get_recording_status").value["context"], to_json(*operation));

  EXPECT_TRUE(page->invoke("cancel_operation").ok);
  ASSERT_TRUE(page->wait_for_event("operation-cancelled", 1, 5s));
  EXPECT_EQ(page->events("operation-cancelled")[0], to_json(*operation));
  // The same call that was refused above now succeeds, so the refusal came from the visit and not
  // from the argument.
  EXPECT_TRUE(page->invoke("change_ptt_setting", {{"enabled", true}}).ok);
}

// A logout started during a visit cancels it first and tells the pages, so none of them goes on
// showing a recording.
TEST_F(Wiring, LogoutDuringAVisitAnnouncesTheCancelledOperation) {
  ASSERT_TRUE(sign_in("nurse-3").ok);
  auto operation = app.app().state<UserSession>()->begin_recording_operation(true);
  ASSERT_TRUE(operation);
  auto ticket = page->invoke("begin_logout");
  ASSERT_TRUE(ticket.ok) << ticket.value;
  EXPECT_EQ(ticket.value["userId"], "nurse-3");
  // The event is due after begin_logout already; it does not wait for the commit.
  ASSERT_TRUE(page->wait_for_event("operation-cancelled", 1, 5s));
  EXPECT_EQ(page->events("operation-cancelled")[0], to_json(*operation));
  // The commit needs the ticket from begin_logout, which ties it to the logout that was started.
  EXPECT_TRUE(page->invoke("commit_logout", {{"ticket", ticket.value["ticket"]}}).ok);
  // Only after the commit is the user gone; the answer is then null and not an error.
  EXPECT_EQ(page->invoke("get_current_user").value, nullptr);
}

TEST_F(Wiring, CallsWhoseArgumentsAreNotAnObjectAreAnswered) {
  // Sent as raw text because invoke would build a proper message. The id is chosen by hand, and
  // the answer is matched by it. An array has no named keys, so the first required one is reported
  // missing.
  page->send_raw(R"({"type":"invoke","id":900,"cmd":"log_message","args":[1,2]})");
  auto answer = page->await_answer(900, 10s);
  EXPECT_FALSE(answer.timed_out);
  EXPECT_EQ(answer.error(),
            "invalid args `level` for command `log_message`: command log_message missing required key level");
  // This command requires no argument from the page, so even a plain string in their place is
  // answered as a success.
  page->send_raw(R"({"type":"invoke","id":901,"cmd":"finish_recording","args":"text"})");
  EXPECT_TRUE(page->await_answer(901, 10s).ok);
  // A command name that is not a string cannot be looked up. The id is still readable, so the
  // caller gets an error under it and is not left waiting.
  page->send_raw(R"({"type":"invoke","id":902,"cmd":7})");
  EXPECT_EQ(page->await_answer(902, 10s).error(), "malformed bridge message");
}

// Sends a complete status, an incomplete one and another complete one, and expects exactly two
// events.
TEST_F(Wiring, TheEmrContextStatusIsRelayedOnlyWhenComplete) {
  auto relayed = page->invoke("notify_emr_context_status", {{"attached", true}, {"pulling", false}});
  ASSERT_TRUE(relayed.ok) << relayed.value;
  EXPECT_EQ(relayed.value, nullptr);
  ASSERT_TRUE(page->wait_for_event("emr-context-status", 1, 5s));
  // Leaves out `error` and `label`; the relayed event still has both, as null, so a page always
  // finds the same four keys. The text comparison also fixes their order.
  EXPECT_EQ(page->events("emr-context-status")[0].dump(),
            R"({"attached":true,"error":null,"label":null,"pulling":false})");

  auto refused = page->invoke("notify_emr_context_status", {{"attached", true}, {"label", "Chart"}});
  EXPECT_EQ(refused.error(),
            "invalid args `pulling` for command `notify_emr_context_status`: command notify_emr_context_status "
            "missing required key pulling");
  // An event sent after the refusal arrives behind anything the refusal could have sent.
  EXPECT_TRUE(
      page->invoke("notify_emr_context_status", {{"attached", false}, {"label", "Last"}, {"pulling", true}}).ok);
  ASSERT_TRUE(page->wait_for_event("emr-context-status", 2, 5s));
  auto events = page->events("emr-context-status");
  // Exactly two: a third would mean that the refused call had been relayed too.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["label"], "Last");
}

TEST_F(Wiring, AManualUnloadLeavesNoModelAndIsAnnounced) {
  auto unloaded = page->invoke("unload_model_manually");
  ASSERT_TRUE(unloaded.ok) << unloaded.value;
  EXPECT_EQ(unloaded.value, nullptr);
  // The page must learn of the unload even though no model had been loaded by this test.
  ASSERT_TRUE(page->wait_for_event("model-state-changed", 1, 5s));
  // Takes the newest event, as other changes of the model state may have been announced before it.
  EXPECT_EQ(page->events("model-state-changed").back()["event_type"], "unloaded_manually");
  auto status = page->invoke("get_model_load_status");
  ASSERT_TRUE(status.ok) << status.value;
  EXPECT_EQ(status.value["is_loaded"], false);
  // With no model loaded the name is null and not an empty string.
  EXPECT_EQ(status.value["current_model"], nullptr);
}

TEST_F(Wiring, TheUpdaterHasTheApplicationsUpdaterConfiguration) {
  // Generated afresh in the test and compared with what the running program holds, so no address
  // or key is repeated here.
  const auto expected = app_context::generate_app_context().config.updater;
  // Guards the comparisons below: two empty lists would be equal and prove nothing.
  ASSERT_FALSE(expected.endpoints.empty());
  EXPECT_EQ(app.app().shell().config().updater, expected);
  auto updater = app.app().state<updater::Updater>();
  ASSERT_TRUE(updater);
  // The shell's configuration and the updater's options are separate objects; checking both shows
  // that start-up carried the values from one to the other.
  EXPECT_EQ(updater->options().endpoints, expected.endpoints);
  EXPECT_EQ(updater->options().pubkey, expected.pubkey);
}

TEST_F(Wiring, BuildIdentityIsAlwaysAnswered) {
  auto answer = page->invoke("get_build_identity");
  ASSERT_TRUE(answer.ok) << answer.value;
  // A fixed text, so it has to be changed together with the program's version.
  EXPECT_EQ(answer.value["version"], "0.6.1");
}

TEST_F(Wiring, TheSidecarCommandsSayClearlyWhenNoSidecarProgramIsBesideTheExecutable) {
  // Asked before the sidecar is initialised, which is an error of its own and not the answer
  // "false".
  EXPECT_EQ(page->invoke("is_sidecar_model_loaded").error(), "Sidecar not initialized");
  ASSERT_TRUE(sign_in("wiring-ai").ok);
  // Initialising succeeds without the program file; its absence is noticed only when a model is to
  // be loaded.
  ASSERT_TRUE(page->invoke("initialize_llm_sidecar").ok);
  const auto loaded = page->invoke("load_sidecar_model", {{"modelFilename", "model.gguf"}}).error();
  // Only the beginning and the end are compared, because the folder between them depends on where
  // the test executable lies.
  EXPECT_TRUE(loaded.starts_with("Failed to load model: Sidecar binary not found at: ")) << loaded;
  EXPECT_TRUE(loaded.ends_with("/burn-sidecar. Build may be incomplete.")) << loaded;
  EXPECT_EQ(page->invoke("generate_with_sidecar", {{"prompt", "p"}, {"maxTokens", 1}}).error(),
            "Generation failed: Failed to connect to sidecar");
  // Shutting down is accepted although no sidecar process was ever started, so a page can call it
  // whatever happened before.
  EXPECT_TRUE(page->invoke("shutdown_llm_sidecar").ok);
}

}  // namespace
}  // namespace qh
