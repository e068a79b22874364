/*
 * Records the microphone and, on request, the system's audio output, and passes the samples to
 * sinks registered in the application state. Starting a recording opens the stream, creating
 * recorders where needed, and gives both capture sources the operation's token. The recorder
 * callbacks look that token up for every buffer and drop the buffer when there is none. Where
 * mutexes are nested, the order is active recording, stream, microphone recorder, system recorder;
 * keep to it to avoid deadlock. The level preview has its own recorder and is refused while a
 * recording runs.
 */
#include "managers/audio.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <atomic>

#include "audio_toolkit/audio/devices.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace qh::managers::audio {

namespace aa = qh::audio_toolkit::audio;
namespace sa = qh::audio_toolkit::audio::system_audio;
namespace pa = qh::platform::audio;
using steady_time = std::chrono::steady_clock::time_point;

namespace {
constexpr const char* kLogTarget = "managers::audio";
constexpr const char* kVadResource = "resources/models/silero_vad_v4.onnx";

// One counter for the whole process, shared by microphone and system levels. Numbers seen for a
// single source can therefore have gaps.
std::atomic<std::uint64_t> g_mic_level_sequence{0};

// Used when the options bring no factory of their own. The threshold is set first, because the
// detector is then moved into the smoother that wraps it.
Result<std::unique_ptr<audio_toolkit::vad::SpeechDetector>> default_detector(const std::filesystem::path& path) {
  auto silero = audio_toolkit::vad::SileroVad::create(path, 16000);
  if (!silero) return Err(silero.error());
  (*silero)->set_threshold(0.3f);
  return std::unique_ptr<audio_toolkit::vad::SpeechDetector>(
      std::make_unique<audio_toolkit::vad::VadSmoother>(std::move(*silero), 15, 15, 2));
}

}  // namespace

// Ignores case: "Default" matches, while "default " with a trailing space has eight characters and
// does not.
bool is_default_device_name(std::string_view name) {
  if (name.size() != 7) return false;
  for (std::size_t i = 0; i < 7; ++i) {
    // The cast is needed because tolower is undefined for negative char values, which bytes of a
    // UTF-8 device name can be.
    if (std::tolower(static_cast<unsigned char>(name[i])) != "default"[i]) return false;
  }
  return true;
}

// Without a registered store the built-in defaults apply.
AudioSettings read_audio_settings(const AppHandle& app) {
  if (auto store = app.state<AudioSettingsStore>()) return store->read();
  return AudioSettings{};
}

// Without a registered store the settings are dropped silently. The change below is made on a
// copy, so the caller's object keeps its value.
void write_audio_settings(const AppHandle& app, const AudioSettings& settings) {
  if (auto store = app.state<AudioSettingsStore>()) {
    AudioSettings copy = settings;
    copy.always_on_microphone = false;  // the store never keeps the always-on mode
    store->write(copy);
  }
}

// Sends one event per buffer of levels. The token's text lets the receiver tell levels of the
// current operation from late ones of an earlier operation.
void emit_mic_level(const AppHandle& app, const OperationToken& token, bool from_system_audio,
                    const std::vector<float>& levels) {
  ojson payload = ojson::object();
  payload["operationId"] = token.to_string();
  payload["source"] = from_system_audio ? "system" : "microphone";
  payload["sequence"] = g_mic_level_sequence.fetch_add(1);
  ojson list = ojson::array();
  for (float l : levels) list.push_back(l);
  payload["levels"] = std::move(list);
  app.emit("mic-level", payload);
}

AudioRecordingManager::AudioRecordingManager(AppHandle app) : AudioRecordingManager(std::move(app), Options{}) {}

// clock_ is set from options_, since the parameter has been moved from by then; this relies on
// options_ being declared before clock_. A clock passed in is kept as a pointer and must outlive
// the manager.
AudioRecordingManager::AudioRecordingManager(AppHandle app, Options options)
    : app_handle_(std::move(app)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &SystemClock::instance()),
      microphone_source_(std::make_shared<CaptureSourceState>()),
      call_audio_source_(std::make_shared<CaptureSourceState>()) {
  if (!options_.detector_factory) options_.detector_factory = default_detector;
}

// Closes both kinds of capture explicitly: the preview has its own recorder, which
// close_microphone_stream does not touch.
AudioRecordingManager::~AudioRecordingManager() {
  stop_any_mic_preview();
  close_microphone_stream();
}

// Copies the flag under its mutex. The caller must not hold m already, and the answer may be
// outdated as soon as it returns.
bool AudioRecordingManager::read_flag(std::mutex& m, const bool& flag) {
  std::lock_guard lock(m);
  return flag;
}
void AudioRecordingManager::write_flag(std::mutex& m, bool& flag, bool value) {
  std::lock_guard lock(m);
  flag = value;
}

// ---- Recording control ----------------------------------------------------------------------

bool AudioRecordingManager::start_recording(const std::string& binding_id, bool with_call_audio,
                                            const OperationToken& token) {
  // Held until the recording is registered or has failed, so two simultaneous starts cannot both
  // find the slot empty.
  std::unique_lock active(active_recording_mutex_);
  if (active_recording_) return false;

  if (auto opened = open_microphone_stream(); !opened) {
    QH_ERROR(kLogTarget, "Failed to open microphone stream: {}", opened.error());
    return false;
  }
  // Taken before the microphone starts and passed to the call recorder, so its start refers to an
  // instant no later than the microphone's.
  const steady_time t0 = now();

  bool mic_started = false;
  {
    std::lock_guard lock(recorder_mutex_);
    if (recorder_) {
      // The token is set before start, because the callbacks discard buffers that arrive without
      // one.
      microphone_source_->set(token);
      if (recorder_->start(false)) {
        QH_DEBUG(kLogTarget, "Microphone recording started for binding {}", binding_id);
        mic_started = true;
      }
    }
  }
  bool call_started = false;
  if (with_call_audio) {
    std::lock_guard lock(system_recorder_mutex_);
    // The recorder is missing if its settings were off or its initialization failed. call_started
    // then stays false and the whole start fails, rather than quietly recording the microphone
    // alone.
    if (system_recorder_) {
      call_audio_source_->set(token);
      if (system_recorder_->start(t0)) {
        QH_DEBUG(kLogTarget, "System audio recording started for binding {}", binding_id);
        call_started = true;
      }
    }
  }
  if (!mic_started || (with_call_audio && !call_started)) {
    // Has to be stopped here: call_audio_active_ has not been set yet, so close_microphone_stream
    // would leave the call recorder running.
    if (call_started) {
      std::lock_guard lock(system_recorder_mutex_);
      (void)system_recorder_->stop();
    }
    active.unlock();
    close_microphone_stream();
    return false;
  }
  write_flag(recording_mutex_, recording_, true);
  write_flag(call_audio_active_mutex_, call_audio_active_, with_call_audio);
  active_recording_ = ActiveRecording{binding_id, false, token};
  {
    std::lock_guard lock(recording_clock_mutex_);
    // Started after both captures run, so the time spent opening devices is not counted as
    // recorded.
    recording_clock_.start(now());
  }
  if (with_call_audio) {
    QH_INFO(kLogTarget, "Dual capture started: microphone + system audio for binding {}", binding_id);
  } else {
    QH_INFO(kLogTarget, "Microphone-only recording started for binding {}", binding_id);
  }
  return true;
}

// Both token and binding must match the active recording. Otherwise the answer is false and
// capture goes on, so a late stop for an earlier operation cannot end a newer one.
StopOutcome AudioRecordingManager::stop_recording(const std::string& binding_id, const OperationToken& token) {
  {
    std::lock_guard active(active_recording_mutex_);
    if (!active_recording_ || active_recording_->operation_token != token ||
        active_recording_->binding_id != binding_id) {
      return StopOutcome{false, std::nullopt};
    }
    // Clearing the slot under the lock claims the stop: a second stop or a discard arriving now
    // finds nothing to do. The clock closes here as well, so the time needed to stop the recorders
    // is not counted.
    active_recording_.reset();
    std::lock_guard clock(recording_clock_mutex_);
    recording_clock_.close_segment(now());
  }
  // Asked before the recorders stop. A failing stop below replaces this text, and a call recorder
  // failure replaces a microphone one, so at most one cause is reported.
  std::optional<std::string> text = capture_error();
  {
    std::lock_guard lock(recorder_mutex_);
    if (recorder_) {
      if (auto r = recorder_->stop(); !r) {
        QH_ERROR(kLogTarget, "Microphone stop() failed: {}", r.error());
        text = r.error();
      }
    }
  }
  if (read_flag(call_audio_active_mutex_, call_audio_active_)) {
    std::lock_guard lock(system_recorder_mutex_);
    if (system_recorder_) {
      if (auto r = system_recorder_->stop(); !r) {
        QH_ERROR(kLogTarget, "System audio stop() failed: {}", r.error());
        text = r.error();
      }
    }
  }
  // Both flags are cleared before closing, since close_microphone_stream would otherwise stop the
  // recorders a second time.
  write_flag(recording_mutex_, recording_, false);
  write_flag(call_audio_active_mutex_, call_audio_active_, false);
  close_microphone_stream();
  // True means that this call ended the recording, even when an error text comes with it.
  return StopOutcome{true, std::move(text)};
}

// Ends whatever recording is active, without asking for a token, and ignores errors from the
// recorders. With nothing active it returns at once.
void AudioRecordingManager::discard_recording() {
  {
    std::lock_guard active(active_recording_mutex_);
    if (!active_recording_) return;
    active_recording_.reset();
    std::lock_guard clock(recording_clock_mutex_);
    recording_clock_.close_segment(now());
  }
  {
    std::lock_guard lock(recorder_mutex_);
    if (recorder_) (void)recorder_->stop();
  }
  if (read_flag(call_audio_active_mutex_, call_audio_active_)) {
    std::lock_guard lock(system_recorder_mutex_);
    if (system_recorder_) (void)system_recorder_->stop();
  }
  write_flag(recording_mutex_, recording_, false);
  write_flag(call_audio_active_mutex_, call_audio_active_, false);
  close_microphone_stream();
}

// Pauses or resumes the recording that belongs to token. Asking for the state already in force
// succeeds without touching the recorders. The recording slot and the microphone recorder stay
// locked throughout, so a stop cannot slip in between the steps.
Status AudioRecordingManager::set_capture_paused(bool paused, const OperationToken& token) {
  std::lock_guard active(active_recording_mutex_);
  if (!active_recording_) return Err("No visit is recording.");
  if (active_recording_->operation_token != token) return Err("The active visit has changed.");
  if (active_recording_->paused == paused) return {};
  std::lock_guard recorder(recorder_mutex_);
  if (!recorder_) return Err("Microphone is unavailable.");

  bool cloud_capturing = false;
  if (auto cloud = app_handle_.state<CloudAudioSink>()) cloud_capturing = cloud->is_capturing();
  // While the cloud sink is capturing, the chunked session is left alone: a null pointer skips its
  // pause and resume below.
  auto chunked = cloud_capturing ? nullptr : app_handle_.state<ChunkedAudioSink>();

  if (paused) {
    Status a = recorder_->pause();
    Status b;
    if (read_flag(call_audio_active_mutex_, call_audio_active_)) {
      std::lock_guard lock(system_recorder_mutex_);
      if (system_recorder_) b = system_recorder_->pause();
    }
    // Set even if a recorder failed to pause, so the state and the clock follow the request. The
    // error still reaches the caller, the microphone's first.
    active_recording_->paused = true;
    {
      std::lock_guard clock(recording_clock_mutex_);
      recording_clock_.close_segment(now());
    }
    if (chunked) chunked->pause_session(token);
    if (!a) return a;
    return b;
  }

  bool chunked_resumed = false;
  if (chunked) {
    // A refusal here returns before anything has changed. The session is resumed ahead of the
    // recorders so that it is ready when their first samples arrive.
    QH_TRY_STATUS(chunked->check_resume(token));
    chunked->resume_session(token);
    chunked_resumed = true;
  }
  const steady_time t1 = now();
  Status result = recorder_->resume();
  // Call audio is resumed only if the microphone did; otherwise the microphone's error is kept for
  // the message.
  if (result) result = resume_call_audio(t1);
  if (result) {
    active_recording_->paused = false;
    std::lock_guard clock(recording_clock_mutex_);
    recording_clock_.resume(now());
    return {};
  }
  (void)recorder_->pause();
  {
    std::lock_guard lock(system_recorder_mutex_);
    if (system_recorder_) (void)system_recorder_->pause();
  }
  if (chunked_resumed) chunked->pause_session(token);
  return Err(fmt::format("Couldn\u2019t resume capture. Your visit is still paused. {}", result.error()));
}

// Succeeds at once when the recording has no call audio. It is called with the microphone recorder
// locked, so it must not take that mutex.
Status AudioRecordingManager::resume_call_audio(steady_time instant) {
  if (!read_flag(call_audio_active_mutex_, call_audio_active_)) return {};
  std::lock_guard lock(system_recorder_mutex_);
  if (!system_recorder_) return Err("Call audio is unavailable.");
  return system_recorder_->resume(instant);
}

// Closes an idle stream. During a recording it does nothing, as the end of that recording closes
// the stream anyway.
Status AudioRecordingManager::apply_on_demand_mode() {
  std::unique_lock active(active_recording_mutex_);
  if (active_recording_) return {};
  active.unlock();
  close_microphone_stream();
  return {};
}

// ---- Queries --------------------------------------------------------------------------------

bool AudioRecordingManager::is_recording() { return read_flag(recording_mutex_, recording_); }

bool AudioRecordingManager::is_paused() {
  std::lock_guard lock(active_recording_mutex_);
  return active_recording_ && active_recording_->paused;
}

// Call audio counts as captured only while the loopback runs and the system output has delivered
// audio to it; a loopback that started but receives nothing is not call audio.
bool AudioRecordingManager::is_call_audio_live() {
  // is_paused takes and releases the recording mutex by itself, before the system recorder is
  // locked.
  if (!read_flag(call_audio_active_mutex_, call_audio_active_) || is_paused()) return false;
  std::lock_guard lock(system_recorder_mutex_);
  return system_recorder_ && system_recorder_->capturing();
}

std::optional<std::string> AudioRecordingManager::active_binding_id() {
  std::lock_guard lock(active_recording_mutex_);
  if (!active_recording_) return std::nullopt;
  return active_recording_->binding_id;
}

// The name outlives the stream: closing does not clear it. It is empty before the first successful
// open, or if the device gave no name.
std::optional<std::string> AudioRecordingManager::microphone_name() {
  std::lock_guard lock(opened_microphone_name_mutex_);
  return opened_microphone_name_;
}

// Pausing closes the clock's segment and resuming opens a new one, so paused time is left out.
std::chrono::nanoseconds AudioRecordingManager::recording_elapsed() {
  std::lock_guard lock(recording_clock_mutex_);
  return recording_clock_.elapsed(now());
}

// A microphone error takes precedence; the call recorder is asked only while call audio is part of
// the recording. It locks the recorders itself, so stop_recording calls it before taking those
// mutexes.
std::optional<std::string> AudioRecordingManager::capture_error() {
  {
    std::lock_guard lock(recorder_mutex_);
    if (recorder_) {
      if (auto e = recorder_->last_error()) return e;
    }
  }
  if (read_flag(call_audio_active_mutex_, call_audio_active_)) {
    std::lock_guard lock(system_recorder_mutex_);
    if (system_recorder_) return system_recorder_->last_error();
  }
  return std::nullopt;
}

bool AudioRecordingManager::is_stream_open() { return read_flag(stream_open_mutex_, stream_open_); }

// Tells that the recorder has been created, not that it is capturing. Once created it is kept
// across later streams.
bool AudioRecordingManager::has_call_audio_recorder() {
  std::lock_guard lock(system_recorder_mutex_);
  return system_recorder_.has_value();
}

// ---- Streams and sample routing -------------------------------------------------------------

namespace {

// The default input for none or "default", else the first listed device of exactly that name.
Result<pa::DevicePtr> find_input_device(const std::optional<std::string>& name, const char* no_default,
                                        const char* not_listed) {
  if (!name || is_default_device_name(*name)) {
    auto device = pa::host()->default_input_device();
    if (!device) return Err(no_default);
    return device;
  }
  // Names are compared exactly here, including case. With two devices of the same name, the one
  // listed first is taken.
  auto devices = aa::enumerate_input_devices();
  if (!devices) return Err(devices.error());
  for (auto& entry : *devices) {
    if (entry.name == *name) return entry.device;
  }
  return Err(not_listed);
}

}  // namespace

// Opens the selected microphone, or succeeds at once if the stream is open. On failure
// stream_open_ stays false, but recorders already created are kept for the next attempt.
Status AudioRecordingManager::open_microphone_stream() {
  std::lock_guard stream(stream_open_mutex_);
  if (stream_open_) {
    QH_DEBUG(kLogTarget, "Microphone stream already active");
    return {};
  }
  const steady_time t = now();
  const AudioSettings settings = read_audio_settings(app_handle_);
  QH_DEBUG(kLogTarget, "System audio settings check: enabled={}, available={}", settings.system_audio_enabled, true);

  if (settings.ai_scribe_enabled && settings.system_audio_enabled) {
    std::lock_guard lock(system_recorder_mutex_);
    if (!system_recorder_) {
      // The callbacks capture copies of the handle and the shared source instead of this, so they
      // do not refer to the manager itself.
      auto app = app_handle_;
      auto source = call_audio_source_;
      auto recorder = sa::SystemAudioRecorder()
                          .with_wait_limits(options_.call_audio_limits)
                          .set_level_callback([app, source](std::vector<float> levels) {
                            if (auto token = source->get()) emit_mic_level(app, *token, true, levels);
                          })
                          .set_sample_callback([app, source](std::vector<float> samples) {
                            auto token = source->get();
                            if (!token) return;
                            if (auto chunked = app.state<ChunkedAudioSink>()) {
                              if (auto e = chunked->add_mixed_audio(std::move(samples), true, *token)) {
                                QH_ERROR(kLogTarget, "Failed to add system mixed audio: {}", *e);
                              }
                            }
                          });
      // A failure is not an error of the stream: microphone recordings remain possible, and
      // creation is tried again at the next open.
      if (recorder.initialize()) {
        system_recorder_.emplace(std::move(recorder));
        QH_INFO(kLogTarget, "System audio recorder initialized successfully");
      }
    }
  }

  const std::filesystem::path vad_path = app_handle_.resource_path(kVadResource);
  std::lock_guard rec(recorder_mutex_);
  // The recorder and its detector are created once and reused, so the model is not loaded for
  // every recording.
  if (!recorder_) {
    auto detector = options_.detector_factory(vad_path);
    if (!detector) {
      return Err(fmt::format("Failed to create SileroVad: {}", audio_toolkit::vad::vad_create_error(detector.error())));
    }
    auto app = app_handle_;
    auto source = microphone_source_;
    recorder_.emplace(aa::AudioRecorder()
                          .with_detector(std::move(*detector))
                          .with_level_callback([app, source](std::vector<float> levels) {
                            if (auto token = source->get()) emit_mic_level(app, *token, false, levels);
                          })
                          .with_sample_callback([app, source](std::vector<float> samples) {
                            auto token = source->get();
                            if (!token) return;
                            // The cloud sink is offered the samples first; when it takes them, the
                            // chunked sink gets nothing. They are moved only in the second call,
                            // because a refusal must leave them intact.
                            if (auto cloud = app.state<CloudAudioSink>(); cloud && cloud->push_audio(samples)) return;
                            if (auto chunked = app.state<ChunkedAudioSink>()) {
                              if (auto e = chunked->add_microphone_audio(std::move(samples), *token)) {
                                QH_ERROR(kLogTarget, "Failed to add microphone mixed audio: {}", *e);
                              }
                            }
                          }));
  }

  // Looked up at every open, so a changed microphone selection takes effect although the recorder
  // object stays the same.
  auto device = find_input_device(settings.selected_microphone, "No microphone is available.",
                                  "Selected microphone is unavailable. Choose another input.");
  if (!device) return Err(device.error());
  std::optional<std::string> device_name;
  if (auto n = (*device)->name()) device_name = *n;
  if (auto opened = recorder_->open(*device); !opened) {
    return Err(fmt::format("Failed to open recorder: {}", opened.error()));
  }
  // Written directly because stream_open_mutex_ is already held; write_flag would try to lock it
  // again.
  stream_open_ = true;
  {
    std::lock_guard lock(opened_microphone_name_mutex_);
    opened_microphone_name_ = device_name;
  }
  bool dual = false;
  {
    std::lock_guard lock(system_recorder_mutex_);
    dual = system_recorder_.has_value();
  }
  const std::chrono::duration<double, std::milli> took = now() - t;
  QH_INFO(kLogTarget, "Audio stream initialized in {:.4f}ms - {}", took.count(),
          dual ? "with system audio (dual capture)" : "microphone only");
  return {};
}

// Does nothing when the stream is closed, so stop, discard and the destructor can call it without
// checking. It also stops recorders that are still marked as recording.
void AudioRecordingManager::close_microphone_stream() {
  std::lock_guard stream(stream_open_mutex_);
  if (!stream_open_) return;
  const bool was_recording = read_flag(recording_mutex_, recording_);
  if (read_flag(call_audio_active_mutex_, call_audio_active_)) {
    std::lock_guard lock(system_recorder_mutex_);
    if (system_recorder_) (void)system_recorder_->stop();
  }
  {
    std::lock_guard lock(recorder_mutex_);
    // The recorder is closed but not destroyed, so the next open finds it with its detector
    // loaded.
    if (recorder_) {
      if (was_recording) (void)recorder_->stop();
      recorder_->close();
    }
  }
  write_flag(recording_mutex_, recording_, false);
  write_flag(call_audio_active_mutex_, call_audio_active_, false);
  stream_open_ = false;
  // With the tokens gone, a buffer that still arrives is dropped by the callbacks.
  microphone_source_->set(std::nullopt);
  call_audio_source_->set(std::nullopt);
  QH_DEBUG(kLogTarget, "Microphone stream stopped");
}

// Makes an open stream pick up a changed device; a closed one needs nothing, as the next open
// reads the settings anyway. If opening fails, the stream stays closed and the error is returned.
Status AudioRecordingManager::reopen_microphone_stream() {
  if (!read_flag(stream_open_mutex_, stream_open_)) return {};
  close_microphone_stream();
  return open_microphone_stream();
}

// ---- Microphone level preview ---------------------------------------------------------------

Status AudioRecordingManager::start_mic_level_preview(const std::string& preview_id,
                                                      const std::optional<std::string>& device_name) {
  std::lock_guard slot(mic_preview_mutex_);
  // A repeated request with the same id keeps the running preview, even if it names another
  // device.
  if (mic_preview_ && mic_preview_->owner_key == preview_id) return {};
  if (is_recording()) return Err("Finish recording before trying the microphone preview.");
  // The preview of another owner is closed before the new device is tried. If the new one then
  // fails, no preview is left running.
  if (mic_preview_) {
    mic_preview_->recorder.close();
    mic_preview_.reset();
  }
  auto app = app_handle_;
  // Only a level callback is set, so the preview delivers no samples to the sinks. The id is
  // copied into the callback, letting the receiver ignore events of a preview it has replaced.
  auto recorder = aa::AudioRecorder().with_level_callback([app, owner = preview_id](std::vector<float> levels) {
    ojson payload = ojson::object();
    payload["previewId"] = owner;
    ojson list = ojson::array();
    for (float l : levels) list.push_back(l);
    payload["levels"] = std::move(list);
    app.emit("mic-preview-level", payload);
  });
  const std::optional<std::string> name =
      device_name ? device_name : read_audio_settings(app_handle_).selected_microphone;
  // Stays empty for the default microphone and is passed to open like that; a named device that is
  // not listed is an error rather than a fall back to the default.
  pa::DevicePtr device;
  if (name && !is_default_device_name(*name)) {
    auto devices = aa::enumerate_input_devices();
    if (!devices) return Err(devices.error());
    for (auto& entry : *devices) {
      if (entry.name == *name) {
        device = entry.device;
        break;
      }
    }
    if (!device) return Err("Selected microphone is unavailable.");
  }
  QH_TRY_STATUS(recorder.open(device));
  if (auto started = recorder.start(false); !started) {
    // The device is already open at this point and has to be released before the error is
    // returned.
    recorder.close();
    return started;
  }
  mic_preview_.emplace(MicPreview{preview_id, std::move(recorder)});
  return {};
}

// Acts only for the owner, so a late stop for a replaced preview does not end its successor.
void AudioRecordingManager::stop_mic_level_preview(const std::string& preview_id) {
  std::lock_guard slot(mic_preview_mutex_);
  if (mic_preview_ && mic_preview_->owner_key == preview_id) {
    mic_preview_->recorder.close();
    mic_preview_.reset();
  }
}

void AudioRecordingManager::stop_any_mic_preview() {
  std::lock_guard slot(mic_preview_mutex_);
  if (mic_preview_) {
    mic_preview_->recorder.close();
    mic_preview_.reset();
  }
}

}  // namespace qh::managers::audio
