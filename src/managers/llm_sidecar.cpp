/*
 * Runs a helper process and talks to it in lines of JSON over loopback TCP. load_model goes
 * through start, which spawns the child and polls its port until the child itself listens there;
 * the other requests do not start it and fail with a connection error when nothing listens. Each
 * request passes through send_request, which opens a fresh connection, and parse_response, which
 * turns the reply's status into data or an error. slot_mutex_ guards the process slot, while port_
 * is atomic so that requests can read it without that mutex.
 */
#include "managers/llm_sidecar.hpp"

#include <thread>

#include "audio_toolkit/unicode.hpp"
#include "core/log.hpp"
#include "managers/user_dir.hpp"
#include "platform/loopback_tcp.hpp"
#include "platform/own_process.hpp"
#include "platform/shell.hpp"

namespace qh::llm_sidecar {
namespace {

constexpr std::string_view kLogTarget = "managers::llm_sidecar";
constexpr size_t kReadBuffer = 8192;

namespace unicode = audio_toolkit::unicode;

// Used for the log only, so a request without a string type is shown as "?" instead of failing.
std::string request_type(const json& request) {
  auto it = request.find("type");
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string("?");
}

// The "data" value's text under "text", or "Invalid response format".
Result<std::string> text_of(const json& data) {
  if (!data.is_object()) return Err("Invalid response format");
  auto it = data.find("text");
  if (it == data.end() || !it->is_string()) return Err("Invalid response format");
  return it->get<std::string>();
}

// Reads reply lines until one holds something; the stream's end or a read failure ends it.
class LineReader {
 public:
  // The stream is held by reference and must outlive the reader.
  explicit LineReader(platform::loopback::TcpStream& stream) : stream_(stream) {}

  // A line without its line feed; none at the end of the stream.
  Result<std::optional<std::string>> next() {
    // Reads of {"a" and then :1}, a line feed and xy return {"a":1} and leave xy in pending_. If
    // the stream then ends, xy comes back as a last line without a line feed, and the call after
    // that returns none.
    while (true) {
      auto lf = pending_.find('\n');
      if (lf != std::string::npos) {
        std::string line = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        return std::optional<std::string>(std::move(line));
      }
      if (ended_) {
        if (pending_.empty()) return std::optional<std::string>{};
        return std::optional<std::string>(std::exchange(pending_, {}));
      }
      char buffer[kReadBuffer];
      auto n = stream_.read(buffer, sizeof buffer);
      if (!n) return Err(n.error());
      // Zero bytes mean the other side has closed. The loop makes one more pass, so an unfinished
      // last line is still handed out.
      if (*n == 0) {
        ended_ = true;
      } else {
        pending_.append(buffer, *n);
      }
    }
  }

 private:
  platform::loopback::TcpStream& stream_;
  std::string pending_;
  bool ended_ = false;
};

}  // namespace

std::string serialize_request(const json& request) {
  // The replace handler keeps dump from throwing on invalid UTF-8. JSON escapes line feeds inside
  // strings, so a prompt of several lines still makes a single request line.
  return request.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<json> parse_response(std::string_view line) {
  constexpr std::string_view kUnreadable = "Failed to parse sidecar response";
  auto parsed = json_strict::parse(line);
  if (!parsed || !parsed->is_object()) return Err(std::string(kUnreadable));
  const json& reply = *parsed;
  auto status = reply.find("status");
  if (status == reply.end() || !status->is_string()) return Err(std::string(kUnreadable));
  // Success needs a "data" key, but its value may be anything, null included. The callers that use
  // the value check its shape themselves.
  if (*status == "Success") {
    auto data = reply.find("data");
    if (data == reply.end()) return Err(std::string(kUnreadable));
    return *data;
  }
  if (*status == "Error") {
    auto message = reply.find("message");
    if (message == reply.end() || !message->is_string()) return Err(std::string(kUnreadable));
    return Err("Sidecar error: " + message->get<std::string>());
  }
  return Err(std::string(kUnreadable));
}

// port_ reads options_.port, not the parameter, which has been moved from by then. This relies on
// options_ being declared before port_, because members are initialised in declaration order.
LlmSidecarManager::LlmSidecarManager(ManagerOptions options) : options_(std::move(options)), port_(options_.port) {
  // Only gaps are filled, so a spawner or path function given by the caller stays in use.
  if (!options_.spawner) options_.spawner = platform::make_process_spawner();
  if (!options_.executable_path) {
    options_.executable_path = []() -> Result<std::filesystem::path> {
      auto exe = platform::current_executable_path();
      if (!exe) return Err("The path of the running executable cannot be obtained");
      return *exe;
    };
  }
}

Result<std::shared_ptr<LlmSidecarManager>> LlmSidecarManager::create(const AppHandle& app) {
  const auto data_dir = app.app_data_dir();
  if (data_dir.empty()) return Err("Failed to get app data dir");
  // Only the number is kept here and the child starts later, so another program may take the port
  // in between. start copes with that by moving to another port.
  auto port = platform::loopback::find_free_port();
  if (!port) return Err("No available ports");
  ManagerOptions options;
  options.models_dir = data_dir / "models";
  options.port = *port;
  return std::make_shared<LlmSidecarManager>(std::move(options));
}

LlmSidecarManager::~LlmSidecarManager() { shutdown(); }

// Tells whether a process object is held, not whether it is alive: a child that ended by itself
// still counts until start or shutdown looks at it.
bool LlmSidecarManager::holds_process() const {
  std::lock_guard lock(slot_mutex_);
  return process_ != nullptr;
}

Status LlmSidecarManager::start() {
  std::lock_guard lock(slot_mutex_);
  if (process_) {
    auto ended = process_->try_wait();
    // A failed status query counts as still running, so the held process is kept and no second one
    // is spawned beside it.
    if (!ended || !*ended) {
      QH_DEBUG(kLogTarget, "✅ Sidecar already running");
      return {};
    }
    // A sidecar that ended is not running: start a new one in its place.
    QH_WARN(kLogTarget, "Sidecar had exited with status: {}; starting it again", (*ended)->describe());
    process_.reset();
  }
  QH_INFO(kLogTarget, "🚀 Starting LLM sidecar on port {}", port_.load());

  auto exe = options_.executable_path();
  if (!exe) return Err(exe.error());
  const auto folder = exe->parent_path();
  // A bare file name has an empty parent path, and joining the program name to it would search the
  // working directory instead.
  if (folder.empty()) return Err("No parent dir");
  const auto path = folder / platform::program_file_name(kSidecarProgram);
  std::error_code ec;
  // With the error_code form a failed lookup does not throw; it gives false and ends in the same
  // message.
  if (!std::filesystem::exists(path, ec)) {
    return Err("Sidecar binary not found at: " + path.string() + ". Build may be incomplete.");
  }
  QH_INFO(kLogTarget, "📁 Sidecar path: {}", path.string());

  // A listener found on the port that is not the child just started (an orphaned sidecar of an
  // earlier run, or any other program) is never taken for ours: the sidecar moves to a free port.
  for (int round = 1;; ++round) {
    // At most two rounds. If port 5000 belongs to another program, round 1 moves to a free one,
    // say 5001; if that is taken as well, round 2 returns an error that names 5001. A failed spawn
    // or a child that does not answer leaves at once through QH_TRY, without a second round.
    const auto ready = QH_TRY(spawn_and_wait(path));
    if (ready) return {};
    const std::uint16_t taken = port_.load();
    auto moved = platform::loopback::find_free_port();
    if (round == 2 || !moved) return Err("Another program listens on the sidecar's port " + std::to_string(taken));
    QH_WARN(kLogTarget, "Another program listens on port {}; starting the sidecar on port {}", taken, *moved);
    // Stored before the next round because spawn_and_wait reads the port anew, and later requests
    // connect to the same value.
    port_.store(*moved);
  }
}

Result<bool> LlmSidecarManager::spawn_and_wait(const std::filesystem::path& path) {
  // One reading serves the child's argument, the connection attempts and the ownership check, so
  // all three mean the same port.
  const std::uint16_t port = port_.load();
  platform::SpawnOptions spawn;
  spawn.program = path;
  spawn.args = {std::to_string(port)};
  auto child = options_.spawner->spawn(spawn);
  if (!child) {
    QH_ERROR(kLogTarget, "Could not spawn the sidecar: {}", child.error());
    return Err("Failed to spawn sidecar process");
  }
  process_ = std::move(*child);
  // A sidecar that is not ready is ended, so that the next start tries again instead of
  // reporting a sidecar that does not answer as running.
  auto end_child = [this] {
    (void)process_->kill();
    (void)process_->wait();
    // The handle is dropped only after the kill and the wait, so the old child is reaped before
    // start spawns another.
    process_.reset();
  };

  std::this_thread::sleep_for(options_.timing.spawn_pause);
  // With the default timing the pauses add up to 500 + 4 × 200 = 1300 ms, because the last failed
  // attempt returns without a pause. The time of the connection attempts comes on top.
  const int attempts = options_.timing.readiness_attempts;
  for (int n = 1; n <= attempts; ++n) {
    QH_DEBUG(kLogTarget, "🔍 Testing sidecar connection (attempt {}/{})", n, attempts);
    auto connection = platform::loopback::TcpStream::connect(port);
    if (connection) {
      // A connection proves only that something listens. If the query fails, the listener counts
      // as foreign, so doubt leads to another port rather than to sending it requests.
      const auto ours = process_->listens_on(port);
      if (!ours || !*ours) {
        end_child();
        return false;
      }
      QH_DEBUG(kLogTarget, "✅ Sidecar connection successful");
      QH_INFO(kLogTarget, "✅ LLM sidecar started successfully");
      return true;
    }
    if (n == attempts) {
      QH_ERROR(kLogTarget, "Sidecar did not accept connections; stopping it");
      end_child();
      return Err("Failed to connect to sidecar: " + connection.error());
    }
    std::this_thread::sleep_for(options_.timing.retry_pause);
  }
  return true;
}

// Takes no slot lock and does not look at process_: what counts is whether something listens on
// the port.
Result<json> LlmSidecarManager::send_request(const json& request) {
  const std::string line = serialize_request(request);
  QH_DEBUG(kLogTarget, "📤 Sending request to sidecar: {} ({} bytes)", request_type(request), line.size());
  auto stream = platform::loopback::TcpStream::connect(port_.load());
  if (!stream) return Err("Failed to connect to sidecar");
  // Both limits are set before the first byte moves, so a stalled sidecar ends in an error instead
  // of blocking the caller for good.
  QH_TRY_STATUS(stream->set_read_timeout(options_.timing.read_timeout));
  QH_TRY_STATUS(stream->set_write_timeout(options_.timing.write_timeout));
  QH_TRY_STATUS(stream->write_all(line));
  QH_TRY_STATUS(stream->write_all("\n"));

  LineReader reader(*stream);
  while (true) {
    auto next = reader.next();
    if (!next) return Err("Failed to read response from sidecar");
    if (!*next) return Err("Sidecar closed connection without a response");
    const std::string& raw = **next;
    if (!unicode::is_well_formed(raw)) return Err("Failed to read response from sidecar");
    auto trimmed = unicode::trim_white_space(raw);
    // Blank lines before the reply are skipped, so an empty line followed by a JSON line yields
    // the JSON line. The first line with content is the reply, and later ones are not read.
    if (trimmed.empty()) continue;
    auto data = parse_response(raw);
    QH_DEBUG(kLogTarget, "📥 Received response: {} ({} bytes)", data ? "Success" : data.error(), trimmed.size());
    return data;
  }
}

Status LlmSidecarManager::load_model(const std::string& filename) {
  // The name reaches the sidecar as a file inside the models directory: nothing else is allowed.
  if (!user_dir::is_plain_component(filename)) return Err("Invalid model file name: it must be a plain file name");
  QH_INFO(kLogTarget, "📥 Loading model in sidecar: {}", filename);
  // Comes after the name check, so a refused name does not launch a process.
  QH_TRY_STATUS(start());
  json request = {{"type", "LoadModel"}, {"filename", filename}, {"models_dir", options_.models_dir.string()}};
  // Only success or failure matters here; the data of the reply is dropped.
  QH_TRY(send_request(request));
  QH_INFO(kLogTarget, "✅ Model loaded in sidecar");
  return {};
}

Status LlmSidecarManager::unload_model() {
  QH_INFO(kLogTarget, "🗑️ Unloading model in sidecar");
  // No start beforehand: without a listening sidecar this returns the connection error instead of
  // launching one just to unload.
  QH_TRY(send_request({{"type", "UnloadModel"}}));
  QH_INFO(kLogTarget, "✅ Model unloaded");
  return {};
}

Result<std::string> LlmSidecarManager::generate(const std::string& prompt, std::uint64_t max_tokens) {
  QH_DEBUG(kLogTarget, "🧠 Generating with sidecar (max {} tokens)", max_tokens);
  auto data = QH_TRY(send_request({{"type", "Generate"}, {"prompt", prompt}, {"max_tokens", max_tokens}}));
  auto text = QH_TRY(text_of(data));
  QH_DEBUG(kLogTarget, "✅ Generation complete: {} chars", unicode::char_count(text));
  return text;
}

Result<std::string> LlmSidecarManager::generate_medical_note(const std::string& transcript,
                                                             const std::string& template_name,
                                                             const std::string& template_content) {
  QH_INFO(kLogTarget, "📝 Generating medical note with sidecar");
  auto data = QH_TRY(send_request({{"type", "GenerateMedicalNote"},
                                   {"transcript", transcript},
                                   {"template_name", template_name},
                                   {"template_content", template_content}}));
  auto text = QH_TRY(text_of(data));
  QH_INFO(kLogTarget, "✅ Medical note generated: {} chars", unicode::char_count(text));
  return text;
}

Result<bool> LlmSidecarManager::is_model_loaded() {
  // A sidecar that is not running gives an error, not false; false means that it answered and
  // holds no model.
  auto data = QH_TRY(send_request({{"type", "IsLoaded"}}));
  if (!data.is_object()) return Err("Invalid response format");
  auto it = data.find("loaded");
  if (it == data.end() || !it->is_boolean()) return Err("Invalid response format");
  return it->get<bool>();
}

void LlmSidecarManager::shutdown() {
  QH_INFO(kLogTarget, "🛑 Shutting down LLM sidecar");
  // Sent even when no process is held, and before the slot is locked. Only an answered request
  // earns the grace pause; after a failed one the state of the process is checked at once.
  if (send_request({{"type", "Shutdown"}})) std::this_thread::sleep_for(options_.timing.shutdown_grace);
  std::unique_ptr<platform::ChildProcess> process;
  {
    std::lock_guard lock(slot_mutex_);
    // Moving the process out makes this call its only owner. A kill_sidecar running at the same
    // time finds an empty slot, and the slow steps below run without the lock.
    process = std::move(process_);
  }
  if (process) {
    auto ended = process->try_wait();
    if (!ended) {
      QH_ERROR(kLogTarget, "❌ Error checking sidecar status: {}", ended.error());
    } else if (*ended) {
      QH_INFO(kLogTarget, "✅ Sidecar exited with status: {}", (*ended)->describe());
    } else {
      QH_WARN(kLogTarget, "⚠️ Sidecar still running, forcing kill");
      (void)process->kill();
      (void)process->wait();
    }
  }
  QH_INFO(kLogTarget, "✅ Sidecar shutdown complete");
}

void LlmSidecarManager::kill_sidecar() {
  std::unique_ptr<platform::ChildProcess> process;
  {
    // Waits while start holds the slot, so a sidecar that is just being started is found and ended
    // too.
    std::lock_guard lock(slot_mutex_);
    process = std::move(process_);
  }
  if (!process) return;
  QH_INFO(kLogTarget, "Stopping the LLM sidecar as the program ends");
  (void)process->kill();
  (void)process->wait();
}

}  // namespace qh::llm_sidecar
