#pragma once
// What the settings commands and the shortcut handler need of other subsystems, each as a small
// interface looked up in the application's shared objects (`AppHandle::state<T>()`). The owning
// subsystem registers an implementation (its manager, or an adapter over it); tests register
// stand-ins. A service that is not registered is treated as the subsystem being absent.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qh {
class AppHandle;
}

namespace qh::settings {

// Sign-in and user session.
class SessionService {
 public:
  virtual ~SessionService() = default;
  // The signed-in user's id; none while signed out or while a logout is pending.
  virtual std::optional<std::string> get_current_user() const = 0;
  // Whether a recording operation (a visit) is current.
  virtual bool has_current_operation() const = 0;
};

// Audio capture: the recording manager's state.
class RecordingStatus {
 public:
  virtual ~RecordingStatus() = default;
  virtual bool is_recording() const = 0;
  // True only while a recording is active and paused.
  virtual bool is_paused() const = 0;
  // The binding id of the active recording, or none.
  virtual std::optional<std::string> active_binding_id() const = 0;
};

// Cloud dictation: the last dictation whose cleaning changed the text.
struct LastCloudDictation {
  std::string cleaned_text;
  std::string raw_text;
  std::string user_id;
};

class CloudDictationService {
 public:
  virtual ~CloudDictationService() = default;
  // Takes (and removes) the record when it belongs to `user_id` and is at most 300 s old.
  virtual std::optional<LastCloudDictation> take_last_dictation_for_raw(const std::string& user_id) = 0;
};

// Local notes: the last-note cache.
class LastNoteCache {
 public:
  virtual ~LastNoteCache() = default;
  virtual void set(const std::string& user_id, const std::string& content,
                   const std::optional<std::string>& template_name) = 0;
};

// Text insertion: a clipboard write that reads the text back to confirm it.
class VerifiedClipboard {
 public:
  virtual ~VerifiedClipboard() = default;
  virtual Result<void> write_text_verified(const std::string& text) = 0;
};

// Fails with "Finish the active visit before changing recording settings." while the session has
// a current recording operation; succeeds when no session is registered.
Result<void> ensure_no_active_visit(const AppHandle& app);

}  // namespace qh::settings
