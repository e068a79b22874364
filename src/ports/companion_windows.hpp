#pragma once
// The overlay, tray and companion windows as every other subsystem reaches them: the dictation
// sessions, text insertion, the shell's own routines and event-loop callbacks, the settings,
// audio and shortcut commands. One interface, looked up in one place, `companion_windows(app)`.
//
// Start-up registers the real adapter over the overlay, tray and companion modules
// (`overlay::CompanionWindowsAdapter`, src/wiring/overlay_adapters.cpp). When none is registered
// (a test or an embedder without windows), `companion_windows` hands out `NoCompanionWindows`,
// and that is the one "not registered" behaviour:
//   - every announcement (overlay, tray, companion, transcript, menu) is skipped: the caller goes on;
//   - the companion is not rehearsing and holds no lock, and a recording is ready to start;
//   - the calls with a result (`set_tray_title`, `report_recording_error`, `pause_visit`) fail
//     with `kNoCompanionWindows`, for the callers that report it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace qh {

class AppHandle;
struct OperationContext;

// The tray's state: the menu and title it shows.
enum class TrayIconState { Idle = 0, Recording = 1, Paused = 2, Transcribing = 3 };

// Why a recording cannot start yet: the message and whether permissions are missing.
struct RecordingNotReady {
  std::string message;
  bool needs_permissions = false;
};

// The companion's state lock, held by the caller for as long as it keeps this, and the walkthrough's
// rehearsal flag read under it. Empty (and not rehearsing) without a companion.
struct CompanionHold {
  std::unique_lock<std::mutex> lock;
  bool rehearsing = false;
};

inline constexpr std::string_view kNoCompanionWindows = "The recording windows are not available";

class CompanionWindows {
 public:
  virtual ~CompanionWindows() = default;

  // ---- The recording overlay
  // Emits "overlay-state-changed" {state, sessionId when given}, notes the state for the companion
  // and shows the overlay unless its position is "none".
  virtual void set_overlay_state(const AppHandle& app, std::string_view state,
                                 const std::optional<std::string>& session_id) = 0;
  // "clipboard-ready" and the overlay state "copied".
  virtual void show_copied_overlay(const AppHandle& app) = 0;
  virtual void hide_overlay(const AppHandle& app) = 0;
  // Moves the overlay to the place computed for the stored position.
  virtual void update_overlay_position(const AppHandle& app) = 0;
  // "recording_overlay" moved to (x, y) physical pixels: the expanded controls follow it.
  virtual void follow_overlay_move(const AppHandle& app, double x, double y) = 0;
  // Sends "recording-timer" to every window and again to "recording_overlay".
  virtual void emit_recording_timer(const AppHandle& app, const ojson& payload) = 0;

  // ---- The tray
  virtual void set_tray_state(const AppHandle& app, TrayIconState state) = 0;
  // The tray menu for the state (and the recording's timer text).
  virtual void build_tray_menu(const AppHandle& app, TrayIconState state, const std::optional<std::string>& timer) = 0;
  // The tray icon's title ("00:00" at the start, then the recording timer).
  virtual Status set_tray_title(const AppHandle& app, std::string_view title) = 0;

  // ---- The companion
  // Rebuilds the companion snapshot, shows or hides the overlay to match, announces it.
  virtual void refresh_companion(const AppHandle& app) = 0;
  virtual void companion_note_overlay_state(const AppHandle& app, std::string_view state) = 0;
  // Fails with "Recording is no longer current" for a stale context.
  virtual Status report_recording_error(const AppHandle& app, const OperationContext& context,
                                        const std::string& message) = 0;
  virtual std::optional<RecordingNotReady> check_recording_readiness(const AppHandle& app) = 0;
  // Takes the companion's state lock and reads the rehearsal flag under it.
  virtual CompanionHold hold_companion(const AppHandle& app) = 0;
  // Pauses or resumes the current visit.
  virtual Status pause_visit(const AppHandle& app, bool paused) = 0;
  // Every menu event (the companion's own items start with "companion.").
  virtual void handle_companion_menu_event(const AppHandle& app, std::string_view id) = 0;

  // ---- The companion's transcript of the visit
  virtual void companion_begin_transcript(const AppHandle& app, const OperationContext& context) = 0;
  virtual void companion_push_transcript_segment(const AppHandle& app, const OperationContext& context,
                                                 std::uint32_t index, const std::string& text, bool final) = 0;
  virtual void companion_flag_preview_error(const AppHandle& app, const OperationContext& context) = 0;
  virtual void companion_set_backlog_paused(const AppHandle& app, const OperationContext& context, bool flag) = 0;
  virtual void companion_finish_transcript(const AppHandle& app, const OperationContext& context,
                                           const std::string& text) = 0;
  virtual void companion_clear_transcript(const AppHandle& app) = 0;
};

// What stands in when no windows are registered (see the top of this file). Test doubles derive
// from it and override what they record.
class NoCompanionWindows : public CompanionWindows {
 public:
  void set_overlay_state(const AppHandle&, std::string_view, const std::optional<std::string>&) override {}
  void show_copied_overlay(const AppHandle&) override {}
  void hide_overlay(const AppHandle&) override {}
  void update_overlay_position(const AppHandle&) override {}
  void follow_overlay_move(const AppHandle&, double, double) override {}
  void emit_recording_timer(const AppHandle&, const ojson&) override {}
  void set_tray_state(const AppHandle&, TrayIconState) override {}
  void build_tray_menu(const AppHandle&, TrayIconState, const std::optional<std::string>&) override {}
  Status set_tray_title(const AppHandle&, std::string_view) override;
  void refresh_companion(const AppHandle&) override {}
  void companion_note_overlay_state(const AppHandle&, std::string_view) override {}
  Status report_recording_error(const AppHandle&, const OperationContext&, const std::string&) override;
  std::optional<RecordingNotReady> check_recording_readiness(const AppHandle&) override { return std::nullopt; }
  CompanionHold hold_companion(const AppHandle&) override { return {}; }
  Status pause_visit(const AppHandle&, bool) override;
  void handle_companion_menu_event(const AppHandle&, std::string_view) override {}
  void companion_begin_transcript(const AppHandle&, const OperationContext&) override {}
  void companion_push_transcript_segment(const AppHandle&, const OperationContext&, std::uint32_t, const std::string&,
                                         bool) override {}
  void companion_flag_preview_error(const AppHandle&, const OperationContext&) override {}
  void companion_set_backlog_paused(const AppHandle&, const OperationContext&, bool) override {}
  void companion_finish_transcript(const AppHandle&, const OperationContext&, const std::string&) override {}
  void companion_clear_transcript(const AppHandle&) override {}
};

// The registered windows, or `NoCompanionWindows` (also for an empty handle); never null.
std::shared_ptr<CompanionWindows> companion_windows(const AppHandle& app);

}  // namespace qh
