/*
 * Registers the commands through which the pages read and change the stored settings, the shortcut
 * bindings and the raw text of the last dictation. Most handlers take the same path: decode the
 * arguments, run the checks, then pass a small change function to apply, which updates the stored
 * record and, where asked, refreshes the companion and emits "settings-changed". The checks come
 * before the write, so a refused command leaves the record as it was. The binding commands bypass
 * that path and hand their work to the shortcut module. No state is kept here between calls; it
 * lives in the settings store and the services reached through the app handle.
 */
#include "commands/settings.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include "core/log.hpp"
#include "ports/companion_windows.hpp"
#include "ports/settings_services.hpp"
#include "settings.hpp"
#include "settings_decode.hpp"
#include "shortcut.hpp"

namespace qh::commands {

namespace {

using settings::AppSettings;

constexpr std::string_view kLogTarget = "commands::settings";

// What announce_change sends to the pages. The setting name is only a view, so its text must
// outlive the command table; the callers pass string literals or a settings constant, never a
// temporary string.
struct Announce {
  std::string_view setting;
  ojson value;
};

// Tells apply whether the companion must be refreshed once the record is written. A failed write
// skips the refresh.
enum class After { Nothing, RefreshCompanion };

void refresh_companion(const AppHandle& app) { companion_windows(app)->refresh_companion(app); }

// Takes the announcement by value so that its JSON value can be moved into the payload. Switching
// debug mode on, for example, emits {"setting": "debug_mode", "value": true}. Call it only after
// the change was stored, because listeners take the event as a fact.
void announce_change(const AppHandle& app, Announce announce) {
  ojson payload = ojson::object();
  payload["setting"] = announce.setting;
  payload["value"] = std::move(announce.value);
  app.emit("settings-changed", payload);
}

// The common steps of a change command after its arguments were read and its checks passed:
// read-change-write of the whole record, the companion refresh, then the announcement.
CommandResult apply(const AppHandle& app, const std::function<void(AppSettings&)>& change, After after,
                    std::optional<Announce> announce = std::nullopt) {
  // The wrapped change always reports success, so an error here comes from update_settings itself.
  // It ends the command at once: no companion refresh and no event follow a write that failed.
  QH_TRY(settings::update_settings(app, [&](AppSettings& s) -> Result<void> {
    change(s);
    return {};
  }));
  // Refreshing comes after the write, so a companion that reads the settings again finds the new
  // values. The event goes last for the same reason.
  if (after == After::RefreshCompanion) refresh_companion(app);
  if (announce) announce_change(app, std::move(*announce));
  return nullptr;
}

// A command storing one bool field, with or without the visit guard and the announcement.
void add_bool_setting(CommandTable& table, std::string name, Kind kind, bool AppSettings::*field, std::string_view key,
                      bool guarded, bool announced, After after = After::Nothing) {
  // The handler outlives this call, so it captures the field pointer, the key and the flags by
  // copy; capturing by reference would leave it with dead parameters. The key is copied as a view
  // only, which is why it has to be a literal. The member pointer lets one handler body serve all
  // these bool fields.
  table.add({std::move(name),
             kind,
             {app_arg(), json_arg("enabled", "bool")},
             guarded ? "null, or error text" : "null",
             [=](Call& c) -> CommandResult {
               const auto& app = c.app();
               const bool enabled = QH_TRY(c.arg<bool>("enabled"));
               // The guard runs after the argument is decoded and before anything is written. A
               // malformed call therefore gets its decoding error first, and a call made during an
               // active visit changes nothing.
               if (guarded) QH_TRY_STATUS(settings::ensure_no_active_visit(app));
               std::optional<Announce> announce;
               // When this stays empty, apply stores the value without emitting an event.
               if (announced) announce = Announce{key, enabled};
               return apply(
                   app, [&](AppSettings& s) { s.*field = enabled; }, after, std::move(announce));
             }});
}

// Compares the whole key exactly, so a difference in case or an extra space makes a specialty
// unknown.
bool known_specialty(std::string_view key) {
  return std::ranges::find(settings::kMedicalSpecialties, key) != settings::kMedicalSpecialties.end();
}

// Falls back instead of failing: the match is case-sensitive, so "top" gives Top, while "Top" or
// an empty text gives Bottom with a debug line. The caller therefore never has to handle an
// invalid position.
settings::OverlayPosition parse_overlay_position(std::string_view text) {
  if (text == "none") return settings::OverlayPosition::None;
  if (text == "top") return settings::OverlayPosition::Top;
  if (text == "bottom") return settings::OverlayPosition::Bottom;
  QH_DEBUG(kLogTarget, "Invalid overlay position '{}', defaulting to bottom", text);
  return settings::OverlayPosition::Bottom;
}

// Puts the five streaming tuning values back to their defaults. It leaves streaming_mode_enabled
// alone, so the caller can set that flag before or after this call.
void reset_streaming_values(AppSettings& s) {
  s.streaming_chunk_size_ms = settings::kDefaultStreamingChunkSizeMs;
  s.streaming_overlap_ms = settings::kDefaultStreamingOverlapMs;
  s.streaming_confidence_threshold = settings::kDefaultStreamingConfidenceThreshold;
  s.streaming_paste_delay_ms = settings::kDefaultStreamingPasteDelayMs;
  s.streaming_quality_preset = std::string(settings::kDefaultStreamingQualityPreset);
}

// Gives change_binding and reset_binding one way to answer: a failed Result becomes the command's
// error text, and a BindingResponse becomes JSON for the page.
CommandResult binding_answer(Result<shortcut::BindingResponse> r) {
  if (!r) return Err(std::move(r).error());
  return shortcut::to_json(*r);
}

}  // namespace

// In each entry the name given to json_arg or state_arg has to match the one the handler passes to
// c.arg or c.state, because both sides refer to the argument by that text. The command and
// argument names are also what the pages call with, so renaming one means changing the pages too.
void register_settings_commands(CommandTable& table) {
  // ---- Reading ----
  // The record, and beside it the notes key file choice that the pages show with the settings.
  table.add({"get_settings", Kind::Sync, {app_arg()}, "AppSettings", [](Call& c) -> CommandResult {
               auto page = settings::to_page_json(settings::read_settings(c.app()));
               // Uses the same key that change_notes_key_file_enabled_setting announces, so a page
               // can apply that event directly to the object it got from here.
               page[std::string(settings::kNotesKeyFileKey)] = settings::notes_key_file_enabled(c.app());
               return page;
             }});

  // ---- Switches ----
  add_bool_setting(table, "change_ai_scribe_enabled_setting", Kind::Sync, &AppSettings::ai_scribe_enabled,
                   "ai_scribe_enabled", true, true, After::RefreshCompanion);
  // The two flags at the end mean guarded, then announced. Both are false here, so the switch also
  // works during a visit and emits no event.
  add_bool_setting(table, "change_audio_feedback_setting", Kind::Sync, &AppSettings::audio_feedback, "audio_feedback",
                   false, false);
  add_bool_setting(table, "change_background_processing_enabled_setting", Kind::Inline,
                   &AppSettings::background_processing_enabled, "background_processing_enabled", false, true);
  add_bool_setting(table, "change_compatibility_paste_enabled_setting", Kind::Sync,
                   &AppSettings::compatibility_paste_enabled, "compatibility_paste_enabled", false, true);
  add_bool_setting(table, "change_debug_mode_setting", Kind::Sync, &AppSettings::debug_mode, "debug_mode", false, true);
  // Guarded but not announced: push-to-talk cannot change while a visit is active, and a page that
  // shows it learns of a change only by reading the settings again.
  add_bool_setting(table, "change_ptt_setting", Kind::Sync, &AppSettings::push_to_talk, "push_to_talk", true, false);
  add_bool_setting(table, "change_rich_text_enabled_setting", Kind::Sync, &AppSettings::rich_text_enabled,
                   "rich_text_enabled", false, true);
  table.add({"change_notes_key_file_enabled_setting",
             Kind::Sync,
             {app_arg(), json_arg("enabled", "bool")},
             "null",
             [](Call& c) -> CommandResult {
               const bool enabled = QH_TRY(c.arg<bool>("enabled"));
               // This choice has its own setter instead of a field of AppSettings, so apply cannot
               // store it. The order is still the same: a failure returns here, before the
               // announcement.
               QH_TRY(settings::set_notes_key_file_enabled(c.app(), enabled));
               announce_change(c.app(), Announce{settings::kNotesKeyFileKey, enabled});
               return nullptr;
             }});
  add_bool_setting(table, "change_start_hidden_setting", Kind::Sync, &AppSettings::start_hidden, "start_hidden", false,
                   true);
  add_bool_setting(table, "change_translate_to_english_setting", Kind::Sync, &AppSettings::translate_to_english,
                   "translate_to_english", true, false);

  table.add({"change_privacy_mode_enabled_setting",
             Kind::Sync,
             {app_arg(), state_arg<settings::SessionService>("session", "UserSession"), json_arg("enabled", "bool")},
             "null, or error text",
             [](Call& c) -> CommandResult {
               const auto& app = c.app();
               auto session = QH_TRY(c.state<settings::SessionService>("session"));
               const bool enabled = QH_TRY(c.arg<bool>("enabled"));
               QH_TRY_STATUS(settings::ensure_no_active_visit(app));
               // Only the presence of a user matters; the id is not used. Because the visit check
               // comes first, a call made during a visit gets that error even when nobody is
               // signed in.
               if (!session->get_current_user()) return Err("Authentication required: No user logged in");
               return apply(
                   app, [&](AppSettings& s) { s.privacy_mode_enabled = enabled; }, After::Nothing,
                   Announce{"privacy_mode_enabled", enabled});
             }});

  table.add({"change_streaming_mode_enabled_setting",
             Kind::Inline,
             {app_arg(), json_arg("enabled", "bool")},
             "null, or error text",
             [](Call& c) -> CommandResult {
               const auto& app = c.app();
               const bool enabled = QH_TRY(c.arg<bool>("enabled"));
               QH_TRY_STATUS(settings::ensure_no_active_visit(app));
               return apply(
                   app,
                   [&](AppSettings& s) {
                     // Switching the mode in either direction also resets the tuning, inside the
                     // same update, so the flag and the defaults are stored together. A paste
                     // delay chosen earlier is thus replaced by the default even when streaming is
                     // switched off. The event names only the mode, so a page showing the other
                     // values has to read them again.
                     s.streaming_mode_enabled = enabled;
                     reset_streaming_values(s);
                   },
                   After::Nothing, Announce{"streaming_mode_enabled", enabled});
             }});

  // ---- Texts ----
  table.add({"change_ai_scribe_default_template_setting",
             Kind::Inline,
             {app_arg(), json_arg("template", "string")},
             "null, or error text",
             [](Call& c) -> CommandResult {
               const auto& app = c.app();
               auto name = QH_TRY(c.arg<std::string>("template"));
               QH_TRY_STATUS(settings::ensure_no_active_visit(app));
               // The name is copied into both the change and the announcement. Do not move it into
               // the announcement: that argument is built before apply runs the change, which
               // would then store a moved-from string.
               return apply(
                   app, [&](AppSettings& s) { s.ai_scribe_default_template = name; }, After::RefreshCompanion,
                   Announce{"ai_scribe_default_template", name});
             }});

  table.add({"change_selected_language_setting",
             Kind::Sync,
             {app_arg(), json_arg("language", "string")},
             "null, or error text",
             [](Call& c) -> CommandResult {
               const auto& app = c.app();
               auto language = QH_TRY(c.arg<std::string>("language"));
               QH_TRY_STATUS(settings::ensure_no_active_visit(app));
               return apply(
                   app, [&](AppSettings& s) { s.selected_language = language; }, After::Nothing);
             }});

  table.add({"change_streaming_quality_preset_setting",
             Kind::Inline,
             {app_arg(), json_arg("preset", "string")},
             "null",
             [](Call& c) -> CommandResult {
               const auto& app = c.app();
               auto preset = QH_TRY(c.arg<std::string>("preset"));
               // Stores the preset name alone. The chunk size, overlap, threshold and delay keep
               // their values, so a page that wants them to follow the preset has to send those
               // commands as well.
               return apply(
                   app, [&](AppSettings& s) { s.streaming_quality_preset = preset; }, After::Nothing,
                   Announce{"streaming_quality_preset", preset});
             }});

  table.add({"change_dictation_mode_setting",
             Kind::Sync,
             {app_arg(), json_arg("mode", "string")},
             "string",
             [](Call& c) -> CommandResult {
               const auto& app = c.app();
               auto mode = QH_TRY(c.arg<std::string>("mode"));
               // The normalized mode, not the text the page sent, is both stored and returned, so
               // the page can show what was really kept. That is also why the result of apply is
               // used only for its error.
               const std::string normalized(settings::normalize_dictation_mode(mode));
               QH_TRY(apply(
                   app, [&](AppSettings& s) { s.dictation_mode = normalized; }, After::RefreshCompanion));
               return normalized;
             }});

  table.add({"change_medical_specialty_setting",
             Kind::Sync,
             {app_arg(), json_arg("specialty", "string")},
             "null, or error text",
             [](Call& c) -> CommandResult {
               const auto& app = c.app();
               auto specialty = QH_TRY(c.arg<std::string>("specialty"));
               // Unlike the overlay position, an unknown specialty is refused instead of replaced
               // by a default, and the stored one stays.
               if (!known_specialty(specialty)) return Err("Unknown medical specialty");
               return apply(
                   app, [&](AppSettings& s) { s.medical_specialty = specialty; }, After::Nothing);
             }});

  table.add({"change_overlay_position_setting",
             Kind::Sync,
             {app_arg(), json_arg("position", "string")},
             "null",
             [](Call& c) -> CommandResult {
               const auto& app = c.app();
               auto text = QH_TRY(c.arg<std::string>("position"));
               const auto position = parse_overlay_position(text);
               // Runs the steps itself because apply has no place for another step between the
               // write and the companion refresh. Position and dragged location change in one
               // update, so no reader finds the new position beside the old location.
               QH_TRY(settings::update_settings(app, [&](AppSettings& s) -> Result<void> {
                 s.overlay_position = position;
                 s.overlay_location.reset();  // a dragged overlay goes back to its computed place
                 return {};
               }));
               // Has to follow the write: it is given only the app handle, so the new position
               // reaches it through the stored settings.
               companion_windows(app)->update_overlay_position(app);
               refresh_companion(app);
               return nullptr;
             }});

  // ---- Numbers ----
  table.add({"change_streaming_chunk_size_setting",
             Kind::Sync,
             {app_arg(), json_arg("sizeMs", "u64")},
             "null",
             [](Call& c) -> CommandResult {
               const auto& app = c.app();
               const auto size = QH_TRY(c.arg<std::uint64_t>("sizeMs"));
               return apply(
                   app, [&](AppSettings& s) { s.streaming_chunk_size_ms = size; }, After::Nothing,
                   Announce{"streaming_chunk_size_ms", size});
             }});

  table.add({"change_streaming_paste_delay_setting",
             Kind::Inline,
             {app_arg(), json_arg("delayMs", "u64")},
             "null",
             [](Call& c) -> CommandResult {
               const auto& app = c.app();
               const auto delay = QH_TRY(c.arg<std::uint64_t>("delayMs"));
               return apply(
                   app, [&](AppSettings& s) { s.streaming_paste_delay_ms = delay; }, After::Nothing,
                   Announce{"streaming_paste_delay_ms", delay});
             }});

  table.add({"change_streaming_confidence_threshold_setting",
             Kind::Inline,
             {app_arg(), json_arg("threshold", "f32")},
             "null",
             [](Call& c) -> CommandResult {
               const auto& app = c.app();
               // The largest finite float is about 3.4e38, so a threshold of 1e39 arrives here as
               // infinity and is refused below, whereas 0.5 passes unchanged.
               const float threshold = QH_TRY(c.arg<float>("threshold"));
               // A number beyond the 32-bit range becomes infinite; it could only be stored as null, which
               // would make the whole stored record unreadable.
               if (!std::isfinite(threshold)) return Err("The confidence threshold must be a finite number.");
               return apply(
                   app, [&](AppSettings& s) { s.streaming_confidence_threshold = threshold; }, After::Nothing,
                   Announce{"streaming_confidence_threshold", widen_f32(threshold)});
             }});

  table.add({"change_word_correction_threshold_setting",
             Kind::Sync,
             {app_arg(), json_arg("threshold", "f64")},
             "null",
             [](Call& c) -> CommandResult {
               const auto& app = c.app();
               const double threshold = QH_TRY(c.arg<double>("threshold"));
               // The same rule for a 64-bit value, where 1e39 is still finite and accepted; only
               // numbers beyond about 1.8e308 become infinite.
               if (!std::isfinite(threshold)) return Err("The word correction threshold must be a finite number.");
               return apply(
                   app, [&](AppSettings& s) { s.word_correction_threshold = threshold; }, After::Nothing);
             }});

  // ---- Enumerations ----
  table.add({"set_model_unload_timeout",
             Kind::Sync,
             {app_arg(), json_arg("timeout", "ModelUnloadTimeout")},
             "null",
             [](Call& c) -> CommandResult {
               const auto& app = c.app();
               const auto timeout = QH_TRY(c.arg<settings::ModelUnloadTimeout>("timeout"));
               return apply(
                   app, [&](AppSettings& s) { s.model_unload_timeout = timeout; }, After::Nothing);
             }});

  table.add({"set_overlay_visibility",
             Kind::Sync,
             {app_arg(), json_arg("visibility", "OverlayVisibility")},
             "null",
             [](Call& c) -> CommandResult {
               const auto& app = c.app();
               const auto visibility = QH_TRY(c.arg<settings::OverlayVisibility>("visibility"));
               return apply(
                   app,
                   [&](AppSettings& s) {
                     s.overlay_visibility = visibility;
                     // A visible overlay needs a position, so None becomes Bottom when the overlay
                     // is to be shown. A stored Top is kept, and Hidden leaves even None
                     // untouched, so hiding never alters the position.
                     if (visibility != settings::OverlayVisibility::Hidden &&
                         s.overlay_position == settings::OverlayPosition::None) {
                       s.overlay_position = settings::OverlayPosition::Bottom;
                     }
                   },
                   After::RefreshCompanion);
             }});

  // ---- Lists ----
  table.add({"update_custom_words",
             Kind::Sync,
             {app_arg(), json_arg("words", "array of string")},
             "null",
             [](Call& c) -> CommandResult {
               const auto& app = c.app();
               auto words = QH_TRY(c.arg<std::vector<std::string>>("words"));
               // The list sent replaces the stored one completely, so an empty array clears it and
               // a page has to send the words it wants to keep. Because the words are moved into
               // the record, the change may run only once per call.
               return apply(
                   app, [&](AppSettings& s) { s.custom_words = std::move(words); }, After::Nothing);
             }});

  table.add({"update_dictation_macros",
             Kind::Sync,
             {app_arg(), json_arg("macros", "array of DictationMacro")},
             "null",
             [](Call& c) -> CommandResult {
               const auto& app = c.app();
               auto macros = QH_TRY(c.arg<std::vector<settings::DictationMacro>>("macros"));
               // Works like the custom words: the whole macro list is replaced, and the move
               // allows a single run of the change.
               return apply(
                   app, [&](AppSettings& s) { s.dictation_macros = std::move(macros); }, After::Nothing);
             }});

  // ---- Bindings ----
  table.add({"change_binding",
             Kind::Sync,
             {app_arg(), json_arg("id", "string"), json_arg("binding", "string")},
             "BindingResponse, or error text",
             [](Call& c) -> CommandResult {
               const auto& app = c.app();
               auto id = QH_TRY(c.arg<std::string>("id"));
               auto binding = QH_TRY(c.arg<std::string>("binding"));
               // Does not pass through apply, so this handler itself neither refreshes the
               // companion nor emits "settings-changed".
               return binding_answer(shortcut::change_binding(app, id, binding));
             }});
  table.add({"reset_binding",
             Kind::Sync,
             {app_arg(), json_arg("id", "string")},
             "BindingResponse, or error text",
             [](Call& c) -> CommandResult {
               const auto& app = c.app();
               auto id = QH_TRY(c.arg<std::string>("id"));
               return binding_answer(shortcut::reset_binding(app, id));
             }});
  table.add({"suspend_binding",
             Kind::Sync,
             {app_arg(), json_arg("id", "string")},
             "null, or error text",
             [](Call& c) -> CommandResult {
               const auto& app = c.app();
               auto id = QH_TRY(c.arg<std::string>("id"));
               // Nothing in this handler brings the binding back; the page has to call
               // resume_binding with the same id when it is done.
               QH_TRY_STATUS(shortcut::suspend_binding(app, id));
               return nullptr;
             }});
  table.add({"resume_binding",
             Kind::Sync,
             {app_arg(), json_arg("id", "string")},
             "null, or error text",
             [](Call& c) -> CommandResult {
               const auto& app = c.app();
               auto id = QH_TRY(c.arg<std::string>("id"));
               QH_TRY_STATUS(shortcut::resume_binding(app, id));
               return nullptr;
             }});

  // ---- Raw text of the last cloud dictation ----
  table.add({"use_raw_last_dictation",
             Kind::Sync,
             {app_arg(), state_arg<settings::CloudDictationService>("cloud", "CloudDictationManager"),
              state_arg<settings::SessionService>("session", "UserSession")},
             "string, or error text",
             [](Call& c) -> CommandResult {
               const auto& app = c.app();
               auto cloud = QH_TRY(c.state<settings::CloudDictationService>("cloud"));
               auto session = QH_TRY(c.state<settings::SessionService>("session"));
               auto user = session->get_current_user();
               if (!user) return Err("Not signed in.");
               // The lookup is made for the signed-in user, which is why the sign-in check has to
               // come first.
               auto last = cloud->take_last_dictation_for_raw(*user);
               if (!last) return Err("No recent cleaned dictation available.");
               // The cache is filled before the clipboard is tried, so the raw text is remembered
               // even when the clipboard cannot take it. Without a cache this step is simply left
               // out.
               if (auto cache = app.state<settings::LastNoteCache>()) cache->set(*user, last->raw_text, std::nullopt);
               if (auto clipboard = app.state<settings::VerifiedClipboard>()) {
                 (void)clipboard->write_text_verified(last->raw_text);  // not confirmed is not reported
               } else {
                 QH_WARN(kLogTarget, "use_raw_last_dictation: no clipboard is available");
               }
               refresh_companion(app);
               return "copied";
             }});
}

}  // namespace qh::commands
