#pragma once
// The companion: the one record of the recording state that every page mirrors (visit phase,
// timer, transcript, readiness, errors). `CompanionState` is registered once at start-up and
// guarded by one mutex; the pages see `CompanionSnapshot`s derived from it on demand, and
// "companion-changed" / "companion-transcript" events.
//
// Entry points for the rest of the system (dictation, insertion, cancel, settings):
//   refresh_companion(app)                         after every visible change, from any thread,
//                                                  never while the CompanionState mutex is held
//   companion_note_overlay_state(app, state)       record an announced overlay state, then refresh
//   check_recording_readiness(app)                 may a new recording start?
//   companion_begin_transcript(app, ctx)           a recording operation has begun
//   companion_push_transcript_segment(app, ctx, sequence, text, finalized)
//   companion_finish_transcript(app, ctx, text)    the final text, before it is delivered
//   companion_clear_transcript(app)                cancel
//   companion_set_backlog_paused / companion_flag_preview_error
//   report_recording_error(app, ctx, message)      a recording or its delivery failed
//
// Lock order: the CompanionState mutex first, then the cloud-dictation manager's locks and the
// microphone preview's lock (the only calls made while it is held). The user session, the
// recording queries and the settings store are read before it is taken; it is never held across a
// window call, a settings read or write, or an event emission.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "operation_context.hpp"
#include "settings.hpp"

namespace qh {
class AppHandle;
}

namespace qh::companion {

// ---- What the companion reads of its neighbours ---------------------------------------------
// Each is looked up in the application's shared objects; start-up registers adapters over the
// real managers. A missing one gives the fallback values of the snapshot.

// Audio capture (the recording manager).
class CompanionRecording {
 public:
  virtual ~CompanionRecording() = default;
  virtual bool is_recording() = 0;  // also while paused
  virtual bool is_paused() = 0;
  // Pauses or resumes the recording whose operation token matches; user-facing error texts.
  virtual Status set_capture_paused(bool paused, const Uuid& token) = 0;
  virtual std::uint64_t recording_elapsed_seconds() = 0;  // pauses excluded
  virtual bool is_call_audio_live() = 0;
  virtual std::optional<std::string> capture_error() = 0;
  virtual std::optional<std::string> microphone_name() = 0;
  virtual std::optional<std::string> active_binding_id() = 0;
  virtual void stop_any_mic_preview() = 0;
};

// Cloud dictation.
class CompanionCloud {
 public:
  virtual ~CompanionCloud() = default;
  // The captured dictation context has selected text (the dictation is a command on it).
  virtual bool has_selected_text_context() = 0;
  // A last cleaned cloud dictation of at most 300 s exists and belongs to `user_id`.
  virtual bool has_recent_dictation_for_user(const std::optional<std::string>& user_id) = 0;
};

// The speech model catalog.
struct CatalogModel {
  bool is_downloaded = false;
  std::string engine_type;  // "Whisper", "Parakeet", "Quillharbor", "Uzu"
};
class CompanionModelCatalog {
 public:
  virtual ~CompanionModelCatalog() = default;
  virtual std::optional<CatalogModel> model_info(const std::string& model_id) = 0;
};

// ---- State ----------------------------------------------------------------------------------

struct StoredSegment {
  bool finalized = false;
  std::string text;
};

// Every field is read and written only with `mutex` held.
class CompanionState {
 public:
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex); }

  std::mutex mutex;
  // "recording", "transcribing", "generating", "sent", "copied", "inserted", "finished",
  // "unavailable", "idle", "starting"; empty at start and after a cleared transcript.
  std::string overlay_state;
  std::optional<std::pair<std::string, std::string>> output_error;  // (user id, message)
  std::optional<OperationContext> transcript_operation;
  std::map<std::uint32_t, StoredSegment> segments;
  std::uint64_t transcript_revision = 0;
  bool companion_ready = false;
  bool rehearsing = false;
  bool preview_error = false;
  bool transcript_finalized = false;
  bool backlog_paused = false;
  std::uint64_t snapshot_revision = 0;
};

struct TranscriptSegment {
  std::uint32_t sequence = 0;
  std::string text;
  bool finalized = false;
};

struct TranscriptView {
  std::optional<std::string> operation_id;
  std::uint64_t revision = 0;
  std::vector<TranscriptSegment> segments;
  bool finalized = false;
};

struct CompanionSnapshot {
  std::uint64_t revision = 0;
  std::string phase;
  std::uint64_t elapsed = 0;
  std::optional<std::string> operation_id;
  bool ready = false;
  bool recording_ready = false;
  std::optional<std::string> setup_message;
  bool needs_permissions = false;
  bool visible = false;
  bool system_audio = false;
  std::optional<std::string> capture_error;
  std::optional<std::string> output_error;
  bool clipboard_ready = false;
  std::string transcript;
  TranscriptView transcript_view;
  bool preview_error = false;
  std::optional<std::string> active_microphone;
  bool dictation_command_mode = false;
  bool can_use_raw = false;
  settings::AppSettings settings;
};

// {operationId, revision, segments: [{sequence, text, finalized}], finalized}
ojson to_json(const TranscriptView& view);
// The snapshot's keys in their fixed order, absent texts as null, the settings as the pages get them.
ojson to_json(const CompanionSnapshot& snapshot);

struct ReadinessFailure {
  std::string message;
  bool needs_permissions = false;
};

inline constexpr std::string_view kCatchUpMessage =
    "Paused to let transcription catch up. Your captured audio is retained. Resume when processing finishes.";
inline constexpr std::string_view kPreparingMessage = "Preparing recording. Open Quillharbor to check progress.";

// ---- Snapshot and refresh ------------------------------------------------------------------

// Needs only CompanionState to be registered (a missing one gives a default snapshot).
CompanionSnapshot build_companion_snapshot(const AppHandle& app);
TranscriptView build_transcript_view(const CompanionState& state);  // mutex held
// Builds a snapshot, brings "recording_overlay" in line with its `visible` and emits
// "companion-changed". Window work that must happen on the main thread is waited for with a
// bounded wait, so a caller whose main thread waits on it cannot deadlock.
void refresh_companion(const AppHandle& app);
// Steps 2 and 3 of the refresh: shows or hides the overlay window to match `visible`.
void sync_overlay_window(const AppHandle& app, bool visible);
void companion_note_overlay_state(const AppHandle& app, std::string_view state);
// None: ready to record.
std::optional<ReadinessFailure> check_recording_readiness(const AppHandle& app);
void companion_set_backlog_paused(const AppHandle& app, const OperationContext& context, bool paused);
void companion_flag_preview_error(const AppHandle& app, const OperationContext& context);

// ---- Transcript ---------------------------------------------------------------------------
// Each change emits "companion-transcript" with the new view (no refresh).

void companion_begin_transcript(const AppHandle& app, const OperationContext& context);
void companion_clear_transcript(const AppHandle& app);
void companion_push_transcript_segment(const AppHandle& app, const OperationContext& context, std::uint32_t sequence,
                                       const std::string& text, bool finalized);
void companion_finish_transcript(const AppHandle& app, const OperationContext& context, const std::string& text);

// ---- Visit commands ------------------------------------------------------------------------

Status start_companion_recording(const AppHandle& app);
Status pause_visit(const AppHandle& app, bool paused, const std::optional<std::string>& operation_id);
Status finish_visit(const AppHandle& app, const std::optional<std::string>& operation_id);
Status report_recording_error(const AppHandle& app, const OperationContext& context, const std::string& message);
void open_companion_home(const AppHandle& app, const std::optional<std::string>& section);
Status use_floating_bar(const AppHandle& app);
Status set_recording_mode(const AppHandle& app, bool ai_scribe);
void set_companion_ready(const AppHandle& app, bool ready, bool rehearsing);
CompanionSnapshot get_companion_snapshot(const AppHandle& app);
Status companion_menu(const AppHandle& app);
// Acts on the ids beginning "companion." of the overlay's context menu and the tray menu.
void handle_companion_menu_event(const AppHandle& app, std::string_view id);
void set_overlay_visibility_setting(const AppHandle& app, settings::OverlayVisibility visibility);

// Registers CompanionState and GeometryState (start-up, first of the shared objects).
void register_companion_state(const AppHandle& app);

}  // namespace qh::companion
