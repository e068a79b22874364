/*
 * Launches an inference server as a child process, probes it over loopback HTTP until it answers,
 * and ends it on request, on failure or on destruction. A start checks its inputs, makes a new
 * secret, spawns the child and stores both in the manager before polling, because the polling loop
 * reads them back. The status turns to running only after an answered probe; a server that exits
 * early or never answers is removed and its error recorded. Child, status and secret have separate
 * mutexes, and where two are held together the process mutex is taken first.
 */
#include "managers/uzu_sidecar.hpp"

#include <array>
#include <thread>

#include "audio_toolkit/unicode.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "crypto.hpp"

namespace qh::uzu_sidecar {
namespace {

constexpr std::string_view kLogTarget = "managers::uzu_sidecar";

// The last component of the model path when it is valid UTF-8, else "unknown".
std::string model_name_of(const std::string& model_path) {
  std::filesystem::path p(model_path);
  // A trailing separator leaves the path without a filename: "/models/llama/" becomes
  // "/models/llama" and yields "llama". The root has no parent to fall back on, so it ends as
  // "unknown".
  if (!p.has_filename()) p = p.parent_path();
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == ".." || !audio_toolkit::unicode::is_well_formed(name)) return "unknown";
  return name;
}

std::string base_url_for(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace

// Absent optionals are written as null, so the object has the same five keys in every state.
ojson to_json(const UzuSidecarStatus& s) {
  ojson out = ojson::object();
  out["is_running"] = s.is_running;
  out["model_loaded"] = s.model_loaded;
  out["model_name"] = s.model_name ? ojson(*s.model_name) : ojson(nullptr);
  out["port"] = s.port ? ojson(*s.port) : ojson(nullptr);
  out["error"] = s.error ? ojson(*s.error) : ojson(nullptr);
  return out;
}

Result<std::string> make_shared_secret() {
  std::array<std::uint8_t, 32> bytes{};
  QH_TRY_STATUS(crypto::fill_random(bytes));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  // Each byte gives two digits, high half first: 0xA7 becomes "a7". Leading zeros are kept, so the
  // length is fixed at 64.
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::string probe_body() {
  // The array is spelled out because a brace list with a single element may otherwise collapse
  // into that element. The limit of one token keeps the answer to a probe short.
  json body = {{"messages", json::array({{{"role", "user"}, {"content", "test"}}})}, {"max_completion_tokens", 1}};
  return body.dump();
}

// An error means that no response was obtained; the HTTP status is handed back unjudged in the
// result, so a caller that cares about it must check it. The client is made anew for each call
// because the timeout is one of its creation options.
Result<ChatResponse> post_chat_completion(const std::string& base_url, const std::string& body,
                                          const std::optional<std::string>& secret, std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.timeout = timeout;
  auto client = QH_TRY(http::Client::create(options));
  http::Request request;
  request.method = "POST";
  request.url = base_url + "/chat/completions";
  request.headers.emplace_back("Content-Type", "application/json");
  if (secret) request.headers.emplace_back("X-UZU-Token", *secret);
  request.body = body;
  auto response = QH_TRY(client.send(request));
  return ChatResponse{response.status, std::move(response.body)};
}

UzuSidecarManager::UzuSidecarManager(bool unavailable, std::optional<std::filesystem::path> binary_path,
                                     std::shared_ptr<platform::ProcessSpawner> spawner, Timing timing,
                                     std::optional<std::string> reason)
    : unavailable_(unavailable),
      binary_path_(std::move(binary_path)),
      spawner_(spawner ? std::move(spawner) : platform::make_process_spawner()),
      timing_(timing) {
  status_.error = std::move(reason);
}

std::shared_ptr<UzuSidecarManager> UzuSidecarManager::new_unavailable(std::string reason) {
  QH_INFO(kLogTarget, "Creating unavailable Uzu Sidecar Manager (unsupported platform)");
  // The constructor is private, which std::make_shared could not reach, hence the plain new.
  return std::shared_ptr<UzuSidecarManager>(
      new UzuSidecarManager(true, std::nullopt, nullptr, Timing{}, std::move(reason)));
}

std::shared_ptr<UzuSidecarManager> UzuSidecarManager::new_available(AvailableOptions options) {
  return std::shared_ptr<UzuSidecarManager>(new UzuSidecarManager(
      false, std::move(options.binary_path), std::move(options.spawner), options.timing, std::nullopt));
}

UzuSidecarManager::~UzuSidecarManager() {
  QH_INFO(kLogTarget, "UzuSidecarManager dropping, stopping sidecar...");
  // The child is moved out under the lock and ended after its release, so the unbounded wait does
  // not hold the mutex.
  std::unique_ptr<platform::ChildProcess> process;
  {
    std::lock_guard lock(process_mutex_);
    process = std::move(process_);
  }
  if (process) {
    (void)process->kill();
    (void)process->wait();
  }
}

UzuSidecarStatus UzuSidecarManager::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

// The port is published only once a start has succeeded and is cleared by stop, so during the
// readiness wait of a first start this returns nothing.
std::optional<std::string> UzuSidecarManager::base_url() const {
  std::lock_guard lock(status_mutex_);
  if (!status_.port) return std::nullopt;
  return base_url_for(*status_.port);
}

std::optional<std::string> UzuSidecarManager::auth_token() const {
  std::lock_guard lock(secret_mutex_);
  return shared_secret_;
}

// Leaves model_name and port as they were; stop is what clears those.
void UzuSidecarManager::mark_failed(const std::string& error) {
  std::lock_guard lock(status_mutex_);
  status_.error = error;
  status_.is_running = false;
  status_.model_loaded = false;
}

// Also used on a child that has already ended, so the results of kill and wait are ignored. The
// slot is empty afterwards, which is what lets a later start launch again.
void UzuSidecarManager::drop_process_locked() {
  if (!process_) return;
  (void)process_->kill();
  (void)process_->wait();
  process_.reset();
}

Status UzuSidecarManager::start(const std::string& model_path, std::uint16_t port) {
  QH_INFO(kLogTarget, "Starting Uzu sidecar: model={}, port={}", model_path, port);
  if (unavailable_) {
    std::string text = status().error.value_or("Local AI is unavailable.");
    QH_ERROR(kLogTarget, "{}", text);
    return Err(std::move(text));
  }
  if (!binary_path_) {
    const std::string text = "Uzu sidecar binary path not configured";
    QH_ERROR(kLogTarget, "{}", text);
    mark_failed(text);
    return Err(text);
  }
  // Port 0 would leave the server on a port nobody knows.
  if (port == 0) {
    const std::string text = "Invalid port: 0";
    QH_ERROR(kLogTarget, "{}", text);
    return Err(text);
  }
  {
    // The lock is scoped to this check: wait_until_ready locks the same non-recursive mutex later,
    // so holding it through the whole start would deadlock.
    std::lock_guard lock(process_mutex_);
    if (process_) {
      auto ended = process_->try_wait();
      // A state that cannot be read counts as still running here, so no second server is launched
      // beside it.
      if (!ended || !*ended) {
        QH_WARN(kLogTarget, "Uzu sidecar is already running");
        return {};
      }
      // A server that has ended is not running: launch a new one in its place.
      QH_INFO(kLogTarget, "The previous Uzu sidecar had ended with {}", (*ended)->describe());
      drop_process_locked();
    }
  }
  std::error_code ec;
  // An embedded NUL is refused because system calls would cut the path there. The error code is
  // tested last, after the status call has filled it. Only existence is required, so a directory
  // passes too.
  const bool usable = model_path.find('\0') == std::string::npos && !model_path.empty() &&
                      std::filesystem::status(model_path, ec).type() != std::filesystem::file_type::not_found && !ec;
  if (!usable) {
    const std::string text = "Model path does not exist: " + model_path;
    QH_ERROR(kLogTarget, "{}", text);
    mark_failed(text);
    return Err(text);
  }
  const std::string model_name = model_name_of(model_path);
  // Handed over as an absolute path, so that the server never reads it as one of its options.
  const std::string model_argument = std::filesystem::absolute(model_path, ec).string();
  QH_INFO(kLogTarget, "Spawning Uzu sidecar process...");
  QH_DEBUG(kLogTarget, "Sidecar binary: {}", binary_path_->string());
  QH_DEBUG(kLogTarget, "Args: {} {}", model_argument, port);

  auto secret = make_shared_secret();
  if (!secret) {
    QH_ERROR(kLogTarget, "No shared secret: {}", secret.error());
    return Err("Failed to spawn Uzu sidecar process");
  }
  platform::SpawnOptions spawn;
  spawn.program = *binary_path_;
  spawn.args = {model_argument, std::to_string(port)};
  spawn.extra_env = {{"UZU_SHARED_SECRET", *secret}};
  spawn.null_output = true;
  auto child = spawner_->spawn(spawn);
  if (!child) {
    QH_ERROR(kLogTarget, "Failed to spawn Uzu sidecar process: {}", child.error());
    return Err("Failed to spawn Uzu sidecar process");
  }
  QH_INFO(kLogTarget, "Uzu sidecar process spawned with PID: {}", (*child)->id());
  {
    // Stored before the readiness wait, so that the wait can notice an early exit and stop can end
    // a server that is still loading.
    std::lock_guard lock(process_mutex_);
    process_ = std::move(*child);
  }
  {
    // Must precede the wait as well, since each probe fetches the secret through auth_token.
    std::lock_guard lock(secret_mutex_);
    shared_secret_ = std::move(*secret);
  }
  QH_INFO(kLogTarget, "Waiting for Uzu server to initialize...");
  QH_TRY_STATUS(wait_until_ready(port));
  {
    std::lock_guard lock(status_mutex_);
    status_.is_running = true;
    status_.model_loaded = true;
    status_.model_name = model_name;
    status_.port = port;
    status_.error.reset();
  }
  QH_INFO(kLogTarget, "✅ Uzu sidecar started successfully");
  return {};
}

// Each round first checks that the child is alive, then sends one probe; a failed probe leads to a
// pause, except on the last attempt. With the default timing, 30 probes of up to 2 s and 29 pauses
// of 1 s bound the wait at about 89 s.
Status UzuSidecarManager::wait_until_ready(std::uint16_t port) {
  const int attempts = timing_.readiness_attempts;
  // Built from the argument, because base_url has no port for this launch until the wait has
  // succeeded.
  const std::string base = base_url_for(port);
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    {
      std::lock_guard lock(process_mutex_);
      if (process_) {
        // Three outcomes: an error means the state is unreadable, an empty value means the child
        // still runs, and a filled one carries its exit status.
        auto ended = process_->try_wait();
        if (!ended) {
          std::string text = "Error checking process status: " + ended.error();
          QH_ERROR(kLogTarget, "{}", text);
          // A process whose state cannot be read is ended, so that a later start launches anew.
          drop_process_locked();
          return Err(std::move(text));
        }
        if (*ended) {
          std::string text = "Uzu process exited early with status: " + (*ended)->describe();
          QH_ERROR(kLogTarget, "{}", text);
          // Takes the status mutex while the process mutex is held, the same order as in stop.
          // Code that took them the other way round could deadlock with this.
          mark_failed(text);
          // An ended server is not kept as if it ran: a later start launches a new one.
          drop_process_locked();
          return Err(std::move(text));
        }
      }
    }
    auto response = post_chat_completion(base, probe_body(), auth_token(), timing_.probe_timeout);
    // Any response ends the wait, whatever its HTTP status: the probe asks whether the server
    // answers, not whether the completion succeeded.
    if (response) {
      QH_INFO(kLogTarget, "Uzu server is ready!");
      return {};
    }
    if (attempt == attempts) {
      std::string text = fmt::format("Uzu server failed to start after {} attempts: {}", attempts, response.error());
      QH_ERROR(kLogTarget, "{}", text);
      // Locks the process mutex itself, so it has to stay outside the scoped block above.
      stop();
      // The failure stays visible in the status after the stop.
      mark_failed(text);
      return Err(std::move(text));
    }
    QH_DEBUG(kLogTarget, "Waiting for server... (attempt {}/{})", attempt, attempts);
    std::this_thread::sleep_for(timing_.readiness_pause);
  }
  // Reached only when readiness_attempts is below 1; otherwise the last round returns from inside
  // the loop.
  return {};
}

void UzuSidecarManager::stop() {
  QH_INFO(kLogTarget, "Stopping Uzu sidecar...");
  // Held until the status is reset, so a start in another thread cannot see the empty slot while
  // the old server is still being ended.
  std::lock_guard lock(process_mutex_);
  auto process = std::move(process_);
  if (!process) {
    QH_WARN(kLogTarget, "No Uzu sidecar process to stop");
  } else {
    QH_INFO(kLogTarget, "Killing Uzu sidecar process (PID: {})", process->id());
    // The wait has no time limit, so it follows only a successful kill; a child that could not be
    // killed might block it indefinitely.
    if (auto killed = process->kill(); !killed) {
      QH_ERROR(kLogTarget, "Failed to kill process: {}", killed.error());
    } else {
      QH_INFO(kLogTarget, "Process killed successfully");
      (void)process->wait();
    }
  }
  {
    // The reset also runs when no child was held, which clears the error left by an earlier failed
    // start. The secret is left in place until the next launch replaces it.
    std::lock_guard status_lock(status_mutex_);
    status_.is_running = false;
    status_.model_loaded = false;
    status_.model_name.reset();
    status_.port.reset();
    if (!unavailable_) status_.error.reset();
  }
  QH_INFO(kLogTarget, "Uzu sidecar stopped");
}

}  // namespace qh::uzu_sidecar
