#include "engines/whisper/cpu_backend.hpp"

#include <ggml-backend.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "core/log.hpp"
#include "platform/shell.hpp"
#include "whisper_backends_config.hpp"

namespace qh::whisper {

#ifdef GGML_BACKEND_DL
namespace {
constexpr const char* kLogTarget = "engines::whisper";

bool has_cpu_backend() { return ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) != nullptr; }
}  // namespace
#endif

Result<void> load_cpu_backend() {
#ifdef GGML_BACKEND_DL
  static std::once_flag once;
  static Result<void> outcome;
  std::call_once(once, [] {
    if (has_cpu_backend()) return;
    std::vector<std::filesystem::path> folders;
    if (auto exe = platform::current_executable_path()) folders.push_back(exe->parent_path());
    // The Windows build has no folder of its own: its modules are only looked for beside the program.
    if (*build_config::GGML_BACKEND_DIR != '\0') folders.emplace_back(build_config::GGML_BACKEND_DIR);
    for (const auto& folder : folders) {
      std::error_code ec;
      if (!std::filesystem::is_directory(folder, ec)) continue;
      // Each module reports how well it fits this processor; the best one is loaded.
      ggml_backend_load_all_from_path(folder.string().c_str());
      if (has_cpu_backend()) {
        QH_INFO(kLogTarget, "CPU backend loaded from {}", folder.string());
        return;
      }
    }
    outcome = Err("The speech engine's processor support (the ggml-cpu modules) was not found beside the program");
  });
  return outcome;
#else
  return {};
#endif
}

}  // namespace qh::whisper
