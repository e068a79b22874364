#pragma once
// The language-model sidecar: a separate local program that loads a language-model file and
// generates text. The manager starts it beside the executable with the loopback port as its only
// argument and exchanges exactly one JSON request line and one JSON reply line per TCP connection
// on 127.0.0.1.
//
// Every operation blocks the calling thread (pauses, connection attempts, reads of up to the read
// time-out). The commands run all operations of the one manager under one fair lock, so they never
// overlap; the process slot has a mutex of its own, held by `start` from its first to its last
// step and by `shutdown` only after its Shutdown request.
//
// Log lines carry request types, sizes and outcomes, never prompts, transcripts or notes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/app_handle.hpp"
#include "platform/child_process.hpp"

namespace qh::llm_sidecar {

// The sidecar program looked for in the folder of the running executable.
inline constexpr std::string_view kSidecarProgram = "burn-sidecar";

struct Timing {
  std::chrono::milliseconds spawn_pause{500};  // after the spawn, before the first connection
  std::chrono::milliseconds retry_pause{200};  // between readiness attempts
  int readiness_attempts = 5;
  std::chrono::milliseconds read_timeout{120000};  // every wait for reply data
  std::chrono::milliseconds write_timeout{10000};
  std::chrono::milliseconds shutdown_grace{500};  // after an answered Shutdown, before the kill
};

struct ManagerOptions {
  std::filesystem::path models_dir;
  std::uint16_t port = 0;
  std::shared_ptr<platform::ProcessSpawner> spawner;
  // The running executable's path (the sidecar is looked for in its folder); an error text when
  // it cannot be obtained.
  std::function<Result<std::filesystem::path>()> executable_path;
  Timing timing;
};

class LlmSidecarManager {
 public:
  explicit LlmSidecarManager(ManagerOptions options);
  // The application's manager: models directory under the application data directory, a free
  // port ("No available ports"), the real spawner and the real executable path.
  static Result<std::shared_ptr<LlmSidecarManager>> create(const AppHandle& app);
  // Runs `shutdown`.
  ~LlmSidecarManager();
  LlmSidecarManager(const LlmSidecarManager&) = delete;
  LlmSidecarManager& operator=(const LlmSidecarManager&) = delete;

  // Starts the sidecar unless one runs already. A held sidecar that has ended is replaced; one
  // that never became reachable is killed, so the next start tries again. Only the child itself
  // listening on the port counts as ready: when another program answers there, the sidecar is
  // started once more on a free port.
  Status start();
  // Starts the sidecar, then asks it to load the file `filename` (one plain file name) from the
  // models directory.
  Status load_model(const std::string& filename);
  Status unload_model();
  Result<std::string> generate(const std::string& prompt, std::uint64_t max_tokens);
  Result<std::string> generate_medical_note(const std::string& transcript, const std::string& template_name,
                                            const std::string& template_content);
  Result<bool> is_model_loaded();
  // Asks the sidecar to end, then kills it when it still runs after the grace pause. Never fails.
  void shutdown();
  // Ends a held sidecar at once, without a request (the program is ending).
  void kill_sidecar();

  // One request on one connection: the reply's "data".
  Result<json> send_request(const json& request);

  // The port the sidecar listens on: the one given, or a free one that `start` moved to when
  // another program held it.
  std::uint16_t port() const { return port_.load(); }
  const std::filesystem::path& models_dir() const { return options_.models_dir; }
  bool holds_process() const;

 private:
  // Spawns the sidecar on the current port and waits until it listens: true when it does, false
  // when another program holds the port (the child is ended then). Called with the slot locked.
  Result<bool> spawn_and_wait(const std::filesystem::path& path);

  ManagerOptions options_;
  std::atomic<std::uint16_t> port_;
  mutable std::mutex slot_mutex_;
  std::unique_ptr<platform::ChildProcess> process_;
};

// The request line of a request: compact JSON, keys in ascending byte order, invalid UTF-8
// replaced by U+FFFD, followed by nothing (the caller writes the line feed).
std::string serialize_request(const json& request);

// Reads one reply line as a sidecar response: its "data" on "Success", "Sidecar error: " + the
// message on "Error", "Failed to parse sidecar response" for anything else.
Result<json> parse_response(std::string_view line);

}  // namespace qh::llm_sidecar
