#pragma once
// The user's settings record, its JSON forms and decoding, and the settings store that keeps it.
//
// Every user of a setting reads the whole record afresh (`read_settings`); every change writes the
// whole record back. Changes made from several threads go through `update_settings`, which
// serialises the read-change-write so that no change is lost.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio_toolkit/dictation_macros.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace qh {
class AppHandle;
}

namespace qh::platform {
class KeyValueStores;
}

namespace qh::settings {

using audio_toolkit::default_dictation_macros;
using audio_toolkit::DictationMacro;

// Name of the store file in the application data directory and the keys this module uses.
inline constexpr std::string_view kStoreFile = "settings_store.json";
inline constexpr std::string_view kSettingsKey = "settings";
inline constexpr std::string_view kAutostartCleanupKey = "autostart_cleanup_v1";
// The choice to keep the local notes' key in a private file, beside the record (not part of it).
inline constexpr std::string_view kNotesKeyFileKey = "notes_key_file_enabled";

// The specialty keys of the built-in medical vocabulary, which `medical_specialty` may hold.
inline constexpr std::array<std::string_view, 19> kMedicalSpecialties = {
    "general",        "cardiology", "oncology",    "neurology",  "gastroenterology", "pulmonology",
    "endocrinology",  "psychiatry", "orthopedics", "pediatrics", "dermatology",      "obgyn",
    "anesthesiology", "emergency",  "nephrology",  "urology",    "ophthalmology",    "ent",
    "rheumatology"};

// One named global shortcut. Fields in stored order.
struct ShortcutBinding {
  std::string id;
  std::string name;
  std::string description;
  std::string default_binding;
  std::string current_binding;

  friend bool operator==(const ShortcutBinding&, const ShortcutBinding&) = default;
};

enum class OverlayPosition : std::uint8_t { None, Top, Bottom };
enum class OverlayVisibility : std::uint8_t { Always, RecordingOnly, Hidden };
enum class ModelUnloadTimeout : std::uint8_t { Never, Immediately, Min2, Min5, Min10, Min15, Hour1, Sec5 };

// Value names in declaration order (the numeric value is the index).
inline constexpr std::array<std::string_view, 3> kOverlayPositionNames = {"none", "top", "bottom"};
inline constexpr std::array<std::string_view, 3> kOverlayVisibilityNames = {"always", "recording_only", "hidden"};
inline constexpr std::array<std::string_view, 8> kModelUnloadTimeoutNames = {"never", "immediately", "min2",  "min5",
                                                                             "min10", "min15",       "hour1", "sec5"};

std::string_view to_string(OverlayPosition v);
std::string_view to_string(OverlayVisibility v);
std::string_view to_string(ModelUnloadTimeout v);

// Idle time after which the model is unloaded; none for `Never` and `Immediately`.
std::optional<std::uint64_t> idle_unload_seconds(ModelUnloadTimeout v);

struct OverlayLocation {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const OverlayLocation&, const OverlayLocation&) = default;
};

// Defaults of the streaming values, restored at every start.
inline constexpr std::uint64_t kDefaultStreamingChunkSizeMs = 2000;
inline constexpr std::uint64_t kDefaultStreamingOverlapMs = 200;
inline constexpr float kDefaultStreamingConfidenceThreshold = 0.7F;
inline constexpr std::uint64_t kDefaultStreamingPasteDelayMs = 100;
inline constexpr std::string_view kDefaultStreamingQualityPreset = "balanced";

// The one record of user settings. Fields in their fixed order (the order of the JSON object).
struct AppSettings {
  std::map<std::string, ShortcutBinding> bindings;
  bool push_to_talk = false;
  bool audio_feedback = false;
  bool start_hidden = false;
  bool ai_scribe_enabled = true;
  std::string ai_scribe_default_template = "SOAP Note (Standard)";
  std::string selected_model;
  bool always_on_microphone = false;  // retired: always stored as false
  std::optional<std::string> selected_microphone;
  std::optional<std::string> selected_output_device;
  bool system_audio_enabled = false;
  bool translate_to_english = false;
  std::string selected_language = "auto";
  OverlayPosition overlay_position = OverlayPosition::Bottom;
  OverlayVisibility overlay_visibility = OverlayVisibility::Always;
  std::optional<OverlayLocation> overlay_location;
  bool debug_mode = false;
  std::vector<std::string> custom_words;
  std::vector<DictationMacro> dictation_macros = default_dictation_macros();
  std::string dictation_mode = "smart";
  std::string medical_specialty = "general";
  ModelUnloadTimeout model_unload_timeout = ModelUnloadTimeout::Never;
  double word_correction_threshold = 0.18;
  bool streaming_mode_enabled = false;
  std::uint64_t streaming_chunk_size_ms = kDefaultStreamingChunkSizeMs;
  std::uint64_t streaming_overlap_ms = kDefaultStreamingOverlapMs;
  float streaming_confidence_threshold = kDefaultStreamingConfidenceThreshold;
  std::uint64_t streaming_paste_delay_ms = kDefaultStreamingPasteDelayMs;
  std::string streaming_quality_preset = std::string(kDefaultStreamingQualityPreset);
  bool background_processing_enabled = true;
  bool privacy_mode_enabled = false;
  std::string privacy_model_filename = "Llama-3.2-3B-Instruct-Q4_K_M.gguf";
  bool rich_text_enabled = true;
  bool compatibility_paste_enabled = false;

  // The defaults: one "transcribe" binding on "ctrl+space" and the built-in macros.
  static AppSettings defaults();

  // Decodes a stored record (object or positional array); the error is the refusal text.
  static Result<AppSettings> deserialize(const json& value);

  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

ShortcutBinding default_transcribe_binding();

// JSON forms. `to_page_json` keeps the field order and each float at its own width (0.7);
// `to_store_json` is the stored value (the 32-bit threshold widened: 0.699999988079071).
ojson to_page_json(const AppSettings& s);
json to_store_json(const AppSettings& s);
ojson to_json(const ShortcutBinding& b);
ojson to_json(const DictationMacro& m);

// Compact JSON text for the pages, floats in the shortest form of their own width.
std::string to_page_text(const AppSettings& s);

// `s` without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view s);

// Trims (Unicode white space), folds ASCII capitals and answers "raw", "verbatim" or "smart".
std::string_view normalize_dictation_mode(std::string_view mode);

// ---- The settings store ------------------------------------------------------------------------

// The store facility and the directory beside the store file, for holders that must not keep the
// application handle (objects living in the application's registry).
struct SettingsStoreAccess {
  std::shared_ptr<platform::KeyValueStores> stores;
  std::filesystem::path data_dir;
};

// The stored record, or the defaults when it is absent or undecodable (nothing written or logged).
AppSettings read_settings(const AppHandle& app);
AppSettings read_settings(const SettingsStoreAccess& access);

// Replaces the stored record with `s` (always with `always_on_microphone` false).
void write_settings(const AppHandle& app, AppSettings s);

// Read-change-write of the stored record under one process-wide lock, so that changes made at the
// same time on several threads all persist. `change` may answer an error to leave the store as it
// was. A stored record that cannot be decoded is kept beside the store file before it is replaced.
// The changed record is written to disk before this answers; a failed write is the error (the store
// keeps the change and tries to save it again).
Result<AppSettings> update_settings(const AppHandle& app, const std::function<Result<void>(AppSettings&)>& change);
Result<AppSettings> update_settings(const SettingsStoreAccess& access,
                                    const std::function<Result<void>(AppSettings&)>& change);

std::map<std::string, ShortcutBinding> read_bindings(const AppHandle& app);

// Without a Secret Service, whether the local notes' key is kept in a private file of the data
// directory (otherwise local notes cannot be saved there). Off unless the user turned it on. Kept
// under its own key of the settings store; a record stored by an earlier version that still holds
// the choice is read until start-up has carried it over.
bool notes_key_file_enabled(const SettingsStoreAccess& access);
bool notes_key_file_enabled(const AppHandle& app);
Result<void> set_notes_key_file_enabled(const AppHandle& app, bool enabled);

bool autostart_cleanup_done(const AppHandle& app);
Result<void> mark_autostart_cleanup_done(const AppHandle& app);

// Start-up: makes sure a decodable record is stored (the defaults when there is none or it cannot
// be decoded), brings the streaming values back to their defaults and moves the notes key file
// choice of an earlier version's record to its own key, writing only when something changed. Answers the record now
// stored. `init_shortcuts` calls it before registering bindings.
AppSettings ensure_stored_settings(const AppHandle& app);

}  // namespace qh::settings
