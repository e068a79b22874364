/*
 * Turns the settings record into JSON, and keeps it under one key of a key-value store.
 * `read_settings` gives the defaults when the store or the record is missing or the record cannot
 * be decoded. The functions that write the record hold one process-wide mutex and go through
 * `store_record`, which clears the always-on microphone flag. `update_settings` and
 * `ensure_stored_settings` first copy an undecodable record to a file of its own. The notes key
 * file choice and the autostart cleanup mark live beside the record under their own keys, and a
 * choice found inside an older record is moved out to its key.
 */
#include "settings.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <array>
#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/private_file.hpp"
#include "platform/app_handle.hpp"
#include "platform/key_value_store.hpp"
#include "settings_decode.hpp"

namespace qh::settings {

namespace {

constexpr const char* kLogTarget = "settings";

// A float as a JSON number, or null when it is not finite.
template <class J>
J number_or_null(double v) {
  if (!std::isfinite(v)) return J(nullptr);
  return J(v);
}

// The 32-bit value as the 64-bit number whose shortest text is the float's own shortest text
// (0.7F becomes 0.7, not 0.699999988079071).
double as_own_width(float v) {
  if (!std::isfinite(v)) return static_cast<double>(v);
  return std::strtod(format_f32(v).c_str(), nullptr);
}

template <class J>
J macro_json(const DictationMacro& m) {
  J out = J::object();
  out["id"] = m.id;
  out["trigger"] = m.trigger;
  out["replacement"] = m.replacement;
  out["enabled"] = m.enabled;
  if (m.noLeadingSpace) out["noLeadingSpace"] = *m.noLeadingSpace;
  return out;
}

template <class J>
J binding_json(const ShortcutBinding& b) {
  J out = J::object();
  out["id"] = b.id;
  out["name"] = b.name;
  out["description"] = b.description;
  out["default_binding"] = b.default_binding;
  out["current_binding"] = b.current_binding;
  return out;
}

template <class J>
J optional_text(const std::optional<std::string>& v) {
  return v ? J(*v) : J(nullptr);
}

// The record as a JSON object; `confidence` is the JSON number of the 32-bit threshold.
template <class J>
J record_json(const AppSettings& s, double confidence, double correction) {
  J out = J::object();
  J bindings = J::object();
  for (const auto& [id, b] : s.bindings) bindings[id] = binding_json<J>(b);
  out["bindings"] = std::move(bindings);
  out["push_to_talk"] = s.push_to_talk;
  out["audio_feedback"] = s.audio_feedback;
  out["start_hidden"] = s.start_hidden;
  out["ai_scribe_enabled"] = s.ai_scribe_enabled;
  out["ai_scribe_default_template"] = s.ai_scribe_default_template;
  out["selected_model"] = s.selected_model;
  out["always_on_microphone"] = s.always_on_microphone;
  out["selected_microphone"] = optional_text<J>(s.selected_microphone);
  out["selected_output_device"] = optional_text<J>(s.selected_output_device);
  out["system_audio_enabled"] = s.system_audio_enabled;
  out["translate_to_english"] = s.translate_to_english;
  out["selected_language"] = s.selected_language;
  out["overlay_position"] = to_string(s.overlay_position);
  out["overlay_visibility"] = to_string(s.overlay_visibility);
  out["overlay_location"] = s.overlay_location ? J::array({s.overlay_location->x, s.overlay_location->y}) : J(nullptr);
  out["debug_mode"] = s.debug_mode;
  out["custom_words"] = s.custom_words;
  J macros = J::array();
  for (const auto& m : s.dictation_macros) macros.push_back(macro_json<J>(m));
  out["dictation_macros"] = std::move(macros);
  out["dictation_mode"] = s.dictation_mode;
  out["medical_specialty"] = s.medical_specialty;
  out["model_unload_timeout"] = to_string(s.model_unload_timeout);
  out["word_correction_threshold"] = number_or_null<J>(correction);
  out["streaming_mode_enabled"] = s.streaming_mode_enabled;
  out["streaming_chunk_size_ms"] = s.streaming_chunk_size_ms;
  out["streaming_overlap_ms"] = s.streaming_overlap_ms;
  out["streaming_confidence_threshold"] = number_or_null<J>(confidence);
  out["streaming_paste_delay_ms"] = s.streaming_paste_delay_ms;
  out["streaming_quality_preset"] = s.streaming_quality_preset;
  out["background_processing_enabled"] = s.background_processing_enabled;
  out["privacy_mode_enabled"] = s.privacy_mode_enabled;
  out["privacy_model_filename"] = s.privacy_model_filename;
  out["rich_text_enabled"] = s.rich_text_enabled;
  out["compatibility_paste_enabled"] = s.compatibility_paste_enabled;
  return out;
}

// Unicode White_Space code points.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 sequence starting at `i`; answers the code point and its length (an invalid
// byte counts as one non-space character).
std::pair<char32_t, std::size_t> utf8_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The leading bits give the length. For C2 A0, 0xC2 >> 5 is 6, so the length is 2; the first
  // byte contributes 2 and the loop makes (2 << 6) | 0x20 = 0xA0, the no-break space. A stray
  // continuation byte fits no pattern and gives 0.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // Tested before the loop reads ahead, so a sequence cut off by the end of the text counts as one
  // invalid byte. The length 1 keeps the callers' loops moving.
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto cont = static_cast<unsigned char>(s[i + k]);
    // Only the first byte is used up, so the byte that broke the sequence is decoded afresh on the
    // next call and can still be a space.
    if ((cont >> 6) != 0x2) return {0xFFFD, 1};
    c = (c << 6) | (cont & 0x3F);
  }
  return {c, len};
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  // Leading.
  std::size_t start = 0;
  while (start < s.size()) {
    auto [c, len] = utf8_at(s, start);
    if (!is_unicode_space(c)) break;
    start += len;
  }
  // Trailing: walk forward remembering where the last non-space character ends.
  std::size_t end = start;
  // For " a b " the start is 1 and `end` moves to 2, then to 4, and stays there over the last
  // space, so the view is "a b". Text of spaces alone leaves `end` at `start` and gives an empty
  // view. The view points into `s` and must not outlive its text.
  for (std::size_t i = start; i < s.size();) {
    auto [c, len] = utf8_at(s, i);
    i += len;
    if (!is_unicode_space(c)) end = i;
  }
  return s.substr(start, end - start);
}

// ---- Record ------------------------------------------------------------------------------------

std::string_view to_string(OverlayPosition v) { return kOverlayPositionNames.at(static_cast<std::size_t>(v)); }
// The enumerator's number is the index into the name table, so both must keep the same order; `at`
// throws for a value beyond the table.
std::string_view to_string(OverlayVisibility v) { return kOverlayVisibilityNames.at(static_cast<std::size_t>(v)); }
std::string_view to_string(ModelUnloadTimeout v) { return kModelUnloadTimeoutNames.at(static_cast<std::size_t>(v)); }

// `Never` and `Immediately` both give no idle time, so a caller that gets none must look at the
// value itself to tell them apart.
std::optional<std::uint64_t> idle_unload_seconds(ModelUnloadTimeout v) {
  switch (v) {
    case ModelUnloadTimeout::Min2:
      return 120;
    case ModelUnloadTimeout::Min5:
      return 300;
    case ModelUnloadTimeout::Min10:
      return 600;
    case ModelUnloadTimeout::Min15:
      return 900;
    case ModelUnloadTimeout::Hour1:
      return 3600;
    case ModelUnloadTimeout::Sec5:
      return 5;
    case ModelUnloadTimeout::Never:
    case ModelUnloadTimeout::Immediately:
      return std::nullopt;
  }
  return std::nullopt;
}

ShortcutBinding default_transcribe_binding() {
  return {"transcribe", "Transcribe", "Converts your speech into text.", "ctrl+space", "ctrl+space"};
}

AppSettings AppSettings::defaults() {
  AppSettings s;
  s.bindings.emplace("transcribe", default_transcribe_binding());
  return s;
}

// The page gets the confidence threshold in its short form, 0.7 for 0.7F, while `to_store_json`
// writes the plain widening, 0.699999988079071. Both narrow back to the same float.
ojson to_page_json(const AppSettings& s) {
  return record_json<ojson>(s, as_own_width(s.streaming_confidence_threshold), s.word_correction_threshold);
}

json to_store_json(const AppSettings& s) {
  return record_json<json>(s, static_cast<double>(s.streaming_confidence_threshold), s.word_correction_threshold);
}

ojson to_json(const ShortcutBinding& b) { return binding_json<ojson>(b); }
ojson to_json(const DictationMacro& m) { return macro_json<ojson>(m); }

std::string to_page_text(const AppSettings& s) { return to_page_json(s).dump(); }

// Trims, lowers ASCII letters and matches: " RAW " gives "raw", an empty or unknown mode gives
// "smart". The answers are string literals, so the view stays valid once the local `folded` is
// gone.
std::string_view normalize_dictation_mode(std::string_view mode) {
  std::string folded(trim_unicode_space(mode));
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (folded == "raw") return "raw";
  if (folded == "verbatim") return "verbatim";
  return "smart";
}

Result<AppSettings> AppSettings::deserialize(const json& value) { return decode_app_settings(value); }

// ---- Store -------------------------------------------------------------------------------------

namespace {

// Serialises every read-change-write and every write of the stored record.
std::mutex& settings_write_mutex() {
  // The mutex is not recursive, so a `change` callback run by `update_settings` must not call a
  // function that takes it again, such as `write_settings` or `set_notes_key_file_enabled`.
  static std::mutex m;
  return m;
}

Result<std::shared_ptr<platform::KeyValueStore>> open_store(const AppHandle& app) {
  auto stores = app.state<platform::KeyValueStores>();
  if (!stores) return std::unexpected(std::string("The key-value store is not available"));
  return stores->open(kStoreFile);
}

SettingsStoreAccess access_of(const AppHandle& app) {
  return SettingsStoreAccess{app.state<platform::KeyValueStores>(), app.app_data_dir()};
}

// Keeps a stored record that cannot be decoded beside the store file before the defaults replace
// it, so the user's bindings, words and macros can still be recovered by hand.
void preserve_undecodable(const std::filesystem::path& dir, const json& stored, const std::string& error) {
  const std::string text = stored.dump(2);
  const std::string stamp = utc_stamp();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = attempt == 0 ? fmt::format("settings.undecodable-{}.json", stamp)
                                    : fmt::format("settings.undecodable-{}-{}.json", stamp, attempt);
    std::filesystem::path path = dir / name;
    auto written = write_new_file(path, text, 0600);
    // A taken name moves on to the next number, so an earlier copy is not overwritten: the plain
    // stamped name is tried first, then the same with -1, up to -99. Another kind of failure ends
    // the loop, and the record goes into the log instead.
    if (!written && written.error().step == FileFault::Step::Open && written.error().code == EEXIST) continue;
    if (written) {
      QH_WARN(kLogTarget, "Stored settings could not be read ({}); kept them in {} and restored the defaults", error,
              path.string());
      return;
    }
    break;
  }
  QH_WARN(kLogTarget, "Stored settings could not be read ({}) and could not be kept aside; restored the defaults: {}",
          error, text);
}

// Takes the record by reference so that the caller's copy loses the flag too; what
// `update_settings` and `ensure_stored_settings` return then matches what was stored.
void store_record(platform::KeyValueStore& store, AppSettings& s) {
  s.always_on_microphone = false;
  store.set(kSettingsKey, to_store_json(s));
}

// The notes key file choice inside a record stored by an earlier version (which kept it as the
// record's 35th field), when it holds one.
std::optional<bool> legacy_notes_key_file_choice(const json& stored) {
  if (!stored.is_object()) return std::nullopt;
  auto field = stored.find(std::string(kNotesKeyFileKey));
  if (field == stored.end() || !field->is_boolean()) return std::nullopt;
  return field->get<bool>();
}

// Before such a record is written again (without the field), its choice moves to its own key,
// unless that key already holds one. Answers whether the stored record held the field.
bool carry_over_notes_key_file_choice(platform::KeyValueStore& store, const json& stored) {
  // Looks only at the field's presence, whatever its type, because even an unusable value calls
  // for a rewrite of the record.
  const bool held = stored.is_object() && stored.contains(std::string(kNotesKeyFileKey));
  auto legacy = legacy_notes_key_file_choice(stored);
  auto own = store.get(kNotesKeyFileKey);
  // The separate key wins: with true in the record and false under the key, false stays. A
  // non-boolean value under the key counts as no choice and is replaced.
  if (legacy && !(own && own->is_boolean())) {
    store.set(kNotesKeyFileKey, *legacy);
    QH_INFO(kLogTarget, "Moved the notes key file setting out of the settings record");
  }
  return held;
}

}  // namespace

AppSettings read_settings(const AppHandle& app) { return read_settings(access_of(app)); }

// Takes no lock and writes nothing, so an undecodable record is left where it is. The caller
// cannot tell defaults given after a failure from stored ones.
AppSettings read_settings(const SettingsStoreAccess& access) {
  if (!access.stores) return AppSettings::defaults();
  auto store = access.stores->open(kStoreFile);
  if (!store) return AppSettings::defaults();
  auto stored = (*store)->get(kSettingsKey);
  if (!stored) return AppSettings::defaults();
  auto decoded = AppSettings::deserialize(*stored);
  if (!decoded) return AppSettings::defaults();
  return std::move(*decoded);
}

// A store that cannot be opened is logged and the caller is not told. To change single fields use
// `update_settings`: a separate read followed by this call could overwrite a change made in
// between.
void write_settings(const AppHandle& app, AppSettings s) {
  std::lock_guard lock(settings_write_mutex());
  auto store = open_store(app);
  if (!store) {
    QH_ERROR(kLogTarget, "Failed to save settings: {}", store.error());
    return;
  }
  store_record(**store, s);
}

Result<AppSettings> update_settings(const AppHandle& app, const std::function<Result<void>(AppSettings&)>& change) {
  return update_settings(access_of(app), change);
}

Result<AppSettings> update_settings(const SettingsStoreAccess& access,
                                    const std::function<Result<void>(AppSettings&)>& change) {
  // Held from the read to the save, so two changes made at once run one after the other and the
  // second starts from the first one's result.
  std::lock_guard lock(settings_write_mutex());
  if (!access.stores) return std::unexpected(std::string("The key-value store is not available"));
  auto store = QH_TRY(access.stores->open(kStoreFile));
  AppSettings s = AppSettings::defaults();
  std::optional<std::pair<json, std::string>> undecodable;
  if (auto stored = store->get(kSettingsKey)) {
    auto decoded = AppSettings::deserialize(*stored);
    if (decoded) {
      s = std::move(*decoded);
    } else {
      undecodable.emplace(std::move(*stored), decoded.error());
    }
  }
  // A refused change returns here, before anything is written, so even an undecodable record stays
  // as it was.
  QH_TRY(change(s));
  // Must run before `store_record`, whose JSON lacks the old field; afterwards the choice could no
  // longer be read from the record. The record is fetched again because the first copy is out of
  // scope.
  if (auto stored = store->get(kSettingsKey)) (void)carry_over_notes_key_file_choice(*store, *stored);
  if (undecodable) preserve_undecodable(access.data_dir, undecodable->first, undecodable->second);
  store_record(*store, s);
  // The caller tells the page the change succeeded only once it is on disk.
  if (auto saved = store->save(); !saved) return Err(fmt::format("Failed to save settings: {}", saved.error()));
  return s;
}

std::map<std::string, ShortcutBinding> read_bindings(const AppHandle& app) { return read_settings(app).bindings; }

// Asks the separate key first and the older record second, so a choice is found before it has been
// moved as well as after. No store, or no boolean in either place, means false.
bool notes_key_file_enabled(const SettingsStoreAccess& access) {
  if (!access.stores) return false;
  auto store = access.stores->open(kStoreFile);
  if (!store) return false;
  if (auto value = (*store)->get(kNotesKeyFileKey); value && value->is_boolean()) return value->get<bool>();
  auto stored = (*store)->get(kSettingsKey);
  return stored && legacy_notes_key_file_choice(*stored).value_or(false);
}

bool notes_key_file_enabled(const AppHandle& app) { return notes_key_file_enabled(access_of(app)); }

Result<void> set_notes_key_file_enabled(const AppHandle& app, bool enabled) {
  // `carry_over_notes_key_file_choice` tests this key and then sets it under the same mutex;
  // without the lock here, its older choice could land on top of the new one.
  std::lock_guard lock(settings_write_mutex());
  auto store = QH_TRY(open_store(app));
  store->set(kNotesKeyFileKey, enabled);
  return {};
}

bool autostart_cleanup_done(const AppHandle& app) {
  auto store = open_store(app);
  if (!store) return false;
  auto value = (*store)->get(kAutostartCleanupKey);
  // A missing mark or a value that is not a boolean reads as not done, like a store that cannot be
  // opened.
  return value && value->is_boolean() && value->get<bool>();
}

Result<void> mark_autostart_cleanup_done(const AppHandle& app) {
  auto store = QH_TRY(open_store(app));
  store->set(kAutostartCleanupKey, true);
  return {};
}

// Returns a usable record and repairs the stored one: a missing record is replaced by the
// defaults, an undecodable one is first kept aside, and a decoded one gets its streaming fields
// reset. If the store cannot be opened, the defaults are returned and nothing is written.
AppSettings ensure_stored_settings(const AppHandle& app) {
  std::lock_guard lock(settings_write_mutex());
  auto store = open_store(app);
  if (!store) {
    QH_ERROR(kLogTarget, "Failed to open the settings store: {}", store.error());
    return AppSettings::defaults();
  }
  auto stored = (*store)->get(kSettingsKey);
  if (!stored) {
    AppSettings s = AppSettings::defaults();
    store_record(**store, s);
    return s;
  }
  auto decoded = AppSettings::deserialize(*stored);
  if (!decoded) {
    preserve_undecodable(app.app_data_dir(), *stored, decoded.error());
    AppSettings s = AppSettings::defaults();
    store_record(**store, s);
    return s;
  }
  AppSettings s = std::move(*decoded);
  const bool held_notes_key_file_choice = carry_over_notes_key_file_choice(**store, *stored);
  // Compared before the assignments below, which would make the field tests false. An old notes
  // field forces a write even when nothing else differs, since writing drops it from the record; a
  // record already in line is not stored again.
  const bool changed = held_notes_key_file_choice || s.streaming_chunk_size_ms != kDefaultStreamingChunkSizeMs ||
                       s.streaming_overlap_ms != kDefaultStreamingOverlapMs ||
                       !(s.streaming_confidence_threshold == kDefaultStreamingConfidenceThreshold) ||
                       s.streaming_paste_delay_ms != kDefaultStreamingPasteDelayMs ||
                       s.streaming_quality_preset != kDefaultStreamingQualityPreset || s.always_on_microphone;
  s.streaming_chunk_size_ms = kDefaultStreamingChunkSizeMs;
  s.streaming_overlap_ms = kDefaultStreamingOverlapMs;
  s.streaming_confidence_threshold = kDefaultStreamingConfidenceThreshold;
  s.streaming_paste_delay_ms = kDefaultStreamingPasteDelayMs;
  s.streaming_quality_preset = std::string(kDefaultStreamingQualityPreset);
  s.always_on_microphone = false;
  if (changed) store_record(**store, s);
  return s;
}

}  // namespace qh::settings
