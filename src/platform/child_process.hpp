#pragma once
// Child processes: start a program with arguments and extra environment variables, ask without
// waiting whether it has ended, kill it, wait for it. Children end with the program: the linux
// backend starts each in a process group of its own that the kernel kills when the program dies
// (even by SIGKILL or a crash); the sim backend is a scriptable double for unit tests.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace qh::platform {

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  bool signalled = false;
  int code = 0;    // exit code (not signalled)
  int signal = 0;  // signal number (signalled)

  bool success() const { return !signalled && code == 0; }
  // "exit code: 3", "exit code: 0x80000003" (a code with its highest bit set) or "signal: 9".
  std::string describe() const;
};

struct SpawnOptions {
  std::filesystem::path program;
  std::vector<std::string> args;  // without the program itself
  // Added to (or replacing the same names of) the caller's own environment.
  std::vector<std::pair<std::string, std::string>> extra_env;
  // Standard output and standard error to the null device instead of the caller's.
  bool null_output = false;
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual int id() const = 0;
  // Without waiting: the exit status once the child has ended, none while it runs.
  virtual Result<std::optional<ExitStatus>> try_wait() = 0;
  // Ends the child at once, with what it started (a child that has already ended counts as killed).
  virtual Status kill() = 0;
  // Whether the child itself listens on the loopback TCP port (and not some other program).
  virtual Result<bool> listens_on(std::uint16_t port) = 0;
  // Waits until the child has ended.
  virtual Result<ExitStatus> wait() = 0;
};

class ProcessSpawner {
 public:
  virtual ~ProcessSpawner() = default;
  virtual Result<std::unique_ptr<ChildProcess>> spawn(const SpawnOptions& options) = 0;
};

// The real spawner of this platform.
std::shared_ptr<ProcessSpawner> make_process_spawner();

}  // namespace qh::platform
