#include "platform/backend.hpp"

#include <algorithm>
#include <cstdlib>

#include "platform/headless_shell.hpp"
#include "platform/linux/gtk_shell.hpp"

namespace qh::platform {

Backend choose_backend(const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), "--headless") != args.end()) return Backend::Headless;
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  if (const char* h = std::getenv("QUILLHARBOR_HEADLESS"); h && std::string_view(h) == "1") return Backend::Headless;
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return Backend::Headless;
  return Backend::Desktop;
}

Result<StartedShell> make_shell(Backend backend, ShellConfig config, const app_context::AppContext& context) {
  if (backend == Backend::Desktop) {
    auto started = QH_TRY(linux_desktop::start_gtk_shell(std::move(config), context));
    return StartedShell{started.shell, started.shell ? "" : "quillharbor: handed over to the running instance"};
  }
  auto shell = QH_TRY(HeadlessShell::start(std::move(config), context));
  std::string banner = "quillharbor: pages served at " + shell->bridge().url("/");
  return StartedShell{shell, std::move(banner)};
}

}  // namespace qh::platform
