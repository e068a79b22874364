#pragma once
// What the dictation sessions need of their neighbours, each as a small interface looked up in the
// application's shared objects. The owning subsystem registers its adapter at its start-up step:
//
//   TextInsertion        the paste pipeline: paste into the captured target, verified clipboard
//                        (clipboard.cpp, with the paste-target worker, steps 7l-7m)
//   PasteTargets         the paste target captured at the start of a recording (the same)
//   CloudDictationRoute  the cloud route of a dictation: start, cancel, finish (cloud dictation)
//   ChunkRecognizer      local speech recognition for speech windows (wiring/dictation_setup.cpp,
//                        7f-7g, over the `TranscriptionManager`: wiring/chunk_recognizer.cpp)
// A missing one makes its step skip or fail as the dictation code says; nothing stands in for it.
// The overlay, tray and companion it shows the recording in: ports/companion_windows.hpp.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "insertion.hpp"
#include "managers/transcription.hpp"
#include "operation_context.hpp"

namespace qh {
class AppHandle;
class UserSession;
}  // namespace qh

namespace qh::dictation {

using qh::InsertionOutcome;

class TextInsertion {
 public:
  virtual ~TextInsertion() = default;
  // Whether one of this program's windows has the keyboard focus.
  virtual bool is_own_window_focused(const AppHandle& app) = 0;
  // Pastes into the operation's paste target; runs on the main thread.
  virtual Result<InsertionOutcome> paste_text_into_target(const std::string& text, const AppHandle& app,
                                                          const std::shared_ptr<UserSession>& session,
                                                          const OperationContext& context, bool keep_target) = 0;
  // Writes plain text to the clipboard and reads it back.
  virtual Status write_text_verified(const AppHandle& app, const std::string& text) = 0;
};

class PasteTargets {
 public:
  virtual ~PasteTargets() = default;
  // Starts capturing the operation's paste target and returns at once (locating the focused field
  // can take seconds, and the recording must not wait for it); `on_answer` is told whether a
  // target was captured, on another thread or before the call returns.
  virtual void capture_paste_target(const Uuid& operation_id, bool attempt, bool lenient,
                                    std::function<void(bool captured)> on_answer) = 0;
  virtual void release_target_for_operation(const Uuid& operation_id) = 0;
};

// The settings a dictation start and finish read.
struct DictationSettings {
  bool ai_scribe_enabled = true;
  bool system_audio_enabled = false;
  bool streaming_mode_enabled = false;
  bool privacy_mode_enabled = false;
  bool compatibility_paste_enabled = false;
  std::string selected_language = "auto";
  std::string dictation_mode = "smart";
};

class CloudDictationRoute {
 public:
  virtual ~CloudDictationRoute() = default;
  // Starts the cloud capture of a recording (live or clip, as the settings and binding say).
  virtual Status start(const AppHandle& app, const std::string& binding_id, bool attempted,
                       const std::string& token) = 0;
  // Finishes and delivers the cloud recording; false when there was nothing to finish here and
  // the local route follows.
  virtual bool finish(const AppHandle& app, const std::string& binding_id, const OperationContext& context,
                      const std::shared_ptr<UserSession>& session) = 0;
  virtual void cancel_session() = 0;
};

// Local speech recognition of one speech window.
class ChunkRecognizer {
 public:
  virtual ~ChunkRecognizer() = default;
  // The options of the current settings, copied into a session at its start.
  virtual transcription::RecognitionOptions recognition_options() = 0;
  // Text, nothing (the result is no longer wanted), or an error text.
  virtual Result<std::optional<std::string>> transcribe(std::vector<float> samples,
                                                        const transcription::RecognitionOptions& options,
                                                        bool may_unload, const std::function<bool()>& still_wanted) = 0;
  // Whether the engine of `options` recognises several windows in one pass (`transcribe_together`).
  virtual bool recognises_together(const transcription::RecognitionOptions&) { return false; }
  // Several windows in one pass, one text per window in their order; nothing when no longer
  // wanted, or an error for the whole pass.
  virtual Result<std::optional<std::vector<std::string>>> transcribe_together(
      std::vector<std::vector<float>> windows, const transcription::RecognitionOptions& options,
      const std::function<bool()>& still_wanted) {
    (void)windows, (void)options, (void)still_wanted;
    return Err(std::string("This speech engine recognises one window at a time"));
  }
};

}  // namespace qh::dictation
