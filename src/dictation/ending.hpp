#pragma once
// The end of a dictation as one small state machine.
//
//   choose_route     where a recording goes at its start: local, local with call audio, cloud
//   ending_for       the ending table: (route, result, streaming mode, window) -> Ending, as data
//   end_dictation    runs an Ending in a fixed order of steps; each step first checks that the
//                    operation is still current and stops the ending when it is not
//   paste_into_target  the one place a finished dictated text is pasted into the captured
//                    target (a live cloud dictation types its words while the user speaks in
//                    cloud_route.cpp, through `clipboard::type_text`)
//
// The transcription task (actions.cpp) produces the local result, the cloud route (cloud_route.cpp)
// the cloud results; both hand them to `end_dictation` and decide nothing about the ending.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dictation/cloud_finish.hpp"
#include "managers/streaming.hpp"
#include "operation_context.hpp"
#include "ports/dictation_services.hpp"

namespace qh {
class AppHandle;
class UserSession;
class LastScribeCache;
}  // namespace qh

namespace qh::dictation {

// ---- The route ---------------------------------------------------------------------------------

enum class Route : std::uint8_t {
  Unavailable,         // nothing can take the recording
  Local,               // speech windows recognised on this device (with streaming when it is on)
  LocalWithCallAudio,  // the local route over microphone and system audio (AI Scribe)
  Cloud,               // a cloud clip, or a cloud live session while streaming mode is on
  CloudLive,           // the end of a cloud live session (chosen by the cloud route at its finish)
};

struct RouteInputs {
  bool ai_scribe_enabled = false;
  bool privacy_mode_enabled = false;
  bool system_audio_enabled = false;
  bool has_token = false;          // the signed-in user's token is at hand
  bool local_recognition = false;  // the chunked transcription manager is registered
  bool cloud_route = false;        // the cloud route is registered
};

// AI Scribe, privacy mode and a missing token keep the recording on this device; otherwise it
// goes to the cloud.
Route choose_route(const RouteInputs& in);

// ---- The ending table --------------------------------------------------------------------------

enum class ResultKind : std::uint8_t {
  Text,           // text with something in it besides white space
  Blank,          // only white space
  Empty,          // no text
  Incomplete,     // some speech windows failed: the text has marked gaps
  Failed,         // recognition failed on this device
  NoAudio,        // capture gave nothing
  ServiceFailed,  // the cloud request failed (the text is the error)
  Interrupted,    // a cloud live session was cut short with some text (the text so far)
  Inserted,       // a cloud live session already inserted all of its text
  CopyOnly,       // a cloud live session whose text goes to the clipboard only
};

// Text, Blank or Empty.
ResultKind kind_of_text(std::string_view text);

enum class Window : std::uint8_t {
  Workspace,  // the main window started it ("workspace"): the text goes to its page
  NotePage,   // AI Scribe: the text goes to the note page
  Target,     // the application the user dictated into
};

Window window_for(std::string_view binding_id, bool ai_scribe_enabled);

using managers::streaming::StreamingMode;

// What becomes of the streaming session of the operation.
enum class StreamEnd : std::uint8_t {
  Untouched,       // the route never streams (cloud)
  Drop,            // cancelled without a report
  Close,           // finished without a report
  ReportStreamed,  // finished, and reported complete with what it streamed
  ReportFinal,     // finished, and reported complete with the final text
};

// In real-time streaming the page finishes the operation after the report.
enum class RealTimeEnd : std::uint8_t {
  None,
  HandOver,          // a reported session is finished later by the delayed finish
  HandOverOrCancel,  // as HandOver; without a report the session is cancelled
  Cancel,            // the session is cancelled ("streaming-session-cancelled")
};

enum class Notice : std::uint8_t {
  None,
  NoSpeech,
  NoAudio,
  RecognitionFailed,
  WorkspaceFailed,
  RecoveryNote,   // the incomplete text is saved as a recovery note; the notice says whether it was
  ServiceFailed,  // a clip the cloud could not take (held for a retry when offline)
  CloudFailed,
  Interrupted,  // the text so far goes to the clipboard; the notice says whether it got there
};

enum class Finish : std::uint8_t {
  Leave,                // someone else completes the operation (the page, streaming, the delayed finish)
  Close,                // release the target, hide the overlay, tray idle, complete
  CloseUnavailable,     // the same with the overlay left showing "unavailable"
  HideOnly,             // hide the overlay, tray idle, complete (no target was captured)
  Recovery,             // release the target, complete, tray idle, refresh the companion
  WorkspaceTranscript,  // "workspace-transcript" to the main window's page
  NotePage,             // "quillharbor-push-transcript" to the note page (kept on the clipboard)
  FormatAndPaste,       // formatted with the user's macros and words, pasted on the main thread
  Paste,                // pasted on the main thread as it is
  ShowOutcome,          // the text is in place already: show how it got there and complete
  PasteRest,            // the rest of a cloud live session pasted on the main thread
  CopyRest,             // the rest of a cloud live session put on the clipboard
};

struct Ending {
  bool final_text = false;  // the companion gets the final text
  bool remember = false;    // the last note gets the text before delivery
  StreamEnd streaming = StreamEnd::Untouched;
  RealTimeEnd real_time = RealTimeEnd::None;
  Notice notice = Notice::None;
  bool workspace_error = false;  // the notice also goes to the main window ("workspace-recording-error")
  Finish finish = Finish::Close;

  bool operator==(const Ending&) const = default;
};

Ending ending_for(Route route, ResultKind result, StreamingMode mode, Window window);

// ---- Running an ending -------------------------------------------------------------------------

struct RouteResult {
  Route route = Route::Local;
  ResultKind kind = ResultKind::Empty;
  std::string text;  // the transcript; for a failure, its error text
  StreamingMode mode = StreamingMode::Disabled;
  InsertionOutcome outcome = InsertionOutcome::PasteSentUnverified;  // of Inserted text
};

// Runs the ending of the table for `result`: the streaming session, the companion's final text,
// the recovery note, the notice, the real-time hand-over and the finish, in that order.
void end_dictation(const AppHandle& app, const std::string& binding_id, const OperationContext& context,
                   const std::shared_ptr<UserSession>& session, const RouteResult& result);

// Releases the paste target captured for the operation.
void release_paste_target(const AppHandle& app, const OperationContext& context);

// Pastes into the operation's captured target through the registered `TextInsertion`. Runs on
// the main thread.
Result<InsertionOutcome> paste_into_target(const AppHandle& app, const OperationContext& context,
                                           const std::string& text, const std::shared_ptr<UserSession>& session,
                                           bool keep_target);

// Ends a real-time streaming operation after the delay unless something ended it first.
void spawn_operation_task(const AppHandle& app, std::shared_ptr<UserSession> session, OperationContext context);
// The delay of that finish (30 s); tests shorten it.
void set_delayed_finish_delay(std::chrono::milliseconds delay);

// ---- Delivery on the main thread ---------------------------------------------------------------

inline constexpr const char* kInsertFailedMessage =
    "Text was transcribed but could not be inserted. Use Copy Last Scribe from the tray to recover it.";

// Pastes the final text of a local dictation (or of a cloud clip, `cloud` true), shows the
// outcome, caches the text as the last note and completes the operation.
void insert_transcript_on_main_thread(const AppHandle& app, const OperationContext& context, const std::string& text,
                                      const std::shared_ptr<UserSession>& session,
                                      const std::shared_ptr<LastScribeCache>& cache, bool cloud = false);

// The rest of a cloud live dictation: pasted, or with `copy_only` put on the clipboard.
void insert_live_fallback_on_main_thread(const AppHandle& app, const OperationContext& context, const std::string& text,
                                         const std::shared_ptr<UserSession>& session, bool copy_only);

// ---- The cloud route's results -----------------------------------------------------------------

inline constexpr const char* kCloudOfflineMessage =
    "Could not reach Quillharbor Cloud. Your recording is saved in memory to retry once back online.";
inline constexpr const char* kCloudInterruptedMessage =
    "The connection to Quillharbor Cloud was interrupted. The text so far is on the clipboard.";
inline constexpr const char* kCloudFailedMessage =
    "Couldn't transcribe this dictation. Please check your internet connection and try again.";

// What the user is told when a clip whose upload failed is held for a retry (`error` begins
// "OFFLINE_PENDING:"): the service out of reach or failing, or the service refusing the recording
// (with the status it gave) or answering what cannot be read.
std::string held_dictation_notice(std::string_view error);

// The end of a cloud live dictation after its finish (an empty text means no speech): the
// companion and the last note get the text; delivered text shows its outcome and completes the
// operation, the rest goes to `insert_live_fallback_on_main_thread`.
void deliver_live_result(const AppHandle& app, const OperationContext& context,
                         const std::shared_ptr<UserSession>& session, const LiveFinishResult& result);

// The end of a cloud clip dictation on the transcription task: the text (possibly empty) goes to
// the main window ("workspace") or is inserted on the main thread; an error text is reported
// (an error beginning "OFFLINE_PENDING:" tells the user the recording is held for a retry and
// emits "dictation-offline-pending").
void deliver_cloud_clip(const AppHandle& app, const std::string& binding_id, const OperationContext& context,
                        const std::shared_ptr<UserSession>& session, const Result<std::string>& text);

// A live cloud dictation cut short by the service: the text so far goes to the clipboard and the
// user is told, instead of the dictation passing for complete.
void deliver_cloud_live_failure(const AppHandle& app, const std::string& binding_id, const OperationContext& context,
                                const std::shared_ptr<UserSession>& session, const std::string& error,
                                const std::string& text);

}  // namespace qh::dictation
