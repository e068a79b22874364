/*
 * Copies fields between the whole settings record and the smaller structs that audio capture and
 * transcription work with. Reading takes a new snapshot of the record per call, while writing goes
 * through `update_settings`, whose failure ends in the log and not with the caller.
 */
#include "wiring/settings_adapters.hpp"

#include "core/log.hpp"

namespace qh::settings {

namespace {
constexpr std::string_view kLogTarget = "wiring::settings_adapters";
}  // namespace

managers::audio::AudioSettings AudioSettingsFromStore::read() {
  const AppSettings s = read_settings(access_);
  managers::audio::AudioSettings out;
  out.ai_scribe_enabled = s.ai_scribe_enabled;
  out.system_audio_enabled = s.system_audio_enabled;
  out.selected_microphone = s.selected_microphone;
  out.selected_output_device = s.selected_output_device;
  out.always_on_microphone = s.always_on_microphone;
  out.audio_feedback = s.audio_feedback;
  return out;
}

void AudioSettingsFromStore::write(const managers::audio::AudioSettings& settings) {
  // `ai_scribe_enabled` and `audio_feedback` are filled in by `read` but left out here, so
  // changing them in the passed struct has no effect on the record.
  auto done = update_settings(access_, [&](AppSettings& s) -> Result<void> {
    s.system_audio_enabled = settings.system_audio_enabled;
    s.selected_microphone = settings.selected_microphone;
    s.selected_output_device = settings.selected_output_device;
    // The passed value is ignored: a record that still holds true turns false on its next audio
    // write.
    s.always_on_microphone = false;
    return {};
  });
  if (!done) QH_ERROR(kLogTarget, "Failed to save audio settings: {}", done.error());
}

transcription::TranscriptionSettings transcription_settings(const AppSettings& s) {
  transcription::TranscriptionSettings out;
  out.selected_model = s.selected_model;
  out.selected_language = s.selected_language;
  out.translate_to_english = s.translate_to_english;
  out.custom_words = s.custom_words;
  out.medical_specialty = s.medical_specialty;
  out.unload_immediately = s.model_unload_timeout == ModelUnloadTimeout::Immediately;
  // Without a number of seconds for the chosen timeout, `idle_limit` keeps its default.
  if (auto seconds = idle_unload_seconds(s.model_unload_timeout)) out.idle_limit = std::chrono::seconds(*seconds);
  return out;
}

}  // namespace qh::settings
