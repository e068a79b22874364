/*
 * Runs dictation from shortcut bindings, from first check to result. Starting passes the user,
 * rehearsal and readiness checks, opens an operation in `UserSession`, begins a route and then
 * starts capture; once the operation is open, a failed start must complete it and undo what was
 * begun. Stopping marks the operation as stopping, updates tray and overlay, and leaves the slow
 * work to a task on the blocking pool. The task ends capture and finishes the cloud or local
 * route, checking between steps that its operation is still current. The actions keep no data, so
 * the session's operation is what links a stop to its start.
 */
#include "actions.hpp"

#include <thread>

#include "audio_feedback.hpp"
#include "core/log.hpp"
#include "dictation/local_route.hpp"
#include "managers/audio.hpp"
#include "managers/chunked_transcription.hpp"
#include "managers/streaming.hpp"
#include "managers/user_session.hpp"
#include "platform/app_handle.hpp"
#include "ports/companion_windows.hpp"
#include "ports/settings_services.hpp"
#include "settings.hpp"
#include "shortcut.hpp"

namespace qh::actions {

namespace {

using dictation::ResultKind;
using dictation::Route;
using managers::audio::AudioRecordingManager;
using managers::chunked_transcription::ChunkedTranscriptionManager;
using managers::streaming::StreamingManager;
using managers::streaming::StreamingMode;
using Clock = std::chrono::steady_clock;

constexpr const char* kLogTarget = "actions";
constexpr const char* kPrepareFailed =
    "Could not prepare local speech recognition. Check the installed speech model and try again.";

std::string elapsed_text(Clock::time_point since) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since).count();
  // The precision counts significant digits, not decimals: 12345 microseconds become 12.345 and
  // print as "12.3ms".
  return fmt::format("{:.3}ms", static_cast<double>(us) / 1000.0);
}

void show_main_window(const AppHandle& app) {
  auto window = app.window("main");
  if (!window) {
    QH_DEBUG(kLogTarget, "Main window not found");
    return;
  }
  // Focus is tried even when showing fails; both failures are logged and go no further, so callers
  // can treat this as best effort.
  if (auto shown = window->show(); !shown) QH_ERROR(kLogTarget, "Failed to show window: {}", shown.error());
  if (auto focused = window->set_focus(); !focused) QH_ERROR(kLogTarget, "Failed to focus window: {}", focused.error());
}

}  // namespace

// ---- Actions ----------------------------------------------------------------------------------

bool TestAction::start(const AppHandle& app, const std::string& binding_id, const std::string& shortcut_text) {
  QH_INFO(kLogTarget, "Shortcut ID '{}': Started - {} (App: {})", binding_id, shortcut_text,
          app.shell().config().identifier);
  return true;
}

void TestAction::stop(const AppHandle& app, const std::string& binding_id, const std::string& shortcut_text) {
  QH_DEBUG(kLogTarget, "Shortcut ID '{}': Stopped - {} (App: {})", binding_id, shortcut_text,
           app.shell().config().identifier);
}

// Returns true only when capture is running. The checks before `begin_recording_operation` can
// simply return, as nothing is open yet; from there on, a failing path must call
// `complete_operation`, or the session would keep an operation with no recording behind it.
bool TranscribeAction::start(const AppHandle& app, const std::string& binding_id, const std::string&) {
  const auto started_at = Clock::now();
  QH_DEBUG(kLogTarget, "TranscribeAction::start called for binding: {}", binding_id);

  auto session = app.state<UserSession>();
  if (!session || !session->get_current_user()) {
    QH_ERROR(kLogTarget, "Shortcut blocked: User is not authenticated");
    show_main_window(app);
    return false;
  }
  auto windows = companion_windows(app);
  // During a rehearsal the press is reported to the page as an event and ends here, so no
  // operation is opened and nothing is recorded.
  if (windows->hold_companion(app).rehearsing) {
    app.emit("walkthrough-shortcut", nullptr);
    return false;
  }
  if (auto not_ready = windows->check_recording_readiness(app)) {
    show_main_window(app);
    ojson payload = ojson::object();
    payload["message"] = not_ready->message;
    payload["permissions"] = not_ready->needs_permissions;
    app.emit("recording-setup-needed", payload);
    return false;
  }
  // The user was checked above, but the session can still refuse here, for instance after a change
  // during the readiness check, so the result is tested again.
  auto begun = session->begin_recording_operation(true);
  if (!begun) {
    QH_ERROR(kLogTarget, "Shortcut blocked: User is not authenticated");
    return false;
  }
  const OperationContext context = *begun;
  const std::string operation_id = context.operation_id.to_string();

  windows->companion_begin_transcript(app, context);
  const auto s = settings::read_settings(app);

  // Paste target: the focused field is located beside the recording, which starts without waiting
  // for it (the first look into an application can take seconds, and the words said meanwhile
  // would be lost).
  bool attempted = false;
  // Stays false for "workspace". For other bindings it is true unless one of the application's own
  // windows has the focus; without a `TextInsertion` service the focus can't be asked, and it is
  // true as well.
  if (binding_id != "workspace") {
    auto insertion = app.state<dictation::TextInsertion>();
    attempted = !(insertion && insertion->is_own_window_focused(app));
  }
  if (auto targets = app.state<dictation::PasteTargets>()) {
    // The callback holds copies of its values because it may run after this method has returned.
    // It only logs, so a failed capture of the target doesn't stop the recording.
    targets->capture_paste_target(context.operation_id, attempted, s.compatibility_paste_enabled,
                                  [operation_id, binding_id, attempted](bool captured) {
                                    QH_INFO(kLogTarget,
                                            "Insertion capture operation={} source={} attempted={} captured={}",
                                            operation_id, binding_id, attempted, captured);
                                  });
  }

  auto audio = app.state<AudioRecordingManager>();
  const auto token = session->get_auth_token();
  auto streaming = app.state<StreamingManager>();
  auto chunked = app.state<ChunkedTranscriptionManager>();
  auto cloud = app.state<dictation::CloudDictationRoute>();
  // The presence of each service counts as much as the settings: a null `chunked` is passed as no
  // local recognition, and a null `cloud` as no cloud route.
  const Route route = dictation::choose_route({.ai_scribe_enabled = s.ai_scribe_enabled,
                                               .privacy_mode_enabled = s.privacy_mode_enabled,
                                               .system_audio_enabled = s.system_audio_enabled,
                                               .has_token = token.has_value(),
                                               .local_recognition = chunked != nullptr,
                                               .cloud_route = cloud != nullptr});
  // Both settings must be on. The value goes to the recorder whichever route was chosen, apart
  // from the flag given to the local route.
  const bool with_call_audio = s.system_audio_enabled && s.ai_scribe_enabled;

  // Choose a route, start it.
  dictation::LocalRoute local(app);
  // Set only by a route that has started, so an empty value after the branches covers both a
  // failed start and a route that none of them handles.
  std::optional<std::string> session_id;
  if (route == Route::Local || route == Route::LocalWithCallAudio) {
    if (auto started = local.start(binding_id, context, route == Route::LocalWithCallAudio)) session_id = *started;
  } else if (route == Route::Cloud) {
    // `cloud` and `token` are dereferenced without a test, which relies on `choose_route`
    // answering `Cloud` only when `has_token` and `cloud_route` were both true.
    if (auto begun_cloud = cloud->start(app, binding_id, attempted, *token); begun_cloud) {
      // The overlay needs a session id; the cloud route uses the operation's id, while the local
      // route returns its own.
      session_id = operation_id;
    } else {
      QH_ERROR(kLogTarget, "Failed to start cloud dictation: {}", begun_cloud.error());
    }
  }

  // Tray and overlay have not been changed yet, so there is nothing to reset there. The error is
  // reported while the operation is still open, and completing it comes last.
  if (!session_id) {
    local.cancel();
    dictation::release_paste_target(app, context);
    (void)windows->report_recording_error(app, context, kPrepareFailed);
    session->complete_operation(context);
    return false;
  }

  windows->build_tray_menu(app, TrayIconState::Recording, std::string("00:00"));
  (void)windows->set_tray_title(app, "00:00");
  windows->set_overlay_state(app, "recording", session_id);

  const auto capture_at = Clock::now();
  // A missing audio manager counts as a failed start and takes the same cleanup path.
  const bool recording = audio && audio->start_recording(binding_id, with_call_audio, context.operation_id);
  if (recording) {
    QH_DEBUG(kLogTarget, "Recording started in {}", elapsed_text(capture_at));
    windows->refresh_companion(app);
    audio_feedback::schedule_start_sound(app);
  } else {
    // Here the route has already started and the tray and overlay show a recording, so all of it
    // is taken back. Cloud, streaming and chunked sessions are cancelled without asking which
    // route was chosen.
    session->complete_operation(context);
    if (cloud) cloud->cancel_session();
    if (streaming) streaming->cancel_active_session();
    if (chunked) chunked->cancel_session(std::nullopt);
    dictation::release_paste_target(app, context);
    windows->hide_overlay(app);
    windows->set_tray_state(app, TrayIconState::Idle);
    QH_DEBUG(kLogTarget, "Failed to start recording");
    windows->companion_note_overlay_state(app, "unavailable");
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
  // An operation is found only through a non-null `session`, so the code below can use `session`
  // without testing it again.
  if (!current) {
    QH_DEBUG(kLogTarget, "Ignoring stop without an active recording context");
    return;
  }
  constexpr std::string_view kOperationPrefix = "operation:";
  // Text such as "operation:abc" stops the recording only if the current operation's id is "abc",
  // so a late request can't end a newer dictation. Other text, such as "finished_from_controls",
  // skips the test and applies to the current operation.
  if (shortcut_text.size() >= 10 && shortcut_text.starts_with(kOperationPrefix)) {
    if (shortcut_text.substr(kOperationPrefix.size()) != current->operation_id.to_string()) return;
  }
  // A refusal returns before tray, overlay, sound or task are touched, so only the call that
  // begins the stop queues the transcription.
  if (!session->begin_operation_stop(*current)) return;

  auto windows = companion_windows(app);
  windows->set_tray_state(app, TrayIconState::Transcribing);
  windows->set_overlay_state(app, "transcribing", std::nullopt);
  audio_feedback::advance_start_sound_generation();
  audio_feedback::play_resource_sound(app, audio_feedback::kStopSound, std::nullopt);

  // The task outlives this call, so everything is captured by value; the shared pointers keep the
  // session and the audio manager alive until it ends.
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
  QH_INFO(kLogTarget, "finish_recording called from overlay");
  auto recording = app.state<settings::RecordingStatus>();
  const bool is_recording = recording && recording->is_recording();
  QH_DEBUG(kLogTarget, "Audio manager is_recording: {}", is_recording ? "true" : "false");
  if (!is_recording) {
    QH_DEBUG(kLogTarget, "No active recording, nothing to finish");
    return;
  }
  const auto& map = ACTION_MAP();
  if (auto it = map.find("transcribe"); it != map.end()) {
    // The fallback id covers a recording that reports no binding. The toggles are reset after the
    // stop because the recording ended without its shortcut being pressed.
    it->second->stop(app, recording->active_binding_id().value_or("transcribe"), "finished_from_controls");
  }
  if (auto toggles = app.state<shortcut::ShortcutToggleStates>()) toggles->set_all_off();
}

// ---- The transcription task -------------------------------------------------------------------

void run_transcription_task(AppHandle app, std::string binding_id, OperationContext context,
                            std::shared_ptr<UserSession> session, std::shared_ptr<AudioRecordingManager> audio) {
  QH_DEBUG(kLogTarget, "Starting async transcription task for binding: {}", binding_id);
  // `still_current` is asked before each blocking step, since the operation can be cancelled or
  // replaced while the previous one waits. A negative answer ends the task without reaching
  // `end_dictation`.
  if (!still_current(session, context, "stopping the recording")) return;
  managers::audio::StopOutcome stopped;
  // Without an audio manager `stopped` keeps its default value, and the route still gets its
  // chance to finish.
  if (audio) stopped = audio->stop_recording(binding_id, context.operation_id);
  if (!still_current(session, context, "the cloud finish")) return;

  // The cloud route ends its own recording; without one the local route follows.
  if (auto cloud = app.state<dictation::CloudDictationRoute>()) {
    // A true answer means the cloud route has handled the ending, so `end_dictation` must not be
    // called for it here.
    if (cloud->finish(app, binding_id, context, session)) return;
  }

  auto streaming = app.state<StreamingManager>();
  const StreamingMode mode = streaming ? streaming->session_mode(context) : StreamingMode::Disabled;
  if (!still_current(session, context, "the local finish")) return;
  // This is a new `LocalRoute`; the one in `start` was destroyed when that method returned.
  // Whatever the route needs between start and finish must therefore live outside the object.
  auto result = dictation::LocalRoute(app).finish(context, stopped);
  result.mode = mode;
  dictation::end_dictation(app, binding_id, context, session, result);
}

}  // namespace qh::actions
