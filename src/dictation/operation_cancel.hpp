#pragma once
// Abandoning a recording operation and tearing down per-user activity at logout.
//
// `cancel_operation` returns every part of the system to idle: the companion transcript, the
// session's operation (the recording generation advances, so late results are stale), the paste
// target, "operation-cancelled" for the pages, the shortcut toggles, cloud dictation, capture, the
// streaming and chunked sessions, the overlay and the tray. It is the cancel command's body and is
// also run by the tray, the overlay menu, a change of the signed-in user and both logout commands.

#include <memory>
#include <optional>

#include "core/result.hpp"
#include "managers/user_session.hpp"
#include "operation_context.hpp"

namespace qh {
class AppHandle;
class LastScribeCache;
class OfflinePasswordManager;
namespace managers::audio {
class AudioRecordingManager;
}
namespace cloud_dictation {
class CloudDictationManager;
}
namespace managers::streaming {
class StreamingManager;
}
namespace managers::chunked_transcription {
class ChunkedTranscriptionManager;
}
}  // namespace qh

namespace qh::operation_cancel {

// `ended`: an operation that the caller already took out of the session (a logout clears the
// session's operation before the clean-up runs); it is released and announced like the current
// one.
void cancel_operation(const AppHandle& app, const std::optional<OperationContext>& ended = std::nullopt);

struct LogoutParts {
  UserSession& session;
  cloud_dictation::CloudDictationManager& cloud;
  managers::streaming::StreamingManager& streaming;
  managers::chunked_transcription::ChunkedTranscriptionManager& chunked;
};

Result<LogoutTicket> begin_logout(const AppHandle& app, const LogoutParts& parts,
                                  managers::audio::AudioRecordingManager& audio);
Status clear_current_user(const AppHandle& app, const LogoutParts& parts, OfflinePasswordManager& passwords,
                          LastScribeCache& cache);

// The end of a streamed dictation's output: release the paste target, hide the overlay, tray to
// idle, complete the operation. The caller has validated the context.
void finish_streamed_operation(const AppHandle& app, UserSession& session, const OperationContext& context);

}  // namespace qh::operation_cancel
