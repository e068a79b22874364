/*
 * Puts the language-model sidecar behind commands that share one manager. `initialize_llm_sidecar`
 * must come first, since it fills the cell; until then the manager operations answer "Sidecar not
 * initialized". Each operation then goes through `run_locked`, which takes the manager from the
 * cell and holds the operations lock for the whole call, so a long generation makes later commands
 * wait. The cell has a second, short lock that guards only the pointer. Ending the program needs
 * just that one, so it can kill the sidecar while an operation is still running.
 */
#include "commands/llm_sidecar.hpp"

#include "audio_toolkit/unicode.hpp"
#include "core/log.hpp"
#include "ports/current_user.hpp"

namespace qh::commands {
namespace {

constexpr std::string_view kLogTarget = "commands::llm_sidecar";
constexpr std::string_view kNoUser = "Authentication required: No user logged in";

using llm_sidecar::LlmSidecarManager;

// The signed-in user is tested after the bridge took every argument.
Status require_user(const std::shared_ptr<CurrentUserProvider>& session) {
  if (!session->get_current_user()) return Err(std::string(kNoUser));
  return {};
}

// Runs one manager operation under the cell's fair lock; a failure becomes `prefix` + its text,
// logged at error level.
template <class F>
auto run_locked(const AppHandle& app, std::string_view prefix, F&& operation)
    -> std::invoke_result_t<F, LlmSidecarManager&> {
  auto cell = app.state<LlmSidecarCell>();
  // A missing cell and an empty one give the same error, without prefix or log line. The shared
  // pointer keeps the manager alive for the whole operation.
  auto manager = cell ? cell->manager() : nullptr;
  if (!manager) return Err("Sidecar not initialized");
  // Taken after the pointer was copied, so a command waiting here does not hold the cell's own
  // mutex, and `end_sidecar` can still get the manager.
  std::lock_guard lock(cell->operations());
  auto result = operation(*manager);
  // This asks whether the operation failed, not what it returned: a result holding false, as
  // `is_model_loaded` may give, passes through as a success.
  if (!result) {
    QH_ERROR(kLogTarget, "{}{}", prefix, result.error());
    return Err(std::string(prefix) + result.error());
  }
  return result;
}

// No user is needed here, unlike starting or generating. A program without the cell gets an error
// under the same prefix as a failed creation.
CommandResult initialize_llm_sidecar(Call& c) {
  QH_INFO(kLogTarget, "🚀 Initializing LLM sidecar manager");
  auto cell = c.app().state<LlmSidecarCell>();
  if (!cell) return Err("Failed to create sidecar manager: the sidecar is not available in this program");
  QH_TRY_STATUS(cell->initialize(c.app()));
  QH_INFO(kLogTarget, "✅ LLM sidecar manager initialized");
  return nullptr;
}

CommandResult start_llm_sidecar(Call& c) {
  auto session = QH_TRY(c.state<CurrentUserProvider>("session"));
  QH_TRY_STATUS(require_user(session));
  QH_INFO(kLogTarget, "🚀 Starting LLM sidecar");
  QH_TRY_STATUS(run_locked(c.app(), "Failed to start sidecar: ", [](LlmSidecarManager& m) { return m.start(); }));
  QH_INFO(kLogTarget, "✅ Sidecar started successfully");
  return nullptr;
}

CommandResult load_sidecar_model(Call& c) {
  auto session = QH_TRY(c.state<CurrentUserProvider>("session"));
  const auto filename = QH_TRY(c.arg<std::string>("modelFilename"));
  // Checked after the file name was read, so an unreadable argument is reported first, and before
  // the lock, so a caller without a user does not queue behind a running operation.
  QH_TRY_STATUS(require_user(session));
  QH_INFO(kLogTarget, "📥 Loading sidecar model: {}", filename);
  QH_TRY_STATUS(
      run_locked(c.app(), "Failed to load model: ", [&](LlmSidecarManager& m) { return m.load_model(filename); }));
  QH_INFO(kLogTarget, "✅ Model loaded successfully");
  return nullptr;
}

CommandResult unload_sidecar_model(Call& c) {
  auto session = QH_TRY(c.state<CurrentUserProvider>("session"));
  QH_TRY_STATUS(require_user(session));
  QH_INFO(kLogTarget, "🗑️ Unloading sidecar model");
  QH_TRY_STATUS(run_locked(c.app(), "Failed to unload model: ", [](LlmSidecarManager& m) { return m.unload_model(); }));
  QH_INFO(kLogTarget, "✅ Model unloaded");
  return nullptr;
}

CommandResult generate_with_sidecar(Call& c) {
  auto session = QH_TRY(c.state<CurrentUserProvider>("session"));
  const auto prompt = QH_TRY(c.arg<std::string>("prompt"));
  const auto max_tokens = QH_TRY(c.arg<std::uint64_t>("maxTokens"));
  QH_TRY_STATUS(require_user(session));
  // The log gets the token limit here and the length of the answer below, not the prompt or the
  // generated text.
  QH_INFO(kLogTarget, "🤖 Generating with sidecar (max {} tokens)", max_tokens);
  auto text = QH_TRY(
      run_locked(c.app(), "Generation failed: ", [&](LlmSidecarManager& m) { return m.generate(prompt, max_tokens); }));
  QH_INFO(kLogTarget, "✅ Generation complete: {} chars", audio_toolkit::unicode::char_count(text));
  return ojson(text);
}

CommandResult generate_sidecar_medical_note(Call& c) {
  auto session = QH_TRY(c.state<CurrentUserProvider>("session"));
  const auto transcript = QH_TRY(c.arg<std::string>("transcript"));
  const auto template_name = QH_TRY(c.arg<std::string>("templateName"));
  const auto template_content = QH_TRY(c.arg<std::string>("templateContent"));
  QH_TRY_STATUS(require_user(session));
  QH_INFO(kLogTarget, "📝 Generating medical note with sidecar");
  // Of the three arguments only the template's name is logged; the transcript and the template's
  // content stay out of these lines.
  QH_INFO(kLogTarget, "📋 Template: {}", template_name);
  auto note = QH_TRY(run_locked(c.app(), "Medical note generation failed: ", [&](LlmSidecarManager& m) {
    return m.generate_medical_note(transcript, template_name, template_content);
  }));
  QH_INFO(kLogTarget, "✅ Medical note generated: {} chars", audio_toolkit::unicode::char_count(note));
  return ojson(note);
}

// Asks no user, but still waits its turn: during a generation the answer comes only when that has
// finished.
CommandResult is_sidecar_model_loaded(Call& c) {
  auto loaded =
      QH_TRY(run_locked(c.app(), "Failed to check status: ", [](LlmSidecarManager& m) { return m.is_model_loaded(); }));
  return ojson(loaded);
}

CommandResult shutdown_llm_sidecar(Call& c) {
  QH_INFO(kLogTarget, "🛑 Shutting down LLM sidecar");
  // `shutdown` returns nothing, so the lambda supplies a success. The only failure left is a
  // missing manager, whose text is complete, hence the empty prefix. The manager stays in the
  // cell, so initializing again afterwards still answers "Sidecar already initialized".
  QH_TRY_STATUS(run_locked(c.app(), "", [](LlmSidecarManager& m) -> Status {
    m.shutdown();
    return {};
  }));
  QH_INFO(kLogTarget, "✅ Sidecar shut down");
  return nullptr;
}

}  // namespace

LlmSidecarCell::LlmSidecarCell(Factory factory) : factory_(std::move(factory)) {
  // An empty `std::function` would throw when called, so a cell built without a factory gets the
  // application's own.
  if (!factory_) factory_ = [](const AppHandle& app) { return LlmSidecarManager::create(app); };
}

// The sidecar is killed explicitly because releasing the pointer may not destroy the manager: a
// command can still hold a copy.
LlmSidecarCell::~LlmSidecarCell() { end_sidecar(); }

Status LlmSidecarCell::initialize(const AppHandle& app) {
  // The manager is made before the cell is looked at, as a second call would make it too.
  auto created = factory_(app);
  // The factory runs outside the lock, so a slow creation does not block `manager()`. If it fails,
  // its error is returned even when the cell is already filled.
  if (!created) return Err("Failed to create sidecar manager: " + created.error());
  // Declared outside the locked block so that the surplus manager outlives the lock.
  std::shared_ptr<LlmSidecarManager> discarded;
  {
    std::lock_guard lock(mutex_);
    // Of two simultaneous calls, both may create a manager; the first to get here stores its own,
    // and the other moves its manager to `discarded`.
    if (!manager_) {
      manager_ = std::move(*created);
      return {};
    }
    discarded = std::move(*created);
  }
  // Released outside the lock: discarding runs its own (empty) shutdown.
  discarded.reset();
  return Err("Sidecar already initialized");
}

std::shared_ptr<LlmSidecarManager> LlmSidecarCell::manager() const {
  std::lock_guard lock(mutex_);
  return manager_;
}

// Does not take the operations lock, as it would then wait for the very request it is meant to cut
// short. An empty cell is left alone. The destructor calls this too, so `kill_sidecar` must bear a
// second call.
void LlmSidecarCell::end_sidecar() {
  if (auto m = manager()) m->kill_sidecar();
}

namespace {

// The operating system this program was built for.
#if defined(_WIN32)
constexpr std::string_view kBuildPlatform = "windows";
#elif defined(__APPLE__)
constexpr std::string_view kBuildPlatform = "macos";
#else
// Any target that is neither Windows nor Apple reports itself as linux.
constexpr std::string_view kBuildPlatform = "linux";
#endif

}  // namespace

// Only the platform line depends on the build; the rest is fixed text, and no device is probed. It
// therefore works before a manager exists.
std::string sidecar_info() {
  return "LLM Sidecar v3.0\n"
         "Backend: Burn (WGPU)\n"
         "Platform: " +
         std::string(kBuildPlatform) +
         "\n"
         "GPU: Metal (macOS) / CUDA (Windows) / CPU (Linux)\n"
         "Optimizations: Automatic device mapping, GPU acceleration via WGPU";
}

void register_llm_sidecar_commands(CommandTable& table) {
  // State is looked up by the type `CurrentUserProvider`; "UserSession" is only the type name
  // given in the argument list.
  const auto session = [] { return state_arg<CurrentUserProvider>("session", "UserSession"); };
  table.add({"initialize_llm_sidecar", Kind::Async, {app_arg()}, "null, or error text", initialize_llm_sidecar});
  table.add({"start_llm_sidecar", Kind::Async, {session()}, "null, or error text", start_llm_sidecar});
  table.add({"load_sidecar_model",
             Kind::Async,
             {session(), json_arg("modelFilename", "string")},
             "null, or error text",
             load_sidecar_model});
  table.add({"unload_sidecar_model", Kind::Async, {session()}, "null, or error text", unload_sidecar_model});
  table.add({"generate_with_sidecar",
             Kind::Async,
             {session(), json_arg("prompt", "string"), json_arg("maxTokens", "u64")},
             "string, or error text",
             generate_with_sidecar});
  table.add({"generate_sidecar_medical_note",
             Kind::Async,
             {session(), json_arg("transcript", "string"), json_arg("templateName", "string"),
              json_arg("templateContent", "string")},
             "string, or error text",
             generate_sidecar_medical_note});
  table.add({"is_sidecar_model_loaded", Kind::AsyncOwn, {}, "bool, or error text", is_sidecar_model_loaded});
  table.add({"shutdown_llm_sidecar", Kind::AsyncOwn, {}, "null, or error text", shutdown_llm_sidecar});
  table.add(
      {"get_sidecar_info", Kind::AsyncOwn, {}, "string", [](Call&) -> CommandResult { return ojson(sidecar_info()); }});
}

}  // namespace qh::commands
