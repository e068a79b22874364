#pragma once
// Actions that shortcut bindings run, by binding id, and the dictation they start: the transcribe
// action opens a recording operation and starts capture on the route `dictation::choose_route`
// picks; its stop hands the rest to the transcription task, which finishes the route and gives
// the result to `dictation::end_dictation` (dictation/ending.hpp), where every ending is decided.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "dictation/ending.hpp"
#include "operation_context.hpp"
#include "ports/dictation_services.hpp"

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

// Stops capture, finishes the route and hands the result to `dictation::end_dictation`. Runs on
// the task runtime's blocking pool (it waits for the last speech windows).
void run_transcription_task(AppHandle app, std::string binding_id, OperationContext context,
                            std::shared_ptr<UserSession> session,
                            std::shared_ptr<managers::audio::AudioRecordingManager> audio);

}  // namespace qh::actions
