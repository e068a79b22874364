#pragma once
// The settings record seen through the narrow settings interfaces of other subsystems. Register
// each at start-up next to the store facility:
//   app.manage<managers::audio::AudioSettingsStore>(
//       std::make_shared<settings::AudioSettingsFromStore>(settings::SettingsStoreAccess{stores, data_dir}));

#include <memory>

#include "managers/audio.hpp"
#include "managers/transcription.hpp"
#include "managers/user_session.hpp"
#include "ports/settings_services.hpp"
#include "settings.hpp"

namespace qh::settings {

// The audio-capture fields of the stored record. A write changes only the fields that audio
// capture owns (microphone, output device, call audio, the retired always-on mode) inside one
// serialised read-change-write, so a concurrent change of another field is never undone.
class AudioSettingsFromStore final : public managers::audio::AudioSettingsStore {
 public:
  explicit AudioSettingsFromStore(SettingsStoreAccess access) : access_(std::move(access)) {}

  managers::audio::AudioSettings read() override;
  void write(const managers::audio::AudioSettings& settings) override;

 private:
  SettingsStoreAccess access_;
};

// The fields the transcription manager reads, taken from the record.
transcription::TranscriptionSettings transcription_settings(const AppSettings& s);

}  // namespace qh::settings
