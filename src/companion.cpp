/*
 * Keeps one mutex-guarded record of the recording state, derives snapshots of it for the pages and
 * carries out the visit commands that pages and menus send. A transcript runs through begin, push
 * and then finish or clear; an accepted change raises its revision under the lock, copies a view
 * and emits that after unlocking. Visit commands end in refresh_companion when they change
 * something the snapshot shows, and it brings the overlay window in line before it emits. The
 * operation context ties the parts together: a segment or final text for another operation than
 * the transcript's is dropped. register_companion_state has to run first, because companion_state
 * ends the process when the record is absent.
 */
#include "companion.hpp"

#include <cstdlib>

#include "actions.hpp"
#include "audio_toolkit/unicode.hpp"
#include "core/log.hpp"
#include "managers/user_session.hpp"
#include "overlay.hpp"
#include "overlay_geometry.hpp"
#include "platform/app_handle.hpp"
#include "ports/command_services.hpp"
#include "ports/settings_services.hpp"
#include "tray.hpp"

namespace qh::companion {

namespace {

constexpr std::string_view kLogTarget = "companion";
constexpr std::size_t kMaxOutputErrorChars = 240;

// Never returns null, so callers use the result unchecked. companion_clear_transcript looks the
// state up itself instead, and so does nothing where this would abort.
std::shared_ptr<CompanionState> companion_state(const AppHandle& app) {
  auto state = app.state<CompanionState>();
  if (!state) {
    // Start-up registers it before anything can announce a recording state.
    QH_ERROR(kLogTarget, "CompanionState is not registered");
    std::abort();
  }
  return state;
}

// Counts decoded characters, not bytes, so the cut never falls inside a multi-byte one. With count
// 2, "éab" advances by 2 bytes and then 1, giving the 3-byte "éa". A text shorter than count comes
// back whole.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) i += audio_toolkit::unicode::decode(text, i).len;
  return std::string(text.substr(0, i));
}

std::string trimmed(std::string_view text) { return std::string(audio_toolkit::unicode::trim_white_space(text)); }

// The map is ordered by sequence, so segments that arrive out of order still join in spoken order:
// 2 "there" stored before 0 "Hello" gives "Hello there". Gaps in the numbering add nothing. The
// caller holds the state's mutex.
std::string joined_segments(const CompanionState& state) {
  std::string out;
  bool first = true;
  for (const auto& [sequence, segment] : state.segments) {
    if (!first) out += ' ';
    out += segment.text;
    first = false;
  }
  return out;
}

// Emits the view built under the lock, after the lock is released.
void emit_transcript(const AppHandle& app, const TranscriptView& view) {
  app.emit("companion-transcript", to_json(view));
}

// The overlay states that tell how a visit ended. They outlive the operation:
// companion_note_overlay_state does not let "idle" replace them while a transcript is held, and
// the snapshot uses them as its phase once no operation is left.
bool is_final_state(std::string_view s) {
  return s == "sent" || s == "copied" || s == "inserted" || s == "finished" || s == "unavailable";
}

// Failures are only logged, and focus is still tried when showing fails, so callers get no sign
// that the window stayed hidden.
void show_main_window(const AppHandle& app) {
  auto main = app.window("main");
  if (!main) {
    QH_DEBUG(kLogTarget, "Main window not found");
    return;
  }
  if (auto shown = main->show(); !shown) QH_ERROR(kLogTarget, "Failed to show window: {}", shown.error());
  if (auto focused = main->set_focus(); !focused) QH_ERROR(kLogTarget, "Failed to focus window: {}", focused.error());
}

// An absent text becomes null under its key rather than a missing key, which keeps it distinct
// from an empty string.
ojson optional_text(const std::optional<std::string>& text) { return text ? ojson(*text) : ojson(nullptr); }

// The shared start and stop entry for recordings. A missing map entry ends the process, so the
// result is used without a null check.
std::shared_ptr<actions::ShortcutAction> transcribe_action() {
  const auto& map = actions::ACTION_MAP();
  auto it = map.find("transcribe");
  if (it == map.end()) {
    QH_ERROR(kLogTarget, "the transcribe action is missing");
    std::abort();
  }
  return it->second;
}

}  // namespace

// ---- JSON ------------------------------------------------------------------------------------

ojson to_json(const TranscriptView& view) {
  ojson out = ojson::object();
  out["operationId"] = optional_text(view.operation_id);
  out["revision"] = view.revision;
  ojson segments = ojson::array();
  for (const auto& s : view.segments) {
    ojson one = ojson::object();
    one["sequence"] = s.sequence;
    one["text"] = s.text;
    one["finalized"] = s.finalized;
    segments.push_back(std::move(one));
  }
  out["segments"] = std::move(segments);
  out["finalized"] = view.finalized;
  return out;
}

// Fields are copied by hand: a new member of CompanionSnapshot reaches the pages only when it gets
// a key here too.
ojson to_json(const CompanionSnapshot& s) {
  ojson out = ojson::object();
  out["revision"] = s.revision;
  out["phase"] = s.phase;
  out["elapsed"] = s.elapsed;
  out["operationId"] = optional_text(s.operation_id);
  out["ready"] = s.ready;
  out["recordingReady"] = s.recording_ready;
  out["setupMessage"] = optional_text(s.setup_message);
  out["needsPermissions"] = s.needs_permissions;
  out["visible"] = s.visible;
  out["systemAudio"] = s.system_audio;
  out["captureError"] = optional_text(s.capture_error);
  out["outputError"] = optional_text(s.output_error);
  out["clipboardReady"] = s.clipboard_ready;
  out["transcript"] = s.transcript;
  out["transcriptView"] = to_json(s.transcript_view);
  out["previewError"] = s.preview_error;
  out["activeMicrophone"] = optional_text(s.active_microphone);
  out["dictationCommandMode"] = s.dictation_command_mode;
  out["canUseRaw"] = s.can_use_raw;
  out["settings"] = settings::to_page_json(s.settings);
  return out;
}

// ---- Snapshot --------------------------------------------------------------------------------

TranscriptView build_transcript_view(const CompanionState& state) {
  // Copies the id and the segment texts, so the view can be serialised and emitted after the mutex
  // is released, while other threads go on changing the state.
  TranscriptView view;
  if (state.transcript_operation) view.operation_id = state.transcript_operation->operation_id.to_string();
  view.revision = state.transcript_revision;
  for (const auto& [sequence, segment] : state.segments)
    view.segments.push_back({sequence, segment.text, segment.finalized});
  view.finalized = state.transcript_finalized;
  return view;
}

// Two ways to be ready. With AI scribe and privacy mode both off, a signed-in session's auth token
// is enough. Otherwise, or without a token, the selected model must be known to the catalog,
// downloaded and run by an engine other than "Uzu". For example, privacy mode on with a downloaded
// "Whisper" model passes, while the same model not yet downloaded gives the preparing message.
std::optional<ReadinessFailure> check_recording_readiness(const AppHandle& app) {
  const auto s = settings::read_settings(app);
  if (!s.ai_scribe_enabled && !s.privacy_mode_enabled) {
    if (auto session = app.state<UserSession>(); session && session->get_auth_token()) return std::nullopt;
  }
  if (auto catalog = app.state<CompanionModelCatalog>()) {
    if (auto model = catalog->model_info(s.selected_model);
        model && model->is_downloaded && model->engine_type != "Uzu") {
      return std::nullopt;
    }
  }
  return ReadinessFailure{std::string(kPreparingMessage), false};
}

// More than a read: it may pause a recording whose capture failed, and it uses up a snapshot
// revision. Settings, session and recorder are queried before the state's mutex is taken; the
// caller must not hold that mutex, since it is taken here and is not recursive.
CompanionSnapshot build_companion_snapshot(const AppHandle& app) {
  CompanionSnapshot snap;
  snap.settings = settings::read_settings(app);
  const auto& s = snap.settings;

  auto session = app.state<UserSession>();
  const std::optional<OperationContext> operation = session ? session->current_operation() : std::nullopt;
  const std::optional<std::string> user = session ? session->get_current_user() : std::nullopt;

  bool recording = false, paused = false;
  if (auto audio = app.state<CompanionRecording>()) {
    // Pausing needs the operation's id as its token, so nothing is paused without an operation.
    // The paused check keeps later snapshots from repeating the call; if the pause fails, the next
    // snapshot tries again. The recorder is queried afterwards, so this snapshot already shows the
    // result.
    if (audio->is_recording() && !audio->is_paused() && audio->capture_error() && operation) {
      // A capture failure during a visit pauses the visit.
      (void)audio->set_capture_paused(true, operation->operation_id);
    }
    recording = audio->is_recording();
    paused = audio->is_paused();
    snap.elapsed = audio->recording_elapsed_seconds();
    snap.system_audio = audio->is_call_audio_live();
    // An error left in the recorder after the recording ended is not shown.
    if (recording) snap.capture_error = audio->capture_error();
    snap.active_microphone = audio->microphone_name();
  }

  const bool stopping = session && session->is_operation_stopping();
  // Readiness is about starting a new recording, so a running operation skips the check and leaves
  // the setup message empty.
  if (!operation) {
    if (auto failure = check_recording_readiness(app)) {
      snap.setup_message = failure->message;
      snap.needs_permissions = failure->needs_permissions;
    }
  }
  if (operation) snap.operation_id = operation->operation_id.to_string();

  auto state = companion_state(app);
  auto cloud = app.state<CompanionCloud>();
  auto lock = state->lock();
  // Stopping is tested first because the recorder can still report a recording while the operation
  // winds down. An operation that is neither stopping nor recording is "starting". With no
  // operation and no recording, a stored "sent" stays "sent", whereas a leftover "transcribing"
  // becomes "idle".
  if (operation && stopping) {
    snap.phase = state->overlay_state == "generating" ? "generating" : "transcribing";
  } else if (recording) {
    snap.phase = paused ? "paused" : "recording";
  } else if (!operation) {
    snap.phase = is_final_state(state->overlay_state) ? state->overlay_state : "idle";
  } else {
    snap.phase = "starting";
  }

  // A signed-in user is required in both cases. A running operation counts as ready even if setup
  // was never reported complete, so the overlay and its controls remain usable for that visit.
  snap.ready = user && (state->companion_ready || operation);
  snap.recording_ready = snap.ready && !snap.setup_message;
  // Visibility needs readiness in each mode. RecordingOnly hides just the "idle" phase, so an
  // outcome such as "copied" stays on screen after the recording.
  switch (s.overlay_visibility) {
    case settings::OverlayVisibility::Always:
      snap.visible = snap.ready;
      break;
    case settings::OverlayVisibility::RecordingOnly:
      snap.visible = snap.ready && snap.phase != "idle";
      break;
    case settings::OverlayVisibility::Hidden:
      snap.visible = false;
      break;
  }
  // Applied last, because position None overrides even Always. The commands that turn the overlay
  // on therefore also replace None with Bottom.
  if (s.overlay_position == settings::OverlayPosition::None) snap.visible = false;

  // The flag counts only while paused and only if the transcript and the current operation agree,
  // so one left from an earlier visit cannot label the present one. When it applies, its message
  // takes precedence over a stored output error.
  const bool backlog_applies =
      paused && state->backlog_paused &&
      ((state->transcript_operation && operation && *state->transcript_operation == *operation) ||
       (!state->transcript_operation && !operation));
  if (backlog_applies) {
    // The stored error is not erased by this choice; it shows again once the backlog message no
    // longer applies.
    snap.output_error = std::string(kCatchUpMessage);
  } else if (state->output_error && user && state->output_error->first == *user) {
    snap.output_error = state->output_error->second;
  }

  // The transcript can outlive its operation and even its user's session, so its text goes out
  // only while the user it belongs to is signed in. Otherwise the view stays empty and carries
  // just the revision.
  if (state->transcript_operation && user && state->transcript_operation->user_id == *user) {
    snap.transcript = joined_segments(*state);
    snap.transcript_view = build_transcript_view(*state);
  } else {
    snap.transcript_view.revision = state->transcript_revision;
  }

  if (cloud) {
    snap.dictation_command_mode = cloud->has_selected_text_context();
    // Offered only between recordings, and the user is passed along so that one user's dictation
    // is not offered to another.
    snap.can_use_raw = !stopping && !recording && cloud->has_recent_dictation_for_user(user);
  }
  snap.clipboard_ready = state->overlay_state == "copied" && !recording;
  // The flag can remain set after a visit ends, so it is shown only while an operation exists.
  snap.preview_error = state->preview_error && operation.has_value();
  // Post-increment under the mutex: the first snapshot carries 0, the next 1, and no two share a
  // number. Snapshots built only to test `ready` use numbers too, so the pages can see gaps.
  snap.revision = state->snapshot_revision++;
  return snap;
}

// Acts only on a change, so frequent refreshes do not touch the window or collapse its controls
// again. If the visibility query fails, a request to hide ends here, while a request to show goes
// ahead.
void sync_overlay_window(const AppHandle& app, bool visible) {
  auto overlay = app.window(overlay_geometry::kOverlayLabel);
  if (!overlay) return;
  auto shown = overlay->is_visible();
  if (!shown && !visible) return;
  if (shown && *shown == visible) return;
  (void)overlay_geometry::set_controls_expanded(app, false, std::nullopt);
  (void)(visible ? overlay->show() : overlay->hide());
}

// The window is brought in line before the event goes out. The same snapshot serves both, so they
// agree on `visible`.
void refresh_companion(const AppHandle& app) {
  const auto snapshot = build_companion_snapshot(app);
  sync_overlay_window(app, snapshot.visible);
  app.emit("companion-changed", to_json(snapshot));
}

// An "idle" that follows a visit must not wipe out its outcome. While a transcript operation is
// held, "sent" then "idle" stays "sent", and "transcribing" then "idle" becomes "finished". After
// companion_clear_transcript there is no such operation, so "idle" is stored as it is.
void companion_note_overlay_state(const AppHandle& app, std::string_view overlay_state) {
  auto state = companion_state(app);
  {
    // The inner scope frees the mutex before refresh_companion, which locks it again while
    // building the snapshot; holding it across that call would deadlock.
    auto lock = state->lock();
    if (overlay_state == "idle" && state->transcript_operation) {
      if (!is_final_state(state->overlay_state)) state->overlay_state = "finished";
    } else {
      state->overlay_state = std::string(overlay_state);
      // A new recording starts without the previous failure's message.
      if (overlay_state == "recording") state->output_error.reset();
    }
  }
  refresh_companion(app);
}

// A late call for an earlier operation is ignored. Nothing is refreshed here, so the caller
// refreshes if the pages should see the change at once.
void companion_set_backlog_paused(const AppHandle& app, const OperationContext& context, bool paused) {
  auto state = companion_state(app);
  auto lock = state->lock();
  if (state->transcript_operation && *state->transcript_operation == context) state->backlog_paused = paused;
}

// Shows up with the next snapshot, as nothing is emitted here. The next accepted segment or the
// final text clears it, and a finished transcript no longer accepts it.
void companion_flag_preview_error(const AppHandle& app, const OperationContext& context) {
  if (!still_current(app.state<UserSession>(), context, "the companion's preview error")) return;
  auto state = companion_state(app);
  auto lock = state->lock();
  if (state->transcript_operation && *state->transcript_operation == context && !state->transcript_finalized) {
    state->preview_error = true;
  }
}

// ---- Transcript ------------------------------------------------------------------------------

namespace {

// The caller holds the mutex. The revision counts on instead of restarting: a transcript at
// revision 7 is replaced by an empty one at 8, so a view's number never goes back from one
// transcript to the next.
void reset_transcript(CompanionState& state, std::optional<OperationContext> operation, std::string overlay_state) {
  state.transcript_operation = std::move(operation);
  state.segments.clear();
  state.preview_error = false;
  state.transcript_finalized = false;
  state.backlog_paused = false;
  state.output_error.reset();
  state.overlay_state = std::move(overlay_state);
  ++state.transcript_revision;
}

}  // namespace

// Has to come before the first segment of the operation, since push and finish compare their
// context with the one stored here.
void companion_begin_transcript(const AppHandle& app, const OperationContext& context) {
  auto state = companion_state(app);
  TranscriptView view;
  {
    auto lock = state->lock();
    reset_transcript(*state, context, "starting");
    view = build_transcript_view(*state);
  }
  emit_transcript(app, view);
}

// Without an operation stored, segments still under way for the cancelled one fail the context
// check and cannot bring its text back.
void companion_clear_transcript(const AppHandle& app) {
  auto state = app.state<CompanionState>();
  if (!state) return;
  TranscriptView view;
  {
    auto lock = state->lock();
    reset_transcript(*state, std::nullopt, "");
    view = build_transcript_view(*state);
  }
  emit_transcript(app, view);
}

void companion_push_transcript_segment(const AppHandle& app, const OperationContext& context, std::uint32_t sequence,
                                       const std::string& text, bool finalized) {
  if (!still_current(app.state<UserSession>(), context, "the companion's transcript segment")) return;
  auto state = companion_state(app);
  TranscriptView view;
  {
    auto lock = state->lock();
    // Checked again under the lock, because the transcript may have been replaced, cleared or
    // finished since the session check.
    if (!state->transcript_operation || *state->transcript_operation != context || state->transcript_finalized) return;
    auto existing = state->segments.find(sequence);
    // A finalized segment is fixed: a late interim result, or a second final one for the same
    // sequence, is dropped.
    if (existing != state->segments.end() && existing->second.finalized) return;
    // Interim results that repeat the stored text or are blank leave revision and view untouched,
    // so no event goes out. A final result skips both tests: the same text must still turn final,
    // and a blank one may replace a wrong interim guess.
    if (!finalized) {
      if (existing != state->segments.end() && existing->second.text == text) return;
      if (audio_toolkit::unicode::trim_white_space(text).empty()) return;
    }
    state->segments[sequence] = StoredSegment{finalized, text};
    state->preview_error = false;
    ++state->transcript_revision;
    view = build_transcript_view(*state);
  }
  emit_transcript(app, view);
}

// Works once per transcript; a second call finds it finalized and returns. After it, pushed
// segments are refused as well.
void companion_finish_transcript(const AppHandle& app, const OperationContext& context, const std::string& text) {
  if (!still_current(app.state<UserSession>(), context, "the companion's final transcript")) return;
  auto state = companion_state(app);
  TranscriptView view;
  {
    auto lock = state->lock();
    if (!state->transcript_operation || *state->transcript_operation != context || state->transcript_finalized) return;
    const std::string final_text = trimmed(text);
    // Only the incoming text is trimmed. Segments "Hello" and "there" match " Hello there\n" and
    // both stay. If the final text is "Hello, there", they are replaced by a single segment 0. An
    // empty final text leaves no segments at all.
    if (joined_segments(*state) == final_text) {
      // The segments already say exactly the final text: they all become final, so none of the
      // text the user saw disappears from the view.
      for (auto& [sequence, segment] : state->segments) segment.finalized = true;
    } else {
      state->segments.clear();
      if (!final_text.empty()) state->segments[0] = StoredSegment{true, final_text};
    }
    state->preview_error = false;
    state->transcript_finalized = true;
    ++state->transcript_revision;
    view = build_transcript_view(*state);
  }
  emit_transcript(app, view);
}

// ---- Visit commands --------------------------------------------------------------------------

namespace {

constexpr std::string_view kNoLongerRecording = "This visit is no longer recording.";

// For the visit commands, which cannot work without a session. The snapshot code instead treats a
// missing session as signed out.
std::shared_ptr<UserSession> session_of(const AppHandle& app) {
  auto session = app.state<UserSession>();
  if (!session) {
    QH_ERROR(kLogTarget, "UserSession is not registered");
    std::abort();
  }
  return session;
}

std::shared_ptr<CompanionRecording> recording_of(const AppHandle& app) {
  auto recording = app.state<CompanionRecording>();
  if (!recording) {
    QH_ERROR(kLogTarget, "the audio recording manager is not registered");
    std::abort();
  }
  return recording;
}

// The visit the page addresses: the current operation, checked against the given id.
Result<OperationContext> check_visit(UserSession& session, const std::optional<std::string>& operation_id) {
  auto operation = session.current_operation();
  if (!operation) return Err(std::string(kNoLongerRecording));
  // An absent id means whichever visit is current, as the menu and the resume path use it. A given
  // id guards against a page that still shows an earlier visit.
  if (operation_id && *operation_id != operation->operation_id.to_string()) {
    return Err("This visit has changed. Use the current recording controls.");
  }
  return *operation;
}

}  // namespace

Status pause_visit(const AppHandle& app, bool paused, const std::optional<std::string>& operation_id) {
  auto session = session_of(app);
  QH_TRY(check_visit(*session, operation_id));
  auto operation = session->current_operation();
  // A visit that is already stopping, or whose user has signed out, can be neither paused nor
  // resumed.
  if (!session->get_current_user() || !operation || session->is_operation_stopping()) {
    return Err(std::string(kNoLongerRecording));
  }
  auto recording = recording_of(app);
  auto result = recording->set_capture_paused(paused, operation->operation_id);
  // Read back from the recorder rather than taken from the request, so after a failed call the
  // tray still shows the real state.
  const bool now_paused = recording->is_paused();
  // Only a resume that worked drops the catch-up notice; a failed one leaves the visit paused with
  // its explanation.
  if (result && !now_paused) companion_set_backlog_paused(app, *operation, false);
  tray::set_tray_state(app, now_paused ? tray::TrayIconState::Paused : tray::TrayIconState::Recording);
  refresh_companion(app);
  return result;
}

Status finish_visit(const AppHandle& app, const std::optional<std::string>& operation_id) {
  auto session = session_of(app);
  auto operation = QH_TRY(check_visit(*session, operation_id));
  // The binding is what stop() needs to address the recording. Without one while the operation
  // still exists, the stop is taken as already under way.
  auto binding = recording_of(app)->active_binding_id();
  if (!binding) return Err("This visit is already finishing.");
  // Only the signed-in user who owns the visit may finish it, and only while it is still theirs.
  if (!still_current(session, operation, "finishing the visit")) {
    QH_WARN(kLogTarget, "SECURITY: refused to finish a visit that is not the signed-in user's current visit");
    return Err(std::string(kNoLongerRecording));
  }
  transcribe_action()->stop(app, *binding, "operation:" + operation.operation_id.to_string());
  refresh_companion(app);
  return {};
}

// The order matters. A paused visit is resumed before the checks for a new recording, so one start
// control serves both cases and a resume is not held up by the active-visit or readiness test.
Status start_companion_recording(const AppHandle& app) {
  if (!build_companion_snapshot(app).ready) return Err("Open Quillharbor to sign in and finish setup.");
  if (recording_of(app)->is_paused()) return pause_visit(app, false, std::nullopt);
  QH_TRY_STATUS(settings::ensure_no_active_visit(app));
  if (auto failure = check_recording_readiness(app)) return Err(failure->message);
  if (transcribe_action()->start(app, "transcribe", "companion")) {
    refresh_companion(app);
    return {};
  }
  return Err("Couldn\u2019t start. Open Quillharbor to check your microphone and recording setup.");
}

// The message is stored with the user's id, and the snapshot shows it to that user alone.
// "unavailable" is a final state, so it becomes the phase once the operation is gone. The next
// recording or transcript reset removes the message.
Status report_recording_error(const AppHandle& app, const OperationContext& context, const std::string& message) {
  if (!still_current(app.state<UserSession>(), context, "the recording error")) {
    return Err("Recording is no longer current");
  }
  auto state = companion_state(app);
  {
    auto lock = state->lock();
    state->output_error = std::pair{context.user_id, first_chars(message, kMaxOutputErrorChars)};
    state->overlay_state = "unavailable";
  }
  refresh_companion(app);
  return {};
}

// The overlay's controls are collapsed first, and the window is shown before the pages are told
// which section to open.
void open_companion_home(const AppHandle& app, const std::optional<std::string>& section) {
  (void)overlay_geometry::set_controls_expanded(app, false, std::nullopt);
  show_main_window(app);
  app.emit("navigate-to-section", section.value_or("home"));
}

// Puts the overlay in place of the main window, so both checks come first: the main window must
// stay open while sign-in or setup still needs it.
Status use_floating_bar(const AppHandle& app) {
  if (!build_companion_snapshot(app).ready) return Err("Finish sign-in and the walkthrough first.");
  if (auto failure = check_recording_readiness(app)) {
    ojson payload = ojson::object();
    payload["message"] = failure->message;
    payload["permissions"] = failure->needs_permissions;
    // The event lets the pages present the setup problem, besides the error returned to the
    // caller.
    app.emit("recording-setup-needed", payload);
    return Err(failure->message);
  }
  (void)settings::update_settings(app, [](settings::AppSettings& s) -> Result<void> {
    s.overlay_visibility = settings::OverlayVisibility::Always;
    if (s.overlay_position == settings::OverlayPosition::None) s.overlay_position = settings::OverlayPosition::Bottom;
    return {};
  });
  refresh_companion(app);
  auto main = app.window("main");
  // With no main window there is nothing to hide, which counts as success.
  if (!main) return {};
  return main->hide();
}

// Refused during a visit, so the mode cannot change under a running recording.
Status set_recording_mode(const AppHandle& app, bool ai_scribe) {
  QH_TRY_STATUS(settings::ensure_no_active_visit(app));
  (void)settings::update_settings(app, [ai_scribe](settings::AppSettings& s) -> Result<void> {
    s.ai_scribe_enabled = ai_scribe;
    return {};
  });
  refresh_companion(app);
  return {};
}

void set_companion_ready(const AppHandle& app, bool ready, bool rehearsing) {
  auto state = companion_state(app);
  {
    auto lock = state->lock();
    state->companion_ready = ready;
    // The microphone preview may go on only during a rehearsal; a call with rehearsing false ends
    // it, whether or not one was running before.
    if (!rehearsing) {
      if (auto recording = app.state<CompanionRecording>()) recording->stop_any_mic_preview();
    }
    state->rehearsing = rehearsing;
  }
  refresh_companion(app);
}

// Gives the caller the snapshot directly and emits no event, but still corrects the overlay
// window, like a refresh.
CompanionSnapshot get_companion_snapshot(const AppHandle& app) {
  auto snapshot = build_companion_snapshot(app);
  sync_overlay_window(app, snapshot.visible);
  return snapshot;
}

// The ids are the ones handle_companion_menu_event compares against, so the two must change
// together. The discard entry and its separator appear only while an operation exists.
Status companion_menu(const AppHandle& app) {
  auto item = [](std::string id, std::string text, bool enabled = true) {
    platform::MenuItem i;
    i.id = std::move(id);
    i.text = std::move(text);
    i.enabled = enabled;
    return i;
  };
  platform::MenuItem separator;
  separator.separator = true;
  const bool cancellable = build_companion_snapshot(app).operation_id.has_value();
  platform::Menu menu;
  menu.items = {item("companion.home", "Open Quillharbor"), item("companion.settings", "Settings"),
                item("companion.help", "Help & walkthrough"), separator, item("companion.hide", "Hide Overlay")};
  if (build_companion_snapshot(app).operation_id) {
    menu.items.push_back(separator);
    menu.items.push_back(item("companion.cancel", "Discard current recording", cancellable));
  }
  // The menu opens on the controls window, so its absence is reported before the shell is asked.
  if (!app.window(overlay_geometry::kControlsLabel)) return Err("Overlay unavailable");
  return app.shell().popup_context_menu(overlay_geometry::kControlsLabel, menu);
}

void set_overlay_visibility_setting(const AppHandle& app, settings::OverlayVisibility visibility) {
  (void)settings::update_settings(app, [visibility](settings::AppSettings& s) -> Result<void> {
    s.overlay_visibility = visibility;
    // Position None would keep the overlay hidden under either visible mode, so showing it moves
    // None to Bottom. Hiding leaves the position alone, which keeps the user's choice for the next
    // time.
    if (visibility != settings::OverlayVisibility::Hidden && s.overlay_position == settings::OverlayPosition::None) {
      s.overlay_position = settings::OverlayPosition::Bottom;
    }
    return {};
  });
  refresh_companion(app);
}

// Serves the overlay's menu and the tray's. An id that matches no branch does nothing, and results
// of the pause command are dropped because a menu has nowhere to show them.
void handle_companion_menu_event(const AppHandle& app, std::string_view id) {
  if (id == "companion.home") {
    open_companion_home(app, "home");
  } else if (id == "companion.help") {
    open_companion_home(app, "help");
  } else if (id == "companion.settings") {
    open_companion_home(app, "general");
  } else if (id == "companion.hide") {
    (void)settings::update_settings(app, [](settings::AppSettings& s) -> Result<void> {
      s.overlay_visibility = settings::OverlayVisibility::Hidden;
      return {};
    });
    refresh_companion(app);
  } else if (id == "companion.show") {
    set_overlay_visibility_setting(app, settings::OverlayVisibility::Always);
    // The overlay stays hidden until the companion is ready, even with Always, so the main window
    // opens instead and the click has a visible effect.
    if (!build_companion_snapshot(app).ready) show_main_window(app);
  } else if (id == "companion.pause") {
    // Toggles by the recorder's present state and names no visit, so it acts on the current one.
    if (auto recording = app.state<CompanionRecording>()) (void)pause_visit(app, !recording->is_paused(), std::nullopt);
  } else if (id == "companion.cancel") {
    // "Discard current recording": the recording and everything it started end, nothing is kept.
    if (auto canceller = app.state<commands::user_session::OperationCanceller>()) canceller->cancel_operation(app);
  }
}

// GeometryState is registered alongside because refreshes and menu commands also call into the
// overlay geometry.
void register_companion_state(const AppHandle& app) {
  app.manage(std::make_shared<CompanionState>());
  app.manage(std::make_shared<overlay_geometry::GeometryState>());
}

}  // namespace qh::companion
