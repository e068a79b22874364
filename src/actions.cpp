#include "actions.hpp"

#include <atomic>
#include <thread>

#include "audio_feedback.hpp"
#include "audio_toolkit/dictation_format.hpp"
#include "audio_toolkit/unicode.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "managers/audio.hpp"
#include "managers/chunked_transcription.hpp"
#include "managers/last_scribe_cache.hpp"
#include "managers/streaming.hpp"
#include "managers/user_session.hpp"
#include "platform/app_handle.hpp"
#include "settings.hpp"
#include "wiring/settings_services.hpp"
#include "shortcut.hpp"

namespace qh::actions {

namespace {

using dictation::TrayIconState;
using managers::audio::AudioRecordingManager;
using managers::chunked_transcription::ChunkedTranscriptionManager;
using managers::streaming::StreamingManager;
using managers::streaming::StreamingMode;
using Clock = std::chrono::steady_clock;

constexpr const char* kLogTarget = "actions";
constexpr const char* kPrepareFailed =
    "Could not prepare local speech recognition. Check the installed speech model and try again.";
constexpr const char* kNoSpeech = "No speech was detected. Check your microphone and try again.";
constexpr const char* kNoAudio = "No audio was captured. Check microphone access and your selected microphone.";
constexpr const char* kLocalFailed =
    "Couldn\u2019t transcribe this recording. Check your recording model and microphone in Settings.";
constexpr const char* kWorkspaceFailed = "Transcription failed. Please check your model and try again.";
constexpr const char* kRecoverySaved =
    "Some audio could not be transcribed. An incomplete transcript is saved in My notes on this device. Review its "
    "marked gaps before using it.";
constexpr const char* kRecoveryNotSaved =
    "Some audio could not be transcribed, and the recovery note could not be saved. Copy the transcript from Home "
    "before starting another recording.";

std::atomic<std::int64_t> g_delayed_finish_ms{30'000};

std::string elapsed_text(Clock::time_point since) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since).count();
  return fmt::format("{:.3}ms", static_cast<double>(us) / 1000.0);
}

void show_main_window(const AppHandle& app) {
  auto window = app.window("main");
  if (!window) {
    QH_DEBUG(kLogTarget, "Main window not found");
    return;
  }
  if (auto shown = window->show(); !shown) QH_ERROR(kLogTarget, "Failed to show window: {}", shown.error());
  if (auto focused = window->set_focus(); !focused) QH_ERROR(kLogTarget, "Failed to focus window: {}", focused.error());
}

// The indicators of overlay, tray and companion; every call is skipped when none is registered.
struct Indicators {
  std::shared_ptr<dictation::RecordingIndicators> impl;
  const AppHandle& app;
  explicit Indicators(const AppHandle& a) : impl(a.state<dictation::RecordingIndicators>()), app(a) {}
  void tray(TrayIconState s) const {
    if (impl) impl->set_tray_state(app, s);
  }
  void overlay(std::string_view state, const std::optional<std::string>& session_id = std::nullopt) const {
    if (impl) impl->set_overlay_state(app, state, session_id);
  }
  void hide() const {
    if (impl) impl->hide_overlay(app);
  }
  void copied() const {
    if (impl) impl->show_copied_overlay(app);
  }
  void error(const OperationContext& context, const std::string& message) const {
    if (impl) (void)impl->report_recording_error(app, context, message);
  }
  void finish_transcript(const OperationContext& context, const std::string& text) const {
    if (impl) impl->companion_finish_transcript(app, context, text);
  }
  void refresh() const {
    if (impl) impl->refresh_companion(app);
  }
};

void release_target(const AppHandle& app, const OperationContext& context) {
  if (auto targets = app.state<dictation::PasteTargets>()) targets->release_target_for_operation(context.operation_id);
}

// The endings of the task.
void release_and_hide(const AppHandle& app, UserSession& session, const OperationContext& context) {
  release_target(app, context);
  Indicators(app).hide();
  Indicators(app).tray(TrayIconState::Idle);
  session.complete_operation(context);
}

void release_and_mark(const AppHandle& app, UserSession& session, const OperationContext& context) {
  release_target(app, context);
  Indicators(app).overlay("unavailable");
  Indicators(app).tray(TrayIconState::Idle);
  session.complete_operation(context);
}

void hide_ending(const AppHandle& app, UserSession& session, const OperationContext& context) {
  Indicators(app).hide();
  Indicators(app).tray(TrayIconState::Idle);
  session.complete_operation(context);
}

void recovery_ending(const AppHandle& app, UserSession& session, const OperationContext& context) {
  release_target(app, context);
  session.complete_operation(context);
  Indicators(app).tray(TrayIconState::Idle);
  Indicators(app).refresh();
}

ojson with_context(const OperationContext& context, const char* key, ojson value) {
  ojson payload = ojson::object();
  payload["context"] = to_json(context);
  payload[key] = std::move(value);
  return payload;
}

void emit_workspace_transcript(const AppHandle& app, const OperationContext& context, const std::string& text) {
  ojson data = ojson::object();
  data["id"] = Uuid::new_v4().to_string();
  data["transcript"] = text;
  app.emit("workspace-transcript", with_context(context, "data", std::move(data)));
}

void emit_workspace_error(const AppHandle& app, const OperationContext& context, const std::string& message) {
  ojson data = ojson::object();
  data["message"] = message;
  app.emit("workspace-recording-error", with_context(context, "data", std::move(data)));
}

std::string format_for_delivery(const settings::AppSettings& s, const std::string& text) {
  auto formatter = audio_toolkit::build_dictation_formatter(s.dictation_macros, s.custom_words);
  (void)audio_toolkit::format_dictation(formatter, text);
  (void)audio_toolkit::finish_dictation_format(formatter);
  if (audio_toolkit::unicode::trim_white_space(formatter.output).empty()) return text;
  return formatter.output;
}

// The result of the local route.
struct LocalResult {
  enum class Kind { Text, Incomplete, Error, NoSamples } kind = Kind::NoSamples;
  std::string text;
};

}  // namespace

// ---- Actions ----------------------------------------------------------------------------------

bool TestAction::start(const AppHandle& app, const std::string& binding_id, const std::string& shortcut_text) {
  QH_INFO(kLogTarget, "Shortcut ID '{}': Started - {} (App: {})", binding_id, shortcut_text, app.shell().config().identifier);
  return true;
}

void TestAction::stop(const AppHandle& app, const std::string& binding_id, const std::string& shortcut_text) {
  QH_DEBUG(kLogTarget, "Shortcut ID '{}': Stopped - {} (App: {})", binding_id, shortcut_text,
           app.shell().config().identifier);
}

bool TranscribeAction::start(const AppHandle& app, const std::string& binding_id, const std::string&) {
  const auto started_at = Clock::now();
  QH_DEBUG(kLogTarget, "TranscribeAction::start called for binding: {}", binding_id);

  auto session = app.state<UserSession>();
  if (!session || !session->get_current_user()) {
    QH_ERROR(kLogTarget, "Shortcut blocked: User is not authenticated");
    show_main_window(app);
    return false;
  }
  auto indicators = app.state<dictation::RecordingIndicators>();
  if (indicators && indicators->is_rehearsing(app)) {
    app.emit("walkthrough-shortcut", nullptr);
    return false;
  }
  if (indicators) {
    if (auto not_ready = indicators->check_recording_readiness(app)) {
      show_main_window(app);
      ojson payload = ojson::object();
      payload["message"] = not_ready->message;
      payload["permissions"] = not_ready->needs_permissions;
      app.emit("recording-setup-needed", payload);
      return false;
    }
  }
  auto begun = session->begin_recording_operation(true);
  if (!begun) {
    QH_ERROR(kLogTarget, "Shortcut blocked: User is not authenticated");
    return false;
  }
  const OperationContext context = *begun;
  const std::string operation_id = context.operation_id.to_string();

  if (indicators) indicators->companion_begin_transcript(app, context);
  const auto s = settings::read_settings(app);

  // Paste target.
  bool attempted = false;
  if (binding_id != "workspace") {
    auto insertion = app.state<dictation::TextInsertion>();
    attempted = !(insertion && insertion->is_own_window_focused(app));
  }
  if (auto targets = app.state<dictation::PasteTargets>()) {
    const bool captured =
        targets->capture_paste_target(context.operation_id, attempted, s.compatibility_paste_enabled).has_value();
    QH_INFO("clipboard", "Insertion capture operation={} source={} attempted={} captured={}", operation_id, binding_id,
            attempted, captured);
  }

  const bool with_call_audio = s.system_audio_enabled && s.ai_scribe_enabled;
  auto audio = app.state<AudioRecordingManager>();
  const auto token = session->get_auth_token();
  auto streaming = app.state<StreamingManager>();
  auto chunked = app.state<ChunkedTranscriptionManager>();
  auto cloud = app.state<dictation::CloudDictationRoute>();

  std::optional<std::string> session_id;
  const bool local = s.ai_scribe_enabled || s.privacy_mode_enabled || !token;
  if (local) {
    if (!chunked) {
      session_id.reset();
    } else if (with_call_audio) {
      QH_INFO(kLogTarget, "Using rolling mixed transcription for system-audio recording");
      if (streaming) streaming->cancel_active_session();
      auto id = chunked->start_mixed_session(context);
      if (!id) {
        QH_ERROR(kLogTarget, "Failed to start mixed transcription session: {}", id.error());
      } else {
        session_id = *id;
      }
    } else {
      if (streaming && binding_id != "workspace") {
        if (auto started = streaming->start_session(binding_id, context); !started) {
          QH_ERROR(kLogTarget, "Failed to start streaming session: {}", started.error());
        }
      }
      auto id = chunked->start_session(context);
      if (!id) {
        QH_ERROR(kLogTarget, "Failed to start chunked transcription session: {}", id.error());
      } else {
        session_id = *id;
      }
    }
  } else if (cloud) {
    if (auto started = cloud->start(app, binding_id, attempted, *token); started) {
      session_id = operation_id;
    } else {
      QH_ERROR(kLogTarget, "Failed to start cloud dictation: {}", started.error());
    }
  }

  if (!session_id) {
    if (streaming) streaming->cancel_active_session();
    release_target(app, context);
    if (indicators) (void)indicators->report_recording_error(app, context, kPrepareFailed);
    session->complete_operation(context);
    return false;
  }

  if (indicators) {
    indicators->build_tray_menu(app, TrayIconState::Recording, std::string("00:00"));
    (void)indicators->set_tray_title(app, "00:00");
    indicators->set_overlay_state(app, "recording", session_id);
  }

  const auto capture_at = Clock::now();
  const bool recording = audio && audio->start_recording(binding_id, with_call_audio, context.operation_id);
  if (recording) {
    QH_DEBUG(kLogTarget, "Recording started in {}", elapsed_text(capture_at));
    if (indicators) indicators->refresh_companion(app);
    audio_feedback::schedule_start_sound(app);
  } else {
    session->complete_operation(context);
    if (cloud) cloud->cancel_session();
    if (streaming) streaming->cancel_active_session();
    if (chunked) chunked->cancel_session(std::nullopt);
    release_target(app, context);
    if (indicators) {
      indicators->hide_overlay(app);
      indicators->set_tray_state(app, TrayIconState::Idle);
    }
    QH_DEBUG(kLogTarget, "Failed to start recording");
    if (indicators) indicators->companion_note_overlay_state(app, "unavailable");
  }
  QH_DEBUG(kLogTarget, "TranscribeAction::start completed in {}", elapsed_text(started_at));
  return recording;
}

void TranscribeAction::stop(const AppHandle& app, const std::string& binding_id, const std::string& shortcut_text) {
  const auto started_at = Clock::now();
  QH_DEBUG(kLogTarget, "TranscribeAction::stop called for binding: {}", binding_id);
  auto audio = app.state<AudioRecordingManager>();
  auto session = app.state<UserSession>();
  auto current = session ? session->current_operation() : std::nullopt;
  if (!current) {
    QH_DEBUG(kLogTarget, "Ignoring stop without an active recording context");
    return;
  }
  constexpr std::string_view kOperationPrefix = "operation:";
  if (shortcut_text.size() >= 10 && shortcut_text.starts_with(kOperationPrefix)) {
    if (shortcut_text.substr(kOperationPrefix.size()) != current->operation_id.to_string()) return;
  }
  if (!session->begin_operation_stop(*current)) return;

  Indicators indicators(app);
  indicators.tray(TrayIconState::Transcribing);
  indicators.overlay("transcribing");
  audio_feedback::advance_start_sound_generation();
  audio_feedback::play_resource_sound(app, audio_feedback::kStopSound, std::nullopt);

  app.runtime().spawn_blocking([app, binding_id, context = *current, session, audio] {
    run_transcription_task(app, binding_id, context, session, audio);
  });
  QH_DEBUG(kLogTarget, "TranscribeAction::stop completed in {}", elapsed_text(started_at));
}

const std::map<std::string, std::shared_ptr<ShortcutAction>>& ACTION_MAP() {
  static const std::map<std::string, std::shared_ptr<ShortcutAction>> kMap = {
      {"transcribe", std::make_shared<TranscribeAction>()},
      {"test", std::make_shared<TestAction>()},
  };
  return kMap;
}

void finish_recording(const AppHandle& app) {
  QH_INFO("commands", "finish_recording called from overlay");
  auto recording = app.state<settings::RecordingStatus>();
  const bool is_recording = recording && recording->is_recording();
  QH_DEBUG("commands", "Audio manager is_recording: {}", is_recording ? "true" : "false");
  if (!is_recording) {
    QH_DEBUG("commands", "No active recording, nothing to finish");
    return;
  }
  const auto& map = ACTION_MAP();
  if (auto it = map.find("transcribe"); it != map.end()) {
    it->second->stop(app, recording->active_binding_id().value_or("transcribe"), "finished_from_controls");
  }
  if (auto toggles = app.state<shortcut::ShortcutToggleStates>()) toggles->set_all_off();
}

// ---- The transcription task -------------------------------------------------------------------

void set_delayed_finish_delay(std::chrono::milliseconds delay) { g_delayed_finish_ms.store(delay.count()); }

void spawn_operation_task(const AppHandle& app, std::shared_ptr<UserSession> session, OperationContext context) {
  const auto delay = std::chrono::milliseconds(g_delayed_finish_ms.load());
  app.runtime().co_spawn([app, session, context, delay]() -> rt::asio::awaitable<void> {
    co_await rt::sleep_for(delay);
    if (session->validate_operation_context(context)) release_and_hide(app, *session, context);
  });
}

void run_transcription_task(AppHandle app, std::string binding_id, OperationContext context,
                            std::shared_ptr<UserSession> session, std::shared_ptr<AudioRecordingManager> audio) {
  QH_DEBUG(kLogTarget, "Starting async transcription task for binding: {}", binding_id);
  if (!session || !session->validate_operation_context(context)) return;
  managers::audio::StopOutcome stopped;
  if (audio) stopped = audio->stop_recording(binding_id, context.operation_id);
  if (!session->validate_operation_context(context)) return;
  (void)settings::read_settings(app);

  if (auto cloud = app.state<dictation::CloudDictationRoute>()) {
    if (cloud->finish(app, binding_id, context, session)) return;
  }

  // Local route.
  auto streaming = app.state<StreamingManager>();
  const StreamingMode mode = streaming ? streaming->session_mode(context) : StreamingMode::Disabled;
  if (!session->validate_operation_context(context)) return;
  const auto stop_at = Clock::now();
  const auto route_at = Clock::now();

  auto chunked = app.state<ChunkedTranscriptionManager>();
  LocalResult result;
  if (!stopped.stopped) {
    result.kind = LocalResult::Kind::NoSamples;
  } else if (!chunked) {
    result.kind = LocalResult::Kind::Error;
    result.text = stopped.error.value_or("Chunked transcription manager unavailable for rolling recording");
  } else {
    if (stopped.error) {
      QH_ERROR(kLogTarget, "Capture stopped with an error: {}", *stopped.error);
      chunked->mark_capture_interrupted(context);
    } else {
      QH_DEBUG(kLogTarget, "Rolling mixed recording stopped in {}", elapsed_text(stop_at));
    }
    auto finished = chunked->finish_session(context);
    if (!finished) {
      result.kind = LocalResult::Kind::Error;
      result.text = "Recording session is no longer available";
    } else {
      result.kind = finished->incomplete ? LocalResult::Kind::Incomplete : LocalResult::Kind::Text;
      result.text = std::move(finished->text);
    }
  }

  Indicators indicators(app);
  if (result.kind == LocalResult::Kind::Incomplete) {
    if (!session->validate_operation_context(context)) return;
    if (streaming) streaming->cancel_session_for(context);
    indicators.finish_transcript(context, result.text);
    auto saved = session->save_incomplete_transcript_for_operation(context, app, result.text);
    if (!session->validate_operation_context(context)) return;
    std::string message;
    if (saved) {
      ojson data = ojson::object();
      data["id"] = std::to_string(*saved);
      app.emit("recording-recovery-saved", with_context(context, "data", std::move(data)));
      message = kRecoverySaved;
    } else {
      QH_ERROR(kLogTarget, "Could not save incomplete transcript: {}", saved.error());
      message = kRecoveryNotSaved;
    }
    indicators.error(context, message);
    recovery_ending(app, *session, context);
    return;
  }

  std::optional<managers::streaming::StreamingSessionSummary> summary;
  if (streaming) summary = streaming->finish_session(context);
  if (result.kind == LocalResult::Kind::Text) indicators.finish_transcript(context, result.text);

  if (binding_id == "workspace") {
    if (!session->validate_operation_context(context)) return;
    if (result.kind == LocalResult::Kind::Text && !audio_toolkit::unicode::trim_white_space(result.text).empty()) {
      emit_workspace_transcript(app, context, result.text);
      return;
    }
    const std::string message = result.kind == LocalResult::Kind::Error ? kWorkspaceFailed : kNoSpeech;
    indicators.error(context, message);
    emit_workspace_error(app, context, message);
    hide_ending(app, *session, context);
    return;
  }

  if (result.kind == LocalResult::Kind::NoSamples) {
    QH_DEBUG(kLogTarget, "No samples retrieved from recording stop");
    indicators.error(context, kNoAudio);
    bool emitted = false;
    if (streaming && summary) emitted = managers::streaming::emit_streaming_session_complete(app, *summary, summary->transcript);
    if (mode == StreamingMode::RealTime && emitted) {
      spawn_operation_task(app, session, context);
      return;
    }
    release_and_hide(app, *session, context);
    return;
  }

  if (!session->validate_operation_context(context)) return;
  bool handed_over = false;
  auto cancel_step = [&] {
    if (summary) {
      ojson payload = ojson::object();
      payload["sessionId"] = summary->session_id;
      app.emit("streaming-session-cancelled", payload);
    }
    release_and_mark(app, *session, context);
    handed_over = true;
  };
  if (result.kind == LocalResult::Kind::Text && streaming && summary) {
    const bool emitted = managers::streaming::emit_streaming_session_complete(app, *summary, result.text);
    if (mode == StreamingMode::RealTime && emitted) {
      spawn_operation_task(app, session, context);
      handed_over = true;
    } else if (mode == StreamingMode::RealTime) {
      cancel_step();
    }
  } else if (mode == StreamingMode::RealTime) {
    cancel_step();
  }

  if (result.kind == LocalResult::Kind::Error) {
    QH_ERROR(kLogTarget, "Recording transcription failed: {}", result.text);
    indicators.error(context, kLocalFailed);
    if (!handed_over) release_and_mark(app, *session, context);
    return;
  }

  QH_DEBUG(kLogTarget, "Transcription completed in {} ({} chars)", elapsed_text(route_at), result.text.size());
  if (result.text.empty()) {
    indicators.error(context, kNoSpeech);
    if (!handed_over) release_and_hide(app, *session, context);
    return;
  }
  if (mode == StreamingMode::Accumulating) {
    QH_DEBUG(kLogTarget, "Accumulating mode complete, AI generation will handle pasting");
    return;
  }
  if (mode == StreamingMode::RealTime) {
    QH_DEBUG(kLogTarget, "Real-time streaming complete, chunks already pasted");
    return;
  }
  const auto s = settings::read_settings(app);
  if (s.ai_scribe_enabled) {
    const std::string id = Uuid::new_v4().to_string();
    if (auto copied = session->cache_and_copy_note_for_operation(context, app, result.text); !copied) {
      if (!session->validate_operation_context(context)) return;
      QH_ERROR(kLogTarget, "Could not preserve transcript on clipboard: {}", copied.error());
    }
    QH_DEBUG(kLogTarget, "Emitting quillharbor-push-transcript (id={}, len={})", id, result.text.size());
    ojson payload = ojson::object();
    payload["context"] = to_json(context);
    payload["id"] = id;
    payload["transcript"] = result.text;
    app.emit("quillharbor-push-transcript", payload);
    return;
  }

  const std::string delivered = format_for_delivery(s, result.text);
  auto cache = app.state<LastScribeCache>();
  app.post_to_main([app, context, delivered, session, cache] {
    insert_transcript_on_main_thread(app, context, delivered, session, cache);
  });
}

// ---- Delivery ----------------------------------------------------------------------------------

namespace {

void show_outcome(const AppHandle& app, const OperationContext& context, dictation::InsertionOutcome outcome) {
  Indicators indicators(app);
  switch (outcome) {
    case dictation::InsertionOutcome::PastedVerified:
      indicators.overlay("inserted");
      break;
    case dictation::InsertionOutcome::PasteSentUnverified:
      indicators.overlay("sent");
      break;
    case dictation::InsertionOutcome::ClipboardReady:
      indicators.copied();
      break;
  }
  release_target(app, context);
}

Result<dictation::InsertionOutcome> paste(const AppHandle& app, const OperationContext& context,
                                          const std::string& text, const std::shared_ptr<UserSession>& session) {
  if (auto insertion = app.state<dictation::TextInsertion>()) {
    return insertion->paste_text_into_target(text, app, session, context, false);
  }
  return Err(std::string("Text insertion is unavailable"));
}

}  // namespace

void insert_transcript_on_main_thread(const AppHandle& app, const OperationContext& context, const std::string& text,
                                      const std::shared_ptr<UserSession>& session,
                                      const std::shared_ptr<LastScribeCache>& cache, bool cloud) {
  if (!session->validate_operation_context(context)) return;
  auto outcome = paste(app, context, text, session);
  if (!session->validate_operation_context(context)) return;
  if (cache) cache->set(context.user_id, text, std::nullopt);
  if (outcome) {
    show_outcome(app, context, *outcome);
  } else {
    if (cloud) {
      QH_ERROR(kLogTarget, "Cloud paste insertion failed: {}", outcome.error());
    } else {
      QH_ERROR(kLogTarget, "Text insertion failed: {}", outcome.error());
    }
    Indicators(app).error(context, kInsertFailedMessage);
  }
  Indicators(app).tray(TrayIconState::Idle);
  session->complete_operation(context);
}

void deliver_live_result(const AppHandle& app, const OperationContext& context,
                         const std::shared_ptr<UserSession>& session, const dictation::LiveFinishResult& result) {
  if (!session->validate_operation_context(context)) return;
  if (result.text.empty()) {
    Indicators(app).error(context, kNoSpeech);
    release_and_hide(app, *session, context);
    return;
  }
  Indicators(app).finish_transcript(context, result.text);
  if (auto cache = app.state<LastScribeCache>()) cache->set(context.user_id, result.text, std::nullopt);
  if (result.delivered) {
    show_outcome(app, context, result.outcome);
    Indicators(app).tray(TrayIconState::Idle);
    session->complete_operation(context);
    return;
  }
  app.post_to_main([app, context, session, text = result.text, copy_only = result.copy_only] {
    insert_live_fallback_on_main_thread(app, context, text, session, copy_only);
  });
}

void insert_live_fallback_on_main_thread(const AppHandle& app, const OperationContext& context,
                                         const std::string& text, const std::shared_ptr<UserSession>& session,
                                         bool copy_only) {
  if (!session->validate_operation_context(context)) return;
  if (copy_only) {
    auto insertion = app.state<dictation::TextInsertion>();
    Status written = insertion ? insertion->write_text_verified(app, text)
                               : Status(Err(std::string("Text insertion is unavailable")));
    if (written) {
      Indicators(app).copied();
      release_target(app, context);
    } else {
      // The text did not reach the clipboard: say so instead of claiming it is there.
      QH_ERROR(kLogTarget, "Cloud live fallback insertion failed: {}", written.error());
      Indicators(app).error(context, kInsertFailedMessage);
    }
  } else {
    auto outcome = paste(app, context, text, session);
    if (outcome) {
      show_outcome(app, context, *outcome);
    } else {
      QH_ERROR(kLogTarget, "Cloud live fallback insertion failed: {}", outcome.error());
      Indicators(app).error(context, kInsertFailedMessage);
    }
  }
  Indicators(app).tray(TrayIconState::Idle);
  session->complete_operation(context);
}

void deliver_cloud_clip(const AppHandle& app, const std::string& binding_id, const OperationContext& context,
                        const std::shared_ptr<UserSession>& session, const Result<std::string>& text) {
  Indicators indicators(app);
  if (!text) {
    QH_ERROR(kLogTarget, "Cloud Paste dictation failed: {}", text.error());
    if (!session->validate_operation_context(context)) return;
    const bool held = text.error().size() > 15 && text.error().starts_with("OFFLINE_PENDING:");
    if (held) app.emit("dictation-offline-pending", nullptr);
    const std::string message = held ? kCloudOfflineMessage : kCloudFailedMessage;
    indicators.error(context, message);
    if (binding_id == "workspace") emit_workspace_error(app, context, message);
    release_and_mark(app, *session, context);
    return;
  }
  if (!session->validate_operation_context(context)) return;
  if (binding_id == "workspace") {
    if (!audio_toolkit::unicode::trim_white_space(*text).empty()) {
      indicators.finish_transcript(context, *text);
      emit_workspace_transcript(app, context, *text);
    } else {
      indicators.error(context, kNoSpeech);
      emit_workspace_error(app, context, kNoSpeech);
      hide_ending(app, *session, context);
    }
    return;
  }
  if (text->empty()) {
    indicators.error(context, kNoSpeech);
    release_and_hide(app, *session, context);
    return;
  }
  indicators.finish_transcript(context, *text);
  app.post_to_main([app, context, session, cache = app.state<LastScribeCache>(), t = *text] {
    insert_transcript_on_main_thread(app, context, t, session, cache, true);
  });
}

void deliver_cloud_live_failure(const AppHandle& app, const std::string& binding_id, const OperationContext& context,
                                const std::shared_ptr<UserSession>& session, const std::string& error,
                                const std::string& text) {
  QH_ERROR(kLogTarget, "Cloud live dictation was cut short: {}", error);
  if (!session->validate_operation_context(context)) return;
  Indicators indicators(app);
  std::string message = kCloudFailedMessage;
  if (!audio_toolkit::unicode::trim_white_space(text).empty()) {
    indicators.finish_transcript(context, text);
    if (auto cache = app.state<LastScribeCache>()) cache->set(context.user_id, text, std::nullopt);
    auto insertion = app.state<dictation::TextInsertion>();
    const bool copied = insertion && app.run_on_main([&] { return insertion->write_text_verified(app, text).has_value(); },
                                                     std::chrono::seconds(5))
                                         .value_or(false);
    if (copied) message = kCloudInterruptedMessage;
  }
  indicators.error(context, message);
  if (binding_id == "workspace") emit_workspace_error(app, context, message);
  release_and_mark(app, *session, context);
}

}  // namespace qh::actions
