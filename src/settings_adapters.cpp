/*
 * Gives the audio manager its share of the stored settings record. Reading copies a few fields out
 * of a freshly read record, and writing merges the device choices back through `update_settings`,
 * so the rest of the record keeps its stored values.
 */
#include "settings_adapters.hpp"

#include "core/log.hpp"

namespace qh::settings {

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
    // `ai_scribe_enabled` and `audio_feedback` are not copied back, so values changed in
    // `settings` do not reach the store.
    auto done = update_settings(access_, [&](AppSettings& s) -> Result<void> {
        s.system_audio_enabled = settings.system_audio_enabled;
        s.selected_microphone = settings.selected_microphone;
        s.selected_output_device = settings.selected_output_device;
        s.always_on_microphone = false;
        return {};
    });
    if (!done) QH_ERROR("settings", "Failed to save audio settings: {}", done.error());
}

}  // namespace qh::settings
