#pragma once
// The owner of the local chat-completions server: an outside inference program that loads a
// language-model file and answers chat-completion requests over HTTP on a loopback port. The
// manager launches it with the model path and the port, hands it a per-launch shared secret
// (environment variable "UZU_SHARED_SECRET"; every request carries it back in "X-UZU-Token"),
// waits until it answers, keeps the status the pages query and stops it again.
//
// Two modes, fixed at creation: unavailable (with a reason that stands as the status's error for
// the manager's whole life; nothing is ever launched) and available (with the server's path).
// Start-up creates the unavailable one on this platform.
//
// Locks: `process`, `status` and `shared_secret` each have their own mutex. `stop` holds the
// process mutex while it takes the status mutex (order: process, then status); no other operation
// holds two at once. The readiness wait holds none while it probes or pauses.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/child_process.hpp"

namespace qh::uzu_sidecar {

// Status texts that the pages show: the chat-completions server runs on no system yet, and the
// text names the one the program runs on.
#ifdef _WIN32
inline constexpr std::string_view kUnavailableOnThisPlatform = "Local AI is not available on Windows yet.";
#else
inline constexpr std::string_view kUnavailableOnThisPlatform = "Local AI is not available on Linux yet.";
#endif

struct UzuSidecarStatus {
  bool is_running = false;
  bool model_loaded = false;
  std::optional<std::string> model_name;
  std::optional<std::uint16_t> port;
  std::optional<std::string> error;

  bool operator==(const UzuSidecarStatus&) const = default;
};

// {is_running, model_loaded, model_name, port, error} in this order.
ojson to_json(const UzuSidecarStatus& status);

struct Timing {
  int readiness_attempts = 30;
  std::chrono::milliseconds probe_timeout{2000};
  std::chrono::milliseconds readiness_pause{1000};
  // The longest a note generation may wait for the server's answer.
  std::chrono::seconds generation_timeout{600};
};

struct AvailableOptions {
  std::optional<std::filesystem::path> binary_path;
  std::shared_ptr<platform::ProcessSpawner> spawner;  // the platform's when none
  Timing timing;
};

class UzuSidecarManager {
 public:
  static std::shared_ptr<UzuSidecarManager> new_unavailable(std::string reason);
  static std::shared_ptr<UzuSidecarManager> new_available(AvailableOptions options);
  // Ends a held server (without a time limit on the wait).
  ~UzuSidecarManager();
  UzuSidecarManager(const UzuSidecarManager&) = delete;
  UzuSidecarManager& operator=(const UzuSidecarManager&) = delete;

  // Not unavailable and with a server path.
  bool is_available() const { return !unavailable_ && binary_path_.has_value(); }
  bool unavailable() const { return unavailable_; }
  const std::optional<std::filesystem::path>& binary_path() const { return binary_path_; }
  const Timing& timing() const { return timing_; }

  UzuSidecarStatus status() const;
  // "http://127.0.0.1:<port>" while a port is known.
  std::optional<std::string> base_url() const;
  // The shared secret of the last launch.
  std::optional<std::string> auth_token() const;
  void mark_failed(const std::string& error);

  // Launches the server and waits until it answers. Succeeds without launching anything while a
  // server process is held; a held process that has ended is dropped and a new one launched.
  Status start(const std::string& model_path, std::uint16_t port);
  // Ends a held server and resets the status (the reason of an unavailable manager stays).
  void stop();

 private:
  UzuSidecarManager(bool unavailable, std::optional<std::filesystem::path> binary_path,
                    std::shared_ptr<platform::ProcessSpawner> spawner, Timing timing,
                    std::optional<std::string> reason);
  Status wait_until_ready(std::uint16_t port);
  // Takes an ended process out of the slot (the caller holds the process mutex).
  void drop_process_locked();

  const bool unavailable_;
  const std::optional<std::filesystem::path> binary_path_;
  const std::shared_ptr<platform::ProcessSpawner> spawner_;
  const Timing timing_;

  mutable std::mutex process_mutex_;
  std::unique_ptr<platform::ChildProcess> process_;
  mutable std::mutex status_mutex_;
  UzuSidecarStatus status_;
  mutable std::mutex secret_mutex_;
  std::optional<std::string> shared_secret_;
};

// 32 bytes of the system's secure random source as 64 lowercase hexadecimal characters.
Result<std::string> make_shared_secret();

// The body of a chat-completion request with one user message "test" and one token: the
// readiness and health probe.
std::string probe_body();

// A POST of `body` to `url` + "/chat/completions" with the JSON content type and the secret, if any,
// in "X-UZU-Token", limited to `timeout`; the response or the client's error text.
struct ChatResponse {
  long status = 0;
  std::string body;
};
Result<ChatResponse> post_chat_completion(const std::string& base_url, const std::string& body,
                                          const std::optional<std::string>& secret, std::chrono::milliseconds timeout);

}  // namespace qh::uzu_sidecar
