#pragma once

// One running instance per user session: the first launch owns a named mutex and listens on a
// named pipe (local clients only); a later launch finds the mutex taken, hands its arguments and
// working directory to the running instance through the pipe, and ends. Both names carry the
// user's SID and the session's id, and both objects are open to that user alone. An instance that
// is ending stops listening first (`retire`): a launch then waits for its lock to be free and
// becomes the next instance (a restart), instead of handing over to a program on its way out.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace qh::platform::windows {

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  // The guard of this, the first, instance; or nothing when a running instance took `args` (this
  // process should then end with status 0).
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::string& identifier,
                                                         const std::vector<std::string>& args);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Waits for the next launch and takes its hand-over; nothing when the message was not a valid
  // hand-over or `stop` was called.
  std::optional<Handover> accept_one();
  // Ends a waiting `accept_one` (from another thread) and every later one.
  void stop();
  // Takes no more launches: stops and closes the pipe. The lock stays held until the guard is
  // destroyed (or the process ends), and later launches wait for that. Only once no `accept_one`
  // runs any more.
  void retire();

  // The names of the pipe and of the lock for `identifier`, this user and this session.
  static std::wstring pipe_name(const std::string& identifier);
  static std::wstring lock_name(const std::string& identifier);

 private:
  SingleInstance(void* mutex, void* pipe, std::wstring pipe_name);
  void* mutex_;
  void* pipe_;
  std::wstring pipe_name_;
  void* stop_event_;
};

// The hand-over message: one JSON object {"args": [...], "cwd": "..."}; nothing when malformed.
std::string encode_handover(const Handover& handover);
std::optional<Handover> decode_handover(std::string_view message);

}  // namespace qh::platform::windows
