#pragma once
// Actions that shortcut bindings run, by binding id, and the dictation they start: the transcribe
// action opens a recording operation and starts capture on the chosen route; its stop hands the
// rest to the transcription task, which finishes the route and delivers the text (pasted on the
// main thread, given to the main window or the note page, or saved as a recovery note).

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cloud_finish.hpp"
#include "wiring/dictation_services.hpp"
#include "operation_context.hpp"

namespace qh {
class AppHandle;
class UserSession;
class LastScribeCache;
namespace managers::audio {
class AudioRecordingManager;
}
}  // namespace qh

namespace qh::actions {

class ShortcutAction {
public:
    virtual ~ShortcutAction() = default;
    // Answers whether the action started. Reports no failure to the caller.
    virtual bool start(const AppHandle& app, const std::string& binding_id, const std::string& shortcut_text) = 0;
    virtual void stop(const AppHandle& app, const std::string& binding_id, const std::string& shortcut_text) = 0;
};

// "test": only logs.
class TestAction final : public ShortcutAction {
public:
    bool start(const AppHandle& app, const std::string& binding_id, const std::string& shortcut_text) override;
    void stop(const AppHandle& app, const std::string& binding_id, const std::string& shortcut_text) override;
};

// "transcribe": a dictation from the shortcut, the main window ("workspace") or the controls.
class TranscribeAction final : public ShortcutAction {
public:
    bool start(const AppHandle& app, const std::string& binding_id, const std::string& shortcut_text) override;
    void stop(const AppHandle& app, const std::string& binding_id, const std::string& shortcut_text) override;
};

// Binding id to its action: "transcribe" and "test". Built once, on first use.
const std::map<std::string, std::shared_ptr<ShortcutAction>>& ACTION_MAP();

// Ends the active recording: calls the transcribe action's stop with the recording's binding and
// "finished_from_controls", then sets every shortcut toggle off. Does nothing without a recording.
void finish_recording(const AppHandle& app);

// ---- The transcription task -------------------------------------------------------------------

// Stops capture, finishes the route and delivers the result. Runs on the task runtime's blocking
// pool (it waits for the last speech windows).
void run_transcription_task(AppHandle app, std::string binding_id, OperationContext context,
                            std::shared_ptr<UserSession> session,
                            std::shared_ptr<managers::audio::AudioRecordingManager> audio);

// Ends a real-time streaming operation after the delay unless something ended it first.
void spawn_operation_task(const AppHandle& app, std::shared_ptr<UserSession> session, OperationContext context);
// The delay of that finish (30 s); tests shorten it.
void set_delayed_finish_delay(std::chrono::milliseconds delay);

// ---- Delivery on the main thread --------------------------------------------------------------

inline constexpr const char* kInsertFailedMessage =
    "Text was transcribed but could not be inserted. Use Copy Last Scribe from the tray to recover it.";

// Pastes the final text of a local dictation (or of a cloud clip, `cloud` true), shows the
// outcome, caches the text as the last note and completes the operation. Runs on the main thread.
void insert_transcript_on_main_thread(const AppHandle& app, const OperationContext& context, const std::string& text,
                                      const std::shared_ptr<UserSession>& session,
                                      const std::shared_ptr<LastScribeCache>& cache, bool cloud = false);

// The rest of a cloud live dictation: pasted, or with `copy_only` put on the clipboard.
void insert_live_fallback_on_main_thread(const AppHandle& app, const OperationContext& context,
                                         const std::string& text, const std::shared_ptr<UserSession>& session,
                                         bool copy_only);

// The end of a cloud live dictation after its finish (an empty text means no speech): the
// companion and the last note get the text; delivered text shows its outcome and completes the
// operation, the rest goes to `insert_live_fallback_on_main_thread`.
void deliver_live_result(const AppHandle& app, const OperationContext& context,
                         const std::shared_ptr<UserSession>& session, const dictation::LiveFinishResult& result);

inline constexpr const char* kCloudOfflineMessage =
    "Could not reach Quillharbor Cloud. Your recording is saved in memory to retry once back online.";
inline constexpr const char* kCloudInterruptedMessage =
    "The connection to Quillharbor Cloud was interrupted. The text so far is on the clipboard.";
inline constexpr const char* kCloudFailedMessage =
    "Couldn't transcribe this dictation. Please check your internet connection and try again.";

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

}  // namespace qh::actions
