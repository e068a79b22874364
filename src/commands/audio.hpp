#pragma once
// The audio commands of the pages: device lists, the chosen microphone and output device, call
// audio on or off, the microphone mode and the walkthrough's microphone level preview.

#include <mutex>

#include "commands/dispatcher.hpp"
#include "core/result.hpp"
#include "platform/app_handle.hpp"

namespace qh::commands {

// What these commands use of the user session (registered as shared state; argument key "session").
class AudioSessionView {
 public:
  virtual ~AudioSessionView() = default;
  virtual bool has_current_user() = 0;
  virtual bool has_current_operation() = 0;
};

// What they use of the companion: its state lock, the `rehearsing` flag read under that lock, and
// `refresh_companion`.
class CompanionAccess {
 public:
  virtual ~CompanionAccess() = default;
  virtual std::unique_lock<std::mutex> lock_state() = 0;
  virtual bool rehearsing(const std::unique_lock<std::mutex>& held) = 0;
  virtual void refresh_companion() = 0;
};

// "Finish the active visit before changing recording settings." while an operation is current.
Status ensure_no_active_visit(const AppHandle& app);

void register_audio_commands(CommandTable& table);

}  // namespace qh::commands
