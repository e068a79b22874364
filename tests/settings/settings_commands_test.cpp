/*
 * Runs the settings commands as a page would and checks what they leave behind: the stored record,
 * the "settings-changed" events, the calls made to the windows and the answer. A parameterised
 * table covers the path the plain commands share, from visit guard to result, and single tests
 * cover normalising, resets, refusals, the last dictation and the notes key file choice. Tests
 * read state back through stored(), changes() and windows->taken(). The last of these also empties
 * its list, so calls seen by one check do not count in the next.
 */
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "settings_fixture.hpp"

namespace qh::test {
namespace {

using settings::AppSettings;

// Base for the command tests. It keeps the session, windows and stores of SettingsAppTest and adds
// a known starting record and user.
class SettingCommands : public SettingsAppTest {
 protected:
  // The default record is stored up front so that stored() has a full object to compare against.
  // The user is needed too: without one the privacy mode command is refused with an authentication
  // error, and its table row would fail.
  void SetUp() override {
    SettingsAppTest::SetUp();
    settings::write_settings(sim.app(), AppSettings::defaults());
    session->user = "user-1";
  }

  // Returns the events gathered so far, not just the new ones, so a test that announces something
  // during its preparation has to clear the events first. The cast lets this const helper call
  // shell() on a non-const SimApp.
  std::vector<platform::sim::EmittedEvent> changes() const {
    return const_cast<SimApp&>(sim).shell().events_named("settings-changed");
  }
};

// One row per setting command: its arguments, whether the visit guard applies, the field it
// stores, whether the companion is refreshed, the "settings-changed" payload and the result.
struct CommandRow {
  // Also serves as the name of the generated test, so a command can have only one row in the
  // table.
  const char* command;
  json args;
  bool guarded;
  const char* field;
  json stored;
  bool companion;
  json event;  // null: no event
  // Null is the usual answer of a setting command. Only a row whose command answers with a value
  // sets this, such as the dictation mode row, which gets back the normalised "verbatim".
  json result = nullptr;
};

// Joins the fixture with the row parameter, so each row runs against its own freshly stored
// defaults.
class SettingCommandRows : public SettingCommands, public ::testing::WithParamInterface<CommandRow> {};

// Invokes the row's command once if it is unguarded and twice if it is guarded: first during a
// visit, where it must be refused, then after the visit, where it must work. Store, event and
// window checks after the second call therefore see the effects of that call alone.
TEST_P(SettingCommandRows, GuardStoreEventResult) {
  const CommandRow& row = GetParam();
  const json before = stored();

  // During an active visit a guarded command is refused and leaves everything as it was.
  session->operation = true;
  // The visit is ended only inside this branch. For an unguarded row it stays active, so the call
  // further down also proves that such a command works during a visit.
  if (row.guarded) {
    auto refused = page.invoke(row.command, row.args);
    EXPECT_EQ(refused.error(), "Finish the active visit before changing recording settings.");
    EXPECT_EQ(stored(), before);
    EXPECT_TRUE(changes().empty());
    // Besides checking that the refused call reached no window, this leaves the list empty for the
    // companion check below.
    EXPECT_TRUE(windows->taken().empty());
    session->operation = false;
  }

  auto answer = page.invoke(row.command, row.args);
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, row.result);
  EXPECT_EQ(stored()[row.field], row.stored);
  // Only tells whether some window call was made, not which one. The overlay position test checks
  // the names and their order.
  EXPECT_EQ(!windows->taken().empty(), row.companion);
  auto events = changes();
  if (row.event.is_null()) {
    EXPECT_TRUE(events.empty());
  } else {
    // The size is asserted before events[0] is read, since indexing an empty list would be
    // undefined behaviour.
    ASSERT_EQ(events.size(), 1U);
    EXPECT_TRUE(events[0].target.empty());  // to every window
    // Compares text, so key order matters as well as content. "setting" comes before "value" both
    // in the order announce() inserts them and alphabetically, so the row's converted copy prints
    // the same text as an ordered payload.
    EXPECT_EQ(events[0].payload.dump(), row.event.dump());
  }
}

// Builds the expected event payload. For "debug_mode" and true it gives
// {"setting":"debug_mode","value":true}.
ojson announce(const char* setting, const ojson& value) {
  ojson p = ojson::object();
  p["setting"] = setting;
  p["value"] = value;
  return p;
}

// Goes through text to turn the ordered type into the plain one that CommandRow holds.
json as_json(const ojson& o) { return json::parse(o.dump()); }

// Some rows carry an edge case along with the plain path. The dictation mode is sent as " VERBATIM
// " and stored trimmed and in lower case, the paste delay has an extra argument "other" that is
// ignored, and the custom words keep both their order and the repeated "b". The thresholds 0.5 and
// 0.25 are exact in binary, so they read back unchanged even after a 32-bit conversion. The
// command name is used as the test name, which GoogleTest requires to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingCommandRows,
    ::testing::Values(
        CommandRow{"change_ai_scribe_default_template_setting",
                   {{"template", "H&P"}},
                   true,
                   "ai_scribe_default_template",
                   "H&P",
                   true,
                   as_json(announce("ai_scribe_default_template", "H&P"))},
        CommandRow{"change_ai_scribe_enabled_setting",
                   {{"enabled", false}},
                   true,
                   "ai_scribe_enabled",
                   false,
                   true,
                   as_json(announce("ai_scribe_enabled", false))},
        CommandRow{"change_audio_feedback_setting", {{"enabled", true}}, false, "audio_feedback", true, false, nullptr},
        CommandRow{"change_background_processing_enabled_setting",
                   {{"enabled", false}},
                   false,
                   "background_processing_enabled",
                   false,
                   false,
                   as_json(announce("background_processing_enabled", false))},
        CommandRow{"change_compatibility_paste_enabled_setting",
                   {{"enabled", true}},
                   false,
                   "compatibility_paste_enabled",
                   true,
                   false,
                   as_json(announce("compatibility_paste_enabled", true))},
        CommandRow{"change_debug_mode_setting",
                   {{"enabled", true}},
                   false,
                   "debug_mode",
                   true,
                   false,
                   as_json(announce("debug_mode", true))},
        CommandRow{"change_dictation_mode_setting",
                   {{"mode", " VERBATIM "}},
                   false,
                   "dictation_mode",
                   "verbatim",
                   true,
                   nullptr,
                   "verbatim"},
        CommandRow{"change_medical_specialty_setting",
                   {{"specialty", "cardiology"}},
                   false,
                   "medical_specialty",
                   "cardiology",
                   false,
                   nullptr},
        CommandRow{
            "change_overlay_position_setting", {{"position", "top"}}, false, "overlay_position", "top", true, nullptr},
        CommandRow{"change_privacy_mode_enabled_setting",
                   {{"enabled", true}},
                   true,
                   "privacy_mode_enabled",
                   true,
                   false,
                   as_json(announce("privacy_mode_enabled", true))},
        CommandRow{"change_ptt_setting", {{"enabled", true}}, true, "push_to_talk", true, false, nullptr},
        CommandRow{"change_rich_text_enabled_setting",
                   {{"enabled", false}},
                   false,
                   "rich_text_enabled",
                   false,
                   false,
                   as_json(announce("rich_text_enabled", false))},
        CommandRow{
            "change_selected_language_setting", {{"language", "de"}}, true, "selected_language", "de", false, nullptr},
        CommandRow{"change_start_hidden_setting",
                   {{"enabled", true}},
                   false,
                   "start_hidden",
                   true,
                   false,
                   as_json(announce("start_hidden", true))},
        CommandRow{"change_streaming_chunk_size_setting",
                   {{"sizeMs", 1500}},
                   false,
                   "streaming_chunk_size_ms",
                   1500,
                   false,
                   as_json(announce("streaming_chunk_size_ms", 1500))},
        CommandRow{"change_streaming_confidence_threshold_setting",
                   {{"threshold", 0.5}},
                   false,
                   "streaming_confidence_threshold",
                   0.5,
                   false,
                   as_json(announce("streaming_confidence_threshold", 0.5))},
        CommandRow{"change_streaming_mode_enabled_setting",
                   {{"enabled", true}},
                   true,
                   "streaming_mode_enabled",
                   true,
                   false,
                   as_json(announce("streaming_mode_enabled", true))},
        CommandRow{"change_streaming_paste_delay_setting",
                   {{"delayMs", 150}, {"other", 1}},
                   false,
                   "streaming_paste_delay_ms",
                   150,
                   false,
                   as_json(announce("streaming_paste_delay_ms", 150))},
        CommandRow{"change_streaming_quality_preset_setting",
                   {{"preset", "fast"}},
                   false,
                   "streaming_quality_preset",
                   "fast",
                   false,
                   as_json(announce("streaming_quality_preset", "fast"))},
        CommandRow{"change_translate_to_english_setting",
                   {{"enabled", true}},
                   true,
                   "translate_to_english",
                   true,
                   false,
                   nullptr},
        CommandRow{"change_word_correction_threshold_setting",
                   {{"threshold", 0.25}},
                   false,
                   "word_correction_threshold",
                   0.25,
                   false,
                   nullptr},
        CommandRow{
            "set_model_unload_timeout", {{"timeout", "sec5"}}, false, "model_unload_timeout", "sec5", false, nullptr},
        CommandRow{"set_overlay_visibility",
                   {{"visibility", "recording_only"}},
                   false,
                   "overlay_visibility",
                   "recording_only",
                   true,
                   nullptr},
        CommandRow{"update_custom_words",
                   {{"words", {"b", "a", "b"}}},
                   false,
                   "custom_words",
                   {"b", "a", "b"},
                   false,
                   nullptr},
        CommandRow{
            "update_dictation_macros",
            {{"macros", json::array({{{"id", "m"}, {"trigger", "sig"}, {"replacement", "Dr. Q"}, {"enabled", true}}})}},
            false,
            "dictation_macros",
            json::array({{{"id", "m"}, {"trigger", "sig"}, {"replacement", "Dr. Q"}, {"enabled", true}}}),
            false,
            nullptr}),
    [](const auto& info) { return std::string(info.param.command); });

TEST_F(SettingCommands, ThresholdIsAnnouncedAsTheStoredThirtyTwoBitValue) {
  ASSERT_TRUE(page.invoke("change_streaming_confidence_threshold_setting", {{"threshold", 0.7}}).ok);
  ASSERT_EQ(changes().size(), 1U);
  EXPECT_EQ(changes()[0].payload.dump(), R"({"setting":"streaming_confidence_threshold","value":0.699999988079071})");
  EXPECT_EQ(stored()["streaming_confidence_threshold"].dump(), "0.699999988079071");
}

// 1e39 is a valid double but lies above the largest 32-bit float, about 3.4e38, so it becomes
// infinite when narrowed. The command has to notice this before it stores or announces anything.
TEST_F(SettingCommands, NonFiniteThresholdIsRefusedAndNothingStored) {
  const json before = stored();
  auto answer = page.invoke("change_streaming_confidence_threshold_setting", {{"threshold", 1e39}});
  EXPECT_EQ(answer.error(), "The confidence threshold must be a finite number.");
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(changes().empty());
}

// Surrounding spaces and capitals are removed before the mode is matched. Text that matches no
// mode, here "" and "verbose", becomes "smart" instead of an error, and the answer tells the page
// which mode was really stored.
TEST_F(SettingCommands, DictationModeIsNormalised) {
  for (const auto& [input, expected] : std::vector<std::pair<std::string, std::string>>{
           {" VERBATIM ", "verbatim"}, {"Raw", "raw"}, {"", "smart"}, {"verbose", "smart"}}) {
    auto answer = page.invoke("change_dictation_mode_setting", {{"mode", input}});
    EXPECT_EQ(answer.value, expected) << input;
    EXPECT_EQ(stored()["dictation_mode"], expected);
  }
}

// Unlike the dictation mode, a position is neither trimmed nor lowered: "Top" and " top" do not
// match, fall back to "bottom" and are logged, yet the command still succeeds. "none" and "top"
// match and log nothing.
TEST_F(SettingCommands, OverlayPositionParsesExactlyAndClearsTheLocation) {
  struct Case {
    const char* text;
    const char* stored;
    bool logged;
  };
  for (const Case& c : {Case{"Top", "bottom", true}, Case{" top", "bottom", true}, Case{"none", "none", false},
                        Case{"top", "top", false}}) {
    // Puts a location back before each case. The command clears it, so without this the null check
    // would prove nothing from the second case on.
    ASSERT_TRUE(settings::update_settings(sim.app(), [](AppSettings& s) -> Result<void> {
      s.overlay_location = settings::OverlayLocation{5, 6};
      return {};
    }));
    // A new capture for each case keeps a message logged by an earlier one from being counted
    // here.
    qh::log::ScopedCapture capture;
    auto answer = page.invoke("change_overlay_position_setting", {{"position", c.text}});
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(stored()["overlay_position"], c.stored) << c.text;
    EXPECT_TRUE(stored()["overlay_location"].is_null());
    EXPECT_EQ(capture.sink().contains(fmt::format("Invalid overlay position '{}', defaulting to bottom", c.text)),
              c.logged);
    // The overlay is moved before the companion is refreshed, and this holds for the fallback
    // cases too.
    EXPECT_EQ(windows->taken(), (std::vector<std::string>{"update_overlay_position", "refresh_companion"}));
  }
}

// With the position at "none", choosing a visibility that shows the overlay has to move it to
// "bottom", or it would stay unseen. "hidden" leaves "none" alone.
TEST_F(SettingCommands, OverlayVisibilityBringsBackAHiddenPosition) {
  for (const auto& [visibility, position] : std::vector<std::pair<std::string, std::string>>{
           {"recording_only", "bottom"}, {"always", "bottom"}, {"hidden", "none"}}) {
    // Starts each case from "none" again, since the case before may have moved the position to
    // "bottom".
    ASSERT_TRUE(page.invoke("change_overlay_position_setting", {{"position", "none"}}).ok);
    ASSERT_TRUE(page.invoke("set_overlay_visibility", {{"visibility", visibility}}).ok);
    EXPECT_EQ(stored()["overlay_position"], position) << visibility;
  }
}

// Switching the mode resets the streaming values even when it is switched off: the 1500, "fast"
// and 0.2 set first go back to 2000, "balanced" and 0.7.
TEST_F(SettingCommands, StreamingSwitchResetsTheStreamingValues) {
  ASSERT_TRUE(page.invoke("change_streaming_chunk_size_setting", {{"sizeMs", 1500}}).ok);
  ASSERT_TRUE(page.invoke("change_streaming_quality_preset_setting", {{"preset", "fast"}}).ok);
  ASSERT_TRUE(page.invoke("change_streaming_confidence_threshold_setting", {{"threshold", 0.2}}).ok);
  // The three commands above each announced their own change. They are dropped so that the count
  // below covers the switch alone.
  sim.shell().clear_events();
  ASSERT_TRUE(page.invoke("change_streaming_mode_enabled_setting", {{"enabled", false}}).ok);
  auto s = settings::read_settings(sim.app());
  EXPECT_EQ(s.streaming_chunk_size_ms, 2000U);
  EXPECT_EQ(s.streaming_overlap_ms, 200U);
  EXPECT_EQ(s.streaming_confidence_threshold, 0.7F);
  EXPECT_EQ(s.streaming_paste_delay_ms, 100U);
  EXPECT_EQ(s.streaming_quality_preset, "balanced");
  // One event only: the values that were reset along with the switch are not announced one by one,
  // so a page has to read the settings again to see them.
  ASSERT_EQ(changes().size(), 1U);
  EXPECT_EQ(changes()[0].payload.dump(), R"({"setting":"streaming_mode_enabled","value":false})");
}

// Both conditions fail at first, so the error received shows which is checked first. Once the
// visit ends, the missing user is reported instead, and neither refusal changes the record.
TEST_F(SettingCommands, PrivacyModeChecksVisitThenUser) {
  session->user.reset();
  session->operation = true;
  EXPECT_EQ(page.invoke("change_privacy_mode_enabled_setting", {{"enabled", true}}).error(),
            "Finish the active visit before changing recording settings.");
  session->operation = false;
  EXPECT_EQ(page.invoke("change_privacy_mode_enabled_setting", {{"enabled", true}}).error(),
            "Authentication required: No user logged in");
  EXPECT_EQ(stored()["privacy_mode_enabled"], false);
  EXPECT_TRUE(changes().empty());
}

// With a visit active and the argument missing, the answer is about the argument, so the arguments
// are decoded before the guard runs. Only the start of the text is compared; the reason after the
// colon is left open.
TEST_F(SettingCommands, ArgumentsAreReadBeforeTheGuard) {
  session->operation = true;
  auto answer = page.invoke("change_ptt_setting", json::object());
  EXPECT_TRUE(answer.error().starts_with("invalid args `enabled` for command `change_ptt_setting`: ")) << answer.value;
}

// Bad input gets its exact text and leaves the stored record unchanged.
TEST_F(SettingCommands, BadInputLeavesTheRecord) {
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  // Most rows fail while the arguments are decoded and carry the "invalid args" prefix with
  // argument and command. The last two decode as strings and are refused by the command's own
  // rules, so their text has no prefix. For a u64, -5 is an invalid value while 2.5 is an invalid
  // type.
  const Case cases[] = {
      {"set_overlay_visibility",
       {{"visibility", "Hidden"}},
       "invalid args `visibility` for command `set_overlay_visibility`: unknown variant `Hidden`, expected one of "
       "`always`, `recording_only`, `hidden`"},
      {"set_model_unload_timeout",
       {{"timeout", 5}},
       "invalid args `timeout` for command `set_model_unload_timeout`: invalid type: integer `5`, expected string "
       "or map"},
      {"change_streaming_paste_delay_setting",
       {{"delayMs", -5}},
       "invalid args `delayMs` for command `change_streaming_paste_delay_setting`: invalid value: integer `-5`, "
       "expected u64"},
      {"change_streaming_paste_delay_setting",
       {{"delayMs", 2.5}},
       "invalid args `delayMs` for command `change_streaming_paste_delay_setting`: invalid type: floating point "
       "`2.5`, expected u64"},
      {"change_debug_mode_setting",
       {{"enabled", "yes"}},
       "invalid args `enabled` for command `change_debug_mode_setting`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"update_custom_words",
       {{"words", {"a", 1}}},
       "invalid args `words` for command `update_custom_words`: invalid type: integer `1`, expected a string"},
      {"update_dictation_macros",
       {{"macros", json::array({{{"id", "m"}, {"trigger", "t"}, {"replacement", "r"}}})}},
       "invalid args `macros` for command `update_dictation_macros`: missing field `enabled`"},
      {"update_dictation_macros",
       {{"macros", "x"}},
       "invalid args `macros` for command `update_dictation_macros`: invalid type: string \"x\", expected a "
       "sequence"},
      {"change_medical_specialty_setting", {{"specialty", "Cardiology"}}, "Unknown medical specialty"},
      {"change_binding",
       {{"id", "transcribe"}, {"binding", "ctrl+alt"}},
       "Shortcut must contain at least one non-modifier key"},
  };
  // One snapshot serves all cases, because none of them may change the record.
  const json before = stored();
  for (const auto& c : cases) {
    auto answer = page.invoke(c.command, c.args);
    EXPECT_EQ(answer.error(), c.error) << c.command;
    EXPECT_EQ(stored(), before) << c.command;
  }
  EXPECT_TRUE(changes().empty());
}

// Needs its own app, since SetUp has already stored a record in the shared one. The unknown
// argument in the call is ignored.
TEST_F(SettingCommands, GetSettingsWithoutRecordAnswersDefaultsAndStoresNothing) {
  SimApp fresh;  // nothing stored yet
  // The command finds its store through the app's managed state, so the new app gets stores over
  // its own data directory.
  fresh.app().manage<platform::KeyValueStores>(
      std::make_shared<platform::FileKeyValueStores>(fresh.app().app_data_dir()));
  FakePage fresh_page(fresh);
  auto answer = fresh_page.invoke("get_settings", {{"ignored", 1}});
  ASSERT_TRUE(answer.ok);
  // The record, and after it the notes key file choice kept beside the record.
  json expected = json::parse(settings::to_page_text(AppSettings::defaults()));
  expected["notes_key_file_enabled"] = false;
  EXPECT_EQ(answer.value, expected);
  auto fresh_store = *fresh.app().state<platform::KeyValueStores>()->open(settings::kStoreFile);
  // Reading must not create the record: the key is still absent after the defaults were answered.
  EXPECT_EQ(fresh_store->get(settings::kSettingsKey), std::nullopt);
}

TEST_F(SettingCommands, GetSettingsAnswersTheStoredRecordAsCompactTextInFieldOrder) {
  ASSERT_TRUE(page.invoke("change_debug_mode_setting", {{"enabled", true}}).ok);
  // The answer's text exactly as the page receives it.
  auto [tx, rx] = oneshot<std::string>();
  // The sender is moved into a shared pointer so that the callback below can be copied and still
  // own it.
  auto sender = std::make_shared<OneShotSender<std::string>>(std::move(tx));
  // Bypasses FakePage to compare the raw text, because key order and number format are lost once
  // the answer is parsed.
  sim.shell().invoke_from_page("main", "get_settings", json::object(),
                               [sender](bool ok, std::string text) { sender->send(ok ? text : "rejected"); });
  auto text = rx.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(text);
  AppSettings expected = AppSettings::defaults();
  expected.debug_mode = true;
  std::string record = settings::to_page_text(expected);
  // Removes the closing brace so that the extra field can be joined on: {...} becomes
  // {...,"notes_key_file_enabled":false}.
  record.pop_back();
  EXPECT_EQ(*text, record + R"(,"notes_key_file_enabled":false})");
  // The page text shows the threshold in its short form 0.7, while the stored record prints
  // 0.699999988079071.
  EXPECT_NE(text->find(R"("streaming_confidence_threshold":0.7,)"), std::string::npos);
}

// Walks through the refusals in order, first no user, then no dictation, and then the successful
// copy.
TEST_F(SettingCommands, UseRawLastDictation) {
  session->user.reset();
  EXPECT_EQ(page.invoke("use_raw_last_dictation").error(), "Not signed in.");
  session->user = "user-1";
  EXPECT_EQ(page.invoke("use_raw_last_dictation").error(), "No recent cleaned dictation available.");
  // The second text is the raw one. It is what goes to the cache under the user's name and to the
  // clipboard, not "Cleaned.".
  cloud->last = settings::LastCloudDictation{"Cleaned.", "um cleaned", "user-1"};
  auto answer = page.invoke("use_raw_last_dictation");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, "copied");
  EXPECT_EQ(cache->contents, std::vector<std::string>{"user-1:um cleaned"});
  EXPECT_EQ(clipboard->texts, std::vector<std::string>{"um cleaned"});
  EXPECT_EQ(windows->taken(), std::vector<std::string>{"refresh_companion"});
  // The successful call uses up the kept dictation, so a repeat finds nothing.
  EXPECT_EQ(page.invoke("use_raw_last_dictation").error(), "No recent cleaned dictation available.");
}

// The notes key file choice lives beside the record of 34 fields, under its own key; the pages
// still read it with the settings.
TEST_F(SettingCommands, TheNotesKeyFileChoiceIsKeptBesideTheRecord) {
  auto answer = page.invoke("change_notes_key_file_enabled_setting", {{"enabled", true}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, nullptr);
  // Neither the count nor the keys of the record may change, since the choice is written to a
  // separate key of the same store file.
  EXPECT_EQ(stored().size(), 34U);
  EXPECT_FALSE(stored().contains("notes_key_file_enabled"));
  auto store = stores->open(settings::kStoreFile);
  EXPECT_EQ((*store)->get(settings::kNotesKeyFileKey), json(true));
  EXPECT_TRUE(settings::notes_key_file_enabled(sim.app()));
  EXPECT_EQ(page.invoke("get_settings").value["notes_key_file_enabled"], true);
  auto events = changes();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].payload.dump(), announce("notes_key_file_enabled", true).dump());

  // Other settings leave it alone.
  ASSERT_TRUE(page.invoke("change_debug_mode_setting", {{"enabled", true}}).ok);
  EXPECT_TRUE(settings::notes_key_file_enabled(sim.app()));
  // Switching off again shows that the command writes the value it is given and does not merely
  // set a mark.
  ASSERT_TRUE(page.invoke("change_notes_key_file_enabled_setting", {{"enabled", false}}).ok);
  EXPECT_FALSE(settings::notes_key_file_enabled(sim.app()));
  EXPECT_EQ(page.invoke("get_settings").value["notes_key_file_enabled"], false);
}

// A record written by the previous version held the choice as a 35th field: it is read until
// start-up moves it to its own key and stores the record of 34.
TEST_F(SettingCommands, AStoredRecordOfThirtyFiveFieldsIsMigratedKeepingTheChoice) {
  // Both values are tried because a stored false must stay apart from a choice that was never
  // made.
  for (const bool choice : {true, false}) {
    auto store = stores->open(settings::kStoreFile);
    json legacy = settings::to_store_json(AppSettings::defaults());
    legacy["notes_key_file_enabled"] = choice;
    // Differs from the default, so the check after the migration can tell a kept record from one
    // replaced by defaults.
    legacy["debug_mode"] = true;
    ASSERT_EQ(legacy.size(), 35U);
    // Brings back the old form for each pass. The own key is then set to null, since the first
    // pass leaves true there and that would hide the false of the second.
    store_value(legacy);
    (*store)->set(settings::kNotesKeyFileKey, json(nullptr));  // as if never chosen
    // With null under the own key, the choice is taken from the old field of the record, even
    // before any migration.
    EXPECT_EQ(settings::notes_key_file_enabled(sim.app()), choice);

    // Does the move: the record is stored again without the old field and the choice is written to
    // its own key.
    const auto s = settings::ensure_stored_settings(sim.app());
    EXPECT_TRUE(s.debug_mode);
    EXPECT_EQ(stored().size(), 34U);
    EXPECT_FALSE(stored().contains("notes_key_file_enabled"));
    EXPECT_EQ((*store)->get(settings::kNotesKeyFileKey), json(choice));
    EXPECT_EQ(settings::notes_key_file_enabled(sim.app()), choice);
    EXPECT_EQ(page.invoke("get_settings").value["notes_key_file_enabled"], choice);
  }
}

}  // namespace
}  // namespace qh::test
