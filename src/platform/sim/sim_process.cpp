/*
 * Gives each spawned child a state object that the spawner and the returned handle both hold. What
 * a test writes there is what the handle answers on its next call, and no real process is started.
 * The spawner's lock guards its lists, while each state has its own lock.
 */
#include "platform/sim/sim_process.hpp"

namespace qh::platform::sim {
namespace {

class SimChild final : public ChildProcess {
 public:
  explicit SimChild(std::shared_ptr<SimChildState> state) : state_(std::move(state)) {}
  int id() const override { return state_->id; }

  Result<std::optional<ExitStatus>> try_wait() override {
    std::lock_guard lock(state_->mutex);
    if (state_->try_wait_error) return Err(*state_->try_wait_error);
    return state_->exit;
  }

  Status kill() override {
    std::lock_guard lock(state_->mutex);
    if (state_->kill_error) return Err(*state_->kill_error);
    state_->killed = true;
    // An end already recorded is kept: a child that exited with code 3 still reports 3 after a
    // kill, though killed becomes true.
    if (!state_->exit) state_->exit = state_->kill_status;
    return {};
  }

  Result<bool> listens_on(std::uint16_t) override {
    std::lock_guard lock(state_->mutex);
    return state_->listens;
  }

  Result<ExitStatus> wait() override {
    std::lock_guard lock(state_->mutex);
    state_->waited = true;
    // Waiting does not block: a child without a recorded end gives an error at once.
    if (!state_->exit) return Err("the simulated child is still running and nothing will end it");
    return *state_->exit;
  }

 private:
  std::shared_ptr<SimChildState> state_;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> SimProcessSpawner::spawn(const SpawnOptions& options) {
  std::lock_guard lock(mutex_);
  if (spawn_error_) return Err(*spawn_error_);
  spawned_.push_back(options);
  auto state = std::make_shared<SimChildState>();
  // The first child gets 1000, the next 1001; a failed spawn uses up no number.
  state->id = 1000 + static_cast<int>(children_.size());
  // The shape runs under the spawner's lock, so it must not call the spawner's own methods.
  if (shape_) shape_(*state);
  children_.push_back(state);
  return std::unique_ptr<ChildProcess>(std::make_unique<SimChild>(state));
}

void SimProcessSpawner::fail_spawns(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  spawn_error_ = std::move(error);
}

void SimProcessSpawner::shape_new_children(std::function<void(SimChildState&)> shape) {
  std::lock_guard lock(mutex_);
  shape_ = std::move(shape);
}

std::vector<SpawnOptions> SimProcessSpawner::spawned() const {
  std::lock_guard lock(mutex_);
  return spawned_;
}

std::shared_ptr<SimChildState> SimProcessSpawner::child(size_t index) const {
  std::lock_guard lock(mutex_);
  return index < children_.size() ? children_[index] : nullptr;
}

void SimProcessSpawner::exit_child(size_t index, int code) {
  // An unknown index gives null and is ignored. A known child's earlier end is overwritten.
  auto state = child(index);
  if (!state) return;
  std::lock_guard lock(state->mutex);
  state->exit = ExitStatus{false, code, 0};
}

}  // namespace qh::platform::sim
