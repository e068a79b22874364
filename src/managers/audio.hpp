#pragma once
// The single owner of capture: the microphone stream with its recorder, the call-audio recorder,
// the recording in progress (identified by its operation token), pause and resume, the recording
// clock, and the microphone level preview. Captured audio leaves only through the callbacks
// installed when the stream opens: to live cloud dictation or the chunked transcription, and band
// levels as "mic-level" events.
//
// Lock order (never taken the other way round):
//   active_recording -> stream_open -> recorder -> system_recorder
//   -> opened_microphone_name / microphone_source / call_audio_source -> recording
//   -> call_audio_active -> recording_clock.
// The preview slot has its own lock, taken after the companion's state lock.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio_toolkit/audio/recorder.hpp"
#include "audio_toolkit/audio/system_audio/capture_worker.hpp"
#include "audio_toolkit/vad.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "platform/app_handle.hpp"
#include "ports/audio_services.hpp"

namespace qh::managers::audio {

// Defaults when no store is registered; a write without a store is dropped.
AudioSettings read_audio_settings(const AppHandle& app);
void write_audio_settings(const AppHandle& app, const AudioSettings& settings);

// "default" in any ASCII letter case.
bool is_default_device_name(std::string_view name);

// Emits "mic-level" {"operationId", "source", "sequence", "levels"} to all windows.
void emit_mic_level(const AppHandle& app, const OperationToken& token, bool from_system_audio,
                    const std::vector<float>& levels);

// ---- The manager ----------------------------------------------------------------------------

struct ActiveRecording {
  std::string binding_id;
  bool paused = false;
  OperationToken operation_token;
};

// Which operation a capture source's callbacks stamp their data with (none: drop it).
struct CaptureSourceState {
  std::mutex mutex;
  std::optional<OperationToken> token;
  std::optional<OperationToken> get() {
    std::lock_guard lock(mutex);
    return token;
  }
  void set(std::optional<OperationToken> t) {
    std::lock_guard lock(mutex);
    token = t;
  }
};

// Elapsed recording time; paused time is not counted.
struct RecordingClock {
  std::optional<std::chrono::steady_clock::time_point> segment_start;
  std::chrono::nanoseconds accumulated{0};
  void start(std::chrono::steady_clock::time_point now) {
    accumulated = std::chrono::nanoseconds(0);
    segment_start = now;
  }
  void close_segment(std::chrono::steady_clock::time_point now) {
    if (segment_start) accumulated += now - *segment_start;
    segment_start.reset();
  }
  void resume(std::chrono::steady_clock::time_point now) {
    if (!segment_start) segment_start = now;
  }
  std::chrono::nanoseconds elapsed(std::chrono::steady_clock::time_point now) const {
    return accumulated + (segment_start ? now - *segment_start : std::chrono::nanoseconds(0));
  }
};

struct StopOutcome {
  bool stopped = false;
  std::optional<std::string> error;  // only with `stopped`
};

struct MicPreview {
  std::string owner_key;
  audio_toolkit::audio::AudioRecorder recorder;
};

class AudioRecordingManager {
 public:
  // Seams for tests; the defaults are the real ones.
  struct Options {
    // Builds the recording stream's speech detector from the resolved model path.
    std::function<Result<std::unique_ptr<audio_toolkit::vad::SpeechDetector>>(const std::filesystem::path&)>
        detector_factory;
    audio_toolkit::audio::system_audio::WorkerWaitLimits call_audio_limits;
    Clock* clock = nullptr;
  };

  explicit AudioRecordingManager(AppHandle app);
  AudioRecordingManager(AppHandle app, Options options);
  ~AudioRecordingManager();

  bool start_recording(const std::string& binding_id, bool with_call_audio, const OperationToken& token);
  StopOutcome stop_recording(const std::string& binding_id, const OperationToken& token);
  void discard_recording();
  Status set_capture_paused(bool paused, const OperationToken& token);
  Status resume_call_audio(std::chrono::steady_clock::time_point instant);
  Status apply_on_demand_mode();

  bool is_recording();
  bool is_paused();
  bool is_call_audio_live();
  std::optional<std::string> active_binding_id();
  std::optional<std::string> microphone_name();
  std::chrono::nanoseconds recording_elapsed();
  std::optional<std::string> capture_error();
  bool has_call_audio_recorder();
  bool is_stream_open();

  Status open_microphone_stream();
  void close_microphone_stream();
  Status reopen_microphone_stream();

  Status start_mic_level_preview(const std::string& preview_id, const std::optional<std::string>& device_name);
  void stop_mic_level_preview(const std::string& preview_id);
  void stop_any_mic_preview();

 private:
  std::chrono::steady_clock::time_point now() const { return clock_->steady_now(); }
  bool read_flag(std::mutex& m, const bool& flag);
  void write_flag(std::mutex& m, bool& flag, bool value);

  AppHandle app_handle_;
  Options options_;
  Clock* clock_;

  std::mutex active_recording_mutex_;
  std::optional<ActiveRecording> active_recording_;
  std::mutex stream_open_mutex_;
  bool stream_open_ = false;
  std::mutex recorder_mutex_;
  std::optional<audio_toolkit::audio::AudioRecorder> recorder_;
  std::mutex mic_preview_mutex_;
  std::optional<MicPreview> mic_preview_;
  std::mutex system_recorder_mutex_;
  std::optional<audio_toolkit::audio::system_audio::SystemAudioRecorder> system_recorder_;
  std::mutex recording_mutex_;
  bool recording_ = false;
  std::mutex call_audio_active_mutex_;
  bool call_audio_active_ = false;
  std::mutex recording_clock_mutex_;
  RecordingClock recording_clock_;
  std::mutex opened_microphone_name_mutex_;
  std::optional<std::string> opened_microphone_name_;
  std::shared_ptr<CaptureSourceState> microphone_source_;
  std::shared_ptr<CaptureSourceState> call_audio_source_;
};

}  // namespace qh::managers::audio
