#pragma once
// Commands of the language-model sidecar: create the one manager, start and stop the sidecar, load
// and unload a model, generate text or a medical note, ask whether a model is loaded, describe the
// sidecar.
//
// The manager lives in one cell that start-up registers empty; `initialize_llm_sidecar` fills it
// once and nothing empties it. Every manager operation runs under the cell's fair lock, so waiting
// commands are served in the order in which they asked. When the program ends, the cell ends a
// sidecar that still runs.

#include <functional>
#include <memory>
#include <mutex>

#include "commands/dispatcher.hpp"
#include "core/fair_mutex.hpp"
#include "managers/llm_sidecar.hpp"

namespace qh::commands {

class LlmSidecarCell {
 public:
  using Factory = std::function<Result<std::shared_ptr<llm_sidecar::LlmSidecarManager>>(const AppHandle&)>;

  // `factory` makes the manager (the application's: `LlmSidecarManager::create`).
  explicit LlmSidecarCell(Factory factory = nullptr);
  ~LlmSidecarCell();

  // Creates a manager and puts it into the empty cell: "Failed to create sidecar manager: " +
  // cause, or "Sidecar already initialized" (the new manager is discarded).
  Status initialize(const AppHandle& app);
  std::shared_ptr<llm_sidecar::LlmSidecarManager> manager() const;
  // Serialises every manager operation in arrival order.
  FairMutex& operations() { return operations_; }
  // The program is ending: a held sidecar is killed at once (a running request then fails).
  void end_sidecar();

 private:
  Factory factory_;
  mutable std::mutex mutex_;
  std::shared_ptr<llm_sidecar::LlmSidecarManager> manager_;
  FairMutex operations_;
};

// "LLM Sidecar v3.0" and the four lines describing the sidecar.
std::string sidecar_info();

void register_llm_sidecar_commands(CommandTable& table);

}  // namespace qh::commands
