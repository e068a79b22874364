#pragma once
// The shared objects seen through the narrow interfaces that other subsystems look up. Start-up
// registers one of each over the real object; each adapter only forwards.

#include <memory>

#include "commands/audio.hpp"
#include "commands/user_session.hpp"
#include "managers/audio.hpp"
#include "managers/last_scribe_cache.hpp"
#include "managers/transcription.hpp"
#include "managers/user_session.hpp"
#include "platform/clipboard.hpp"
#include "platform/keyboard.hpp"
#include "ports/settings_services.hpp"

namespace qh::adapters {

// The user session for the settings commands, the shortcut handler and the audio commands.
class SessionView final : public settings::SessionService, public commands::AudioSessionView {
 public:
  explicit SessionView(std::shared_ptr<UserSession> session) : session_(std::move(session)) {}
  std::optional<std::string> get_current_user() const override { return session_->get_current_user(); }
  bool has_current_operation() const override { return session_->current_operation().has_value(); }
  bool has_current_user() override { return session_->get_current_user().has_value(); }
  bool has_current_operation() override { return session_->current_operation().has_value(); }

 private:
  std::shared_ptr<UserSession> session_;
};

class RecordingStatusView final : public settings::RecordingStatus {
 public:
  explicit RecordingStatusView(std::shared_ptr<managers::audio::AudioRecordingManager> audio)
      : audio_(std::move(audio)) {}
  bool is_recording() const override { return audio_->is_recording(); }
  bool is_paused() const override { return audio_->is_paused(); }
  std::optional<std::string> active_binding_id() const override { return audio_->active_binding_id(); }

 private:
  std::shared_ptr<managers::audio::AudioRecordingManager> audio_;
};

class LastNoteCacheView final : public settings::LastNoteCache {
 public:
  explicit LastNoteCacheView(std::shared_ptr<LastScribeCache> cache) : cache_(std::move(cache)) {}
  void set(const std::string& user_id, const std::string& content,
           const std::optional<std::string>& template_name) override {
    cache_->set(user_id, content, template_name);
  }

 private:
  std::shared_ptr<LastScribeCache> cache_;
};

// The shell's clipboard as the session and the raw-copy command use it.
class ClipboardView final : public TextClipboard, public settings::VerifiedClipboard {
 public:
  explicit ClipboardView(std::shared_ptr<platform::Clipboard> clipboard) : clipboard_(std::move(clipboard)) {}
  Status write_text(const std::string& text) override { return clipboard_->write_text(text); }
  // Writes, then reads back to confirm.
  Result<void> write_text_verified(const std::string& text) override;

 private:
  std::shared_ptr<platform::Clipboard> clipboard_;
};

class TempFiles final : public commands::user_session::TempFileCleanup {
 public:
  Status cleanup_user_temp_dir(const AppHandle& app, const std::string& user_id) override;
  Status cleanup_temp_chunk_dirs() override;
};

class Canceller final : public commands::user_session::OperationCanceller {
 public:
  void cancel_operation(const AppHandle& app) override;
};

}  // namespace qh::adapters
