// The Linux desktop's composition (platform/backend.hpp): GTK, X11, AT-SPI and XDG on the desktop;
// without a display the headless page bridge with the simulated desktop.

#include "platform/backend.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/log.hpp"
#include "core/thread.hpp"
#include "platform/data_protection.hpp"
#include "platform/linux/atspi_desktop.hpp"
#include "platform/linux/gtk_clipboard.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/pipe_lines.hpp"
#include "platform/linux/x11_global_shortcut.hpp"
#include "platform/linux/xdg_autostart.hpp"
#include "platform/linux/xdg_opener.hpp"
#include "platform/linux/xinput_mouse_hook.hpp"
#include "platform/linux/xtest_keyboard.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "platform/sim/sim_desktop_input.hpp"
#include "platform/sim/sim_global_shortcut.hpp"
#include "platform/sim/sim_input_hook.hpp"
#include "platform/sim/sim_opener.hpp"
#include "platform/sim/sim_scene.hpp"

namespace qh::platform {

namespace {
constexpr std::string_view kLogTarget = "platform::desktop_backend";

// Runs of the whole headless program under test press its shortcuts from outside: each line
// written to the pipe named by QUILLHARBOR_SIM_SHORTCUT_PRESSES ("ctrl+space") is a press of that
// shortcut, as the in-process tests press it.
void take_shortcut_presses(const std::string& pipe_path, std::weak_ptr<sim::SimGlobalShortcutService> service) {
  // Opened for writing too, so that the pipe never ends between two writers.
  const int fd = open(pipe_path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
    QH_WARN(kLogTarget, "{} is not a pipe the shortcut presses can be read from", pipe_path);
    if (fd >= 0) close(fd);
    return;
  }
  spawn_named_thread("quillharbor-keys", [fd, service = std::move(service)](std::stop_token) {
    std::string pending;
    const auto press = [&service](const std::string& line) {
      auto shortcuts = service.lock();
      if (!shortcuts) return;
      const auto shortcut = parse_shortcut(line);
      if (!shortcut || !shortcuts->press(*shortcut)) {
        QH_WARN(kLogTarget, "The shortcut {} from the shortcut pipe was not pressed", line);
      }
    };
    while (linux_desktop::read_lines(fd, pending, press) > 0) {
    }
    close(fd);
  }).detach();
}

}  // namespace

Backend choose_backend(const std::vector<std::string>& args) {
  if (headless_requested(args)) return Backend::Headless;
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return Backend::Headless;
  return Backend::Desktop;
}

void register_desktop_facilities(Backend backend, const AppHandle& app) {
  auto post = [app](std::function<void()> fn) { app.post_to_main(std::move(fn)); };
  std::shared_ptr<GlobalShortcutService> shortcuts;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<KeyboardSimulator> keyboard;
  std::shared_ptr<AccessibleDesktop> desktop;
  if (backend == Backend::Desktop) {
    if (auto atspi = linux_desktop::AtspiDesktop::open()) {
      desktop = std::move(*atspi);
    } else {
      QH_WARN(kLogTarget, "Accessibility is unavailable: {}", atspi.error());
    }
    if (auto x11 = linux_desktop::X11GlobalShortcutService::open(post)) {
      shortcuts = std::move(*x11);
    } else {
      QH_WARN(kLogTarget, "Global shortcuts are unavailable: {}", x11.error());
    }
    if (auto xtest = linux_desktop::XTestKeyboard::open()) {
      keyboard = std::move(*xtest);
    } else {
      QH_WARN(kLogTarget, "Keyboard input is unavailable: {}", xtest.error());
    }
    clipboard = std::make_shared<linux_desktop::GtkClipboard>(app.shell());
  }
  if (!shortcuts) {
    auto sim_shortcuts = std::make_shared<sim::SimGlobalShortcutService>(post);
    if (const char* pipe_path = std::getenv("QUILLHARBOR_SIM_SHORTCUT_PRESSES");
        backend == Backend::Headless && pipe_path && *pipe_path) {
      take_shortcut_presses(pipe_path, sim_shortcuts);
    }
    shortcuts = std::move(sim_shortcuts);
  }
  if (backend == Backend::Headless) {
    // The scripted desktop: the simulated keyboard pastes the simulated clipboard into it.
    auto sim_clipboard = std::make_shared<sim::SimClipboard>();
    auto sim_keyboard = std::make_shared<sim::SimKeyboard>();
    auto sim_desktop = std::make_shared<sim::SimDesktop>(sim_clipboard);
    sim_keyboard->set_sink(sim_desktop);
    // Runs under test may script the other applications on this desktop (sim_scene.hpp).
    if (const char* scene_file = std::getenv("QUILLHARBOR_SIM_DESKTOP"); scene_file && *scene_file) {
      std::ifstream in(scene_file);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (auto loaded = sim::load_scene(*sim_desktop, text); !loaded) {
        QH_WARN(kLogTarget, "The desktop scene {} was not loaded: {}", scene_file, loaded.error());
      }
    }
    clipboard = sim_clipboard;
    keyboard = sim_keyboard;
    desktop = sim_desktop;
  }
  if (!keyboard) keyboard = std::make_shared<sim::SimKeyboard>();
  if (!clipboard) clipboard = std::make_shared<sim::SimClipboard>();
  app.manage<GlobalShortcutService>(shortcuts);
  app.manage<Clipboard>(clipboard);
  app.manage<KeyboardSimulator>(keyboard);
  if (backend == Backend::Desktop) {
    app.manage<GlobalMouseHook>(std::make_shared<linux_desktop::XInputMouseHook>());
  } else {
    app.manage<GlobalMouseHook>(std::make_shared<sim::SimMouseHook>());
  }
  if (desktop) app.manage<AccessibleDesktop>(desktop);
  const auto& config = app.shell().config();
  app.manage<Autostart>(std::make_shared<linux_desktop::XdgAutostart>(
      config.identifier, config.product_name,
      current_executable_path().value_or(config.args.empty() ? "" : config.args[0])));
}

std::shared_ptr<Opener> make_opener(Backend backend) {
  if (backend == Backend::Desktop) return std::make_shared<linux_desktop::XdgOpener>();
  // Without a display no browser can be started from here: the address (a browser sign-in's page)
  // is printed for the user to open in a browser of their own.
  auto opener = std::make_shared<sim::SimOpener>();
  opener->set_handler([](const std::string& url) -> Status {
    std::fprintf(stderr, "quillharbor: open this address in a browser: %s\n", url.c_str());
    std::fflush(stderr);
    return {};
  });
  return opener;
}

const FacilityAdapters& facility_adapters() {
  static const FacilityAdapters names{
      .shortcuts = "platform::linux_desktop::X11GlobalShortcutService | platform::sim::SimGlobalShortcutService",
      .clipboard = "platform::linux_desktop::GtkClipboard | platform::sim::SimClipboard",
      .keyboard = "platform::linux_desktop::XTestKeyboard | platform::sim::SimKeyboard",
      .mouse_hook = "platform::linux_desktop::XInputMouseHook | platform::sim::SimMouseHook",
      .accessibility = "platform::linux_desktop::AtspiDesktop | platform::sim::SimDesktop",
      .autostart = "platform::linux_desktop::XdgAutostart",
      .opener = "platform::linux_desktop::XdgOpener | platform::sim::SimOpener"};
  return names;
}

// Linux has no protection of secrets at rest for the user: the master key is never written to disk.
std::shared_ptr<DataProtection> system_data_protection() { return nullptr; }

Result<StartedShell> make_shell(Backend backend, ShellConfig config, const app_context::AppContext& context) {
  if (backend == Backend::Desktop) {
    give_shell_its_configuration(config, context);
    // The program reads other applications through AT-SPI; GTK's own accessibility bridge would
    // share (and dispatch on the main loop) the same bus connection, so it stays off here.
    setenv("NO_AT_BRIDGE", "1", 1);
    auto started = QH_TRY(linux_desktop::start_gtk_shell(std::move(config), context));
    return StartedShell{started.shell, started.shell ? "" : "quillharbor: handed over to the running instance"};
  }
  return start_headless_shell(std::move(config), context);
}

}  // namespace qh::platform
