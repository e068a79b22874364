#pragma once
// What audio capture (`managers::audio::AudioRecordingManager`) looks up of its neighbours, and the
// settings it reads: each is registered in the application's shared state by its provider (the
// chunked transcription, cloud dictation, the settings record); a missing one is skipped.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/uuid.hpp"

namespace qh::managers::audio {

// The operation id of the recording's operation context; compared byte for byte.
using OperationToken = Uuid;

// The chunked transcription of the dictation sessions.
class ChunkedAudioSink {
 public:
  virtual ~ChunkedAudioSink() = default;
  virtual std::optional<std::string> add_microphone_audio(std::vector<float> samples, const OperationToken& token) = 0;
  virtual std::optional<std::string> add_mixed_audio(std::vector<float> samples, bool is_call_audio,
                                                     const OperationToken& token) = 0;
  virtual void pause_session(const OperationToken& token) = 0;
  virtual Status check_resume(const OperationToken& token) = 0;
  virtual void resume_session(const OperationToken& token) = 0;
};

// Cloud dictation: a live session or a clip capture takes microphone frames while it captures.
class CloudAudioSink {
 public:
  virtual ~CloudAudioSink() = default;
  virtual bool is_capturing() = 0;
  // True when the samples were taken and must go nowhere else.
  virtual bool push_audio(std::span<const float> samples) = 0;
};

// The settings fields of audio capture, read afresh for every operation and written back whole.
struct AudioSettings {
  bool ai_scribe_enabled = true;
  bool system_audio_enabled = false;
  std::optional<std::string> selected_microphone;
  std::optional<std::string> selected_output_device;
  bool always_on_microphone = false;
  bool audio_feedback = true;
};

class AudioSettingsStore {
 public:
  virtual ~AudioSettingsStore() = default;
  virtual AudioSettings read() = 0;
  virtual void write(const AudioSettings& settings) = 0;
};

}  // namespace qh::managers::audio
