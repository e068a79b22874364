/*
 * Brings a recording to its end when it is abandoned, when the user logs out, or when streamed
 * output is done. Both logout functions read the current operation first, start the session's
 * logout, and hand the saved operation to cancel_operation, which can then still release and
 * announce it. cancel_operation looks the managers up in the application state and skips those
 * that are not registered, while the logout functions receive theirs as references.
 */
#include "dictation/operation_cancel.hpp"

#include "commands/user_session.hpp"
#include "core/log.hpp"
#include "dictation/ending.hpp"
#include "managers/audio.hpp"
#include "managers/chunked_transcription.hpp"
#include "managers/cloud_dictation.hpp"
#include "managers/last_scribe_cache.hpp"
#include "managers/offline_password.hpp"
#include "managers/streaming.hpp"
#include "platform/app_handle.hpp"
#include "ports/companion_windows.hpp"
#include "shortcut.hpp"

namespace qh::operation_cancel {
namespace {
constexpr const char* kLogTarget = "dictation::operation_cancel";

void cancel_streaming_session(const AppHandle& app) {
  if (auto s = app.state<managers::streaming::StreamingManager>()) s->cancel_active_session();
}

void cancel_chunked_session(const AppHandle& app) {
  if (auto s = app.state<managers::chunked_transcription::ChunkedTranscriptionManager>())
    s->cancel_session(std::nullopt);
}
}  // namespace

void cancel_operation(const AppHandle& app, const std::optional<OperationContext>& ended) {
  QH_DEBUG(kLogTarget, "Initiating operation cancellation...");
  auto windows = companion_windows(app);
  windows->companion_clear_transcript(app);
  auto session = app.state<UserSession>();
  std::optional<OperationContext> context = session ? session->current_operation() : std::nullopt;
  // The session's own operation wins; the caller's is used when the session has none, as after a
  // logout has cleared it. With neither, no paste target is released and no event is emitted, but
  // the rest of the clean-up still runs.
  if (!context) context = ended;
  // Runs after the read above, because cancelling takes the operation out of the session and its
  // context would be lost.
  if (session) session->cancel_recording_operation();
  if (context) {
    dictation::release_paste_target(app, *context);
    app.emit("operation-cancelled", to_json(*context));
  }
  if (auto toggles = app.state<shortcut::ShortcutToggleStates>()) toggles->set_all_off();
  if (auto cloud = app.state<cloud_dictation::CloudDictationManager>()) cloud->cancel_session();
  if (auto audio = app.state<managers::audio::AudioRecordingManager>()) audio->discard_recording();
  cancel_streaming_session(app);
  cancel_chunked_session(app);
  windows->hide_overlay(app);
  windows->set_tray_state(app, TrayIconState::Idle);
  QH_DEBUG(kLogTarget, "Operation cancellation completed - returned to idle state");
}

Result<LogoutTicket> begin_logout(const AppHandle& app, const LogoutParts& parts,
                                  managers::audio::AudioRecordingManager& audio) {
  // The operation is read before the logout clears it, so that its paste target is released and
  // the pages learn that it was cancelled.
  const auto operation = parts.session.current_operation();
  // A refused logout returns here, before pending cloud work, capture or a session has been
  // touched.
  auto ticket = QH_TRY(parts.session.begin_logout());
  parts.cloud.discard_pending();
  audio.discard_recording();
  parts.streaming.cancel_active_session();
  parts.chunked.cancel_session(std::nullopt);
  cancel_operation(app, operation);
  return ticket;
}

Status clear_current_user(const AppHandle& app, const LogoutParts& parts, OfflinePasswordManager& passwords,
                          LastScribeCache& cache) {
  const auto operation = parts.session.current_operation();
  auto ticket = QH_TRY(parts.session.begin_logout());
  cancel_operation(app, operation);
  parts.cloud.discard_pending();
  parts.streaming.cancel_active_session();
  parts.chunked.cancel_session(std::nullopt);
  // With a known user, just that user's passwords are locked. Without an id there is no telling
  // whose are open, so all of them are.
  if (ticket.user_id) {
    passwords.lock(*ticket.user_id);
  } else {
    passwords.lock_all();
  }
  cache.clear();
  // The commit follows the teardown. If it fails, the error is returned and the temporary files
  // are not scheduled for removal.
  QH_TRY_STATUS(parts.session.commit_logout(ticket.ticket));
  // The task can outlive this call, so it captures its own copies of the handle and the user id.
  app.runtime().spawn_blocking(
      [app, user = ticket.user_id] { commands::user_session::cleanup_temp_files_with_retry(app, user); });
  return {};
}

void finish_streamed_operation(const AppHandle& app, UserSession& session, const OperationContext& context) {
  dictation::release_paste_target(app, context);
  auto windows = companion_windows(app);
  windows->hide_overlay(app);
  windows->set_tray_state(app, TrayIconState::Idle);
  session.complete_operation(context);
}

}  // namespace qh::operation_cancel
