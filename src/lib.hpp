#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_context.hpp"
#include "core/private_dir.hpp"
#include "core/result.hpp"
#include "platform/backend.hpp"

namespace qh {

class AppHandle;

// Process entry: prints the build identity for "--build-info", otherwise starts the application.
int app_main(int argc, char** argv);

struct RunHooks {
  // Called before the system's facilities are registered: what a test registers here stays in place
  // of the system's (its browser for the opener, say).
  std::function<void(const AppHandle&)> before_facilities;
  // Called once the facilities are registered, before the setup hook (tests register their
  // doubles of outside services here).
  std::function<void(const AppHandle&)> before_setup;
  // Called on the main thread once start-up has finished and the event loop runs.
  std::function<void(const AppHandle&)> started;
};

// Starts the application and runs its event loop until it exits; answers the exit status.
int run(const std::vector<std::string>& args, const RunHooks& hooks = {});

// One instance per application data directory: holds an exclusive lock on a file in it for as long
// as the answer lives (at most the life of the process). Fails when another process holds it.
Result<PathHold> lock_data_directory(const std::filesystem::path& dir);

struct SetupOptions {
  // Tests: makes the creation of the named manager ("recording", "model", "transcription",
  // "local scribes", "streaming")
  // fail with the given cause.
  std::function<std::optional<std::string>(std::string_view manager)> fail_manager;
  // Tests: true for a step of the wiring table to leave out (start-up then refuses to go on without
  // the required interfaces it registers).
  std::function<bool(std::string_view step)> leave_out_step;
};

// What `run` registers before the application is built: the desktop facilities, the key-value
// stores, the opener, the master key's credential store, the updater (configured by the shell's
// configuration) and the shortcut toggles.
void register_facilities(const AppHandle& app, platform::Backend backend);

// The setup hook: tray, start-at-login and temporary-file clean-up, the main window, every
// manager and shared object in start-up order, the overlay windows and, last, the shortcuts.
// A manager that cannot be created stops start-up with "Failed to initialize ... manager: <cause>"
// and nothing after it is registered; a required interface of the wiring table (wiring.hpp) left
// without its adapter stops it with the interface's name.
Status setup_app(const AppHandle& app, platform::Backend backend, const SetupOptions& options = {});

}  // namespace qh
