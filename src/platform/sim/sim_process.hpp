#pragma once
// In-process child processes for unit tests: every spawn is recorded, and a test decides whether
// the spawn fails, when a child ends and whether asking about it or killing it fails.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.hpp"

namespace qh::platform::sim {

// The shared state of one simulated child, kept by the spawner so a test can steer it.
struct SimChildState {
  std::mutex mutex;
  int id = 0;
  std::optional<ExitStatus> exit;
  bool killed = false;
  bool waited = false;
  // Whether the child owns the listener on a port it is asked about.
  bool listens = true;
  std::optional<std::string> try_wait_error;
  std::optional<std::string> kill_error;
  // A kill ends the child with this status (a signalled end by default).
  ExitStatus kill_status{true, 0, 9};
};

class SimProcessSpawner final : public ProcessSpawner {
 public:
  Result<std::unique_ptr<ChildProcess>> spawn(const SpawnOptions& options) override;

  // The next spawns fail with this text (none: they succeed).
  void fail_spawns(std::optional<std::string> error);
  // Each new child is first shaped by this (for example: it has ended already).
  void shape_new_children(std::function<void(SimChildState&)> shape);
  std::vector<SpawnOptions> spawned() const;
  std::shared_ptr<SimChildState> child(size_t index) const;
  // Ends a child as if it had exited with `code`.
  void exit_child(size_t index, int code);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> spawn_error_;
  std::function<void(SimChildState&)> shape_;
  std::vector<SpawnOptions> spawned_;
  std::vector<std::shared_ptr<SimChildState>> children_;
};

}  // namespace qh::platform::sim
