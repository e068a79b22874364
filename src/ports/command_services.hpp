#pragma once
// What the commands look up of other subsystems: each is registered in the application's shared
// state by its provider at start-up (src/wiring/wiring.cpp lists them with their adapters).

#include <string>

#include "core/result.hpp"

namespace qh {
class AppHandle;
}

namespace qh::commands {

// What these commands use of the user session (registered as shared state; argument key "session").
class AudioSessionView {
 public:
  virtual ~AudioSessionView() = default;
  virtual bool has_current_user() = 0;
  virtual bool has_current_operation() = 0;
};

}  // namespace qh::commands

namespace qh::commands::user_session {

class OperationCanceller {
 public:
  virtual ~OperationCanceller() = default;
  // Ends the current recording operation and every dictation component.
  virtual void cancel_operation(const AppHandle& app) = 0;
};

class TempFileCleanup {
 public:
  virtual ~TempFileCleanup() = default;
  virtual Status cleanup_user_temp_dir(const AppHandle& app, const std::string& user_id) = 0;
  virtual Status cleanup_temp_chunk_dirs() = 0;
};

}  // namespace qh::commands::user_session
