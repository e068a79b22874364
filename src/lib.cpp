#include "lib.hpp"

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app_context.hpp"
#include "build_config.hpp"
#include "build_identity.hpp"
#include "cleanup.hpp"
#include "clipboard.hpp"
#include "commands/llm_sidecar.hpp"
#include "commands/mod.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "crypto.hpp"
#include "managers/cloud_dictation.hpp"
#include "managers/last_scribe_cache.hpp"
#include "managers/local_scribes.hpp"
#include "managers/model.hpp"
#include "managers/offline_password.hpp"
#include "managers/transcription.hpp"
#include "managers/user_dir.hpp"
#include "managers/user_session.hpp"
#include "managers/uzu_sidecar.hpp"
#include "platform/app_handle.hpp"
#include "platform/backend.hpp"
#include "platform/file_key_value_store.hpp"
#include "platform/own_process.hpp"
#include "tray.hpp"
#include "wiring/dictation_setup.hpp"
#include "wiring/event_loop.hpp"
#include "wiring/managers.hpp"
#include "wiring/settings_adapters.hpp"
#include "wiring/wiring.hpp"

namespace qh {
namespace {

constexpr std::string_view kLogTarget = "lib";

// Saves what the key-value stores still hold, stops the runtime and releases the shared objects
// (the handlers hold the application: dropping them breaks that cycle).
void end_application(const AppHandle& app) {
  if (auto stores = std::dynamic_pointer_cast<platform::FileKeyValueStores>(app.state<platform::KeyValueStores>())) {
    stores->flush();
  }
  // A language-model sidecar still running ends with the program (a request it is answering
  // fails at once instead of holding up the runtime's shutdown).
  if (auto sidecar = app.state<commands::LlmSidecarCell>()) sidecar->end_sidecar();
  // A keyring prompt left standing ends too: the requests waiting for the device key are answered
  // now rather than holding up the runtime's shutdown.
  crypto::end_master_key_waits();
  app.runtime().shutdown();
  auto& shell = app.shell();
  shell.set_invoke_handler(nullptr);
  shell.set_window_event_handler(nullptr);
  shell.set_run_event_handler(nullptr);
  shell.set_menu_event_handler(nullptr);
  shell.set_second_instance_handler(nullptr);
  app.clear_state();
}

// Fails, naming each one, when a required interface of these phases has nothing registered.
Status check_wiring(const AppHandle& app, const std::vector<wiring::Phase>& phases) {
  const auto missing = wiring::missing_required(app, phases);
  if (missing.empty()) return {};
  std::string text = "start-up left required interfaces without their adapter:";
  for (const auto& m : missing) text += " " + m + ";";
  text.pop_back();
  return Err(text);
}

}  // namespace

void register_facilities(const AppHandle& app, platform::Backend backend) {
  wiring::run_phase(app, wiring::Phase::Facilities, {.backend = backend});
}

Status setup_app(const AppHandle& app, platform::Backend backend, const SetupOptions& options) {
  // 1-3. The tray, with its idle menu.
  tray::set_tray_state(app, tray::TrayIconState::Idle);

  // 4-5. One-time start-at-login clean-up; leftover temporary recordings.
  event_loop::cleanup_autostart_registration_once(app);
  if (auto cleaned = cleanup::cleanup_temporary_files(app); !cleaned) {
    QH_ERROR(kLogTarget, "Failed to clean temporary files on startup: {}", cleaned.error());
  }

  // 6. The main window: hidden when the user asked to start hidden.
  if (settings::read_settings(app).start_hidden) {
    if (auto main = app.window("main")) (void)main->hide();
  } else {
    event_loop::show_main_window(app);
  }

  // 7. The managers, in this order; the first that fails stops start-up.
  auto managers = wiring::create_managers(app, options.fail_manager);
  if (!managers) return Err(managers.error());

  // 8-10. The shared objects, in the order of the wiring table; a required one left out stops
  //       start-up.
  wiring::run_phase(app, wiring::Phase::SharedObjects,
                    {.backend = backend, .managers = &*managers, .leave_out = options.leave_out_step});
  return check_wiring(app, {wiring::Phase::Facilities, wiring::Phase::SharedObjects});
}

Result<PathHold> lock_data_directory(const std::filesystem::path& dir) {
  QH_TRY_STATUS(user_dir::ensure_private_dir(dir));
  const auto path = dir / ".instance.lock";
  auto taken = PathHold::take(path, PathHold::Target::File);
  if (!taken) {
    const FileFault& f = taken.error();
    const char* what = f.step == FileFault::Step::Open ? "could not open " : "could not lock ";
    return Err(what + path.string() + ": " + std::strerror(f.code));
  }
  if (!*taken) return Err("another instance is already running with the data directory " + dir.string());
  return std::move(**taken);
}

int run(const std::vector<std::string>& args, const RunHooks& hooks) {
  log::init_from_env();

  // Ctrl+C, termination requests and the end of the session become termination requests of the
  // event loop: a recording in progress is finished safely, then the program ends.
  const bool signals_ok = platform::catch_termination_requests();

  // The application context (configuration and embedded pages) on its own thread.
  auto context = app_context::generate_app_context_on_own_thread();
  if (!context) {
    std::cerr << "quillharbor: could not build the application context: " << context.error() << std::endl;
    return 101;
  }

  platform::ShellConfig config;
  config.identifier = context->config.identifier;
  config.product_name = std::string(build::kProductName);
  config.args = args;
  const auto backend = platform::choose_backend(args);
  auto started = platform::make_shell(backend, config, *context);
  if (!started) {
    std::cerr << "quillharbor: could not start: " << started.error() << std::endl;
    return 1;
  }
  if (!started->shell) {
    // A running instance took this launch's arguments and shows its main window.
    std::cerr << started->banner << std::endl;
    return 0;
  }
  auto shell = started->shell;
  // A second instance on the same data directory would overwrite the first one's settings and
  // notes: it ends here with a message (on the desktop the running instance took the launch
  // already, above).
  auto data_lock = lock_data_directory(shell->app_data_dir());
  if (!data_lock) {
    std::cerr << "quillharbor: " << data_lock.error() << std::endl;
    return 0;
  }
  auto runtime = std::make_shared<rt::Runtime>();
  AppHandle app(shell, runtime);
  if (hooks.before_facilities) hooks.before_facilities(app);
  register_facilities(app, backend);
  if (hooks.before_setup) hooks.before_setup(app);
  wiring::run_phase(app, wiring::Phase::EventLoop, {.backend = backend});

  if (auto w = shell->create_window(context->config.windows.at(0)); !w) {
    QH_WARN(kLogTarget, "could not create the main window: {}", w.error());
  }
  auto set_up = setup_app(app, backend);
  if (set_up) set_up = check_wiring(app, {wiring::Phase::EventLoop});
  if (!set_up) {
    std::cerr << "quillharbor: could not start: " << set_up.error() << std::endl;
    QH_ERROR(kLogTarget, "{}", set_up.error());
    end_application(app);
    return 1;
  }
  for (const auto& missing : commands::missing_shared_objects(app.state<commands::Dispatcher>()->table(), app)) {
    QH_ERROR(kLogTarget, "command needs a shared object that start-up did not register: {}", missing);
  }

  if (signals_ok) {
    // Holds the shell weakly: the watching thread outlives the loop, and the shell must not.
    platform::watch_termination_requests([weak = std::weak_ptr(shell)] {
      if (auto shell = weak.lock()) shell->request_termination();
    });
  }

  if (!started->banner.empty()) std::cerr << started->banner << std::endl;
  if (hooks.started) app.post_to_main([app, started_hook = hooks.started] { started_hook(app); });
  int code = shell->run();
  end_application(app);
  data_lock->release();
  if (code == platform::kRestartCode) {
    if (auto again = platform::start_again(args); !again) {
      QH_ERROR(kLogTarget, "restart failed: {}", again.error());
      return 1;
    }
    return 0;
  }
  return code;
}

int app_main(int argc, char** argv) {
  const std::vector<std::string> args = platform::main_arguments(argc, argv);
  // The runs that print; the desktop program stays apart from any console.
  if (wants_build_info(args) || platform::headless_requested(args)) platform::use_parent_console();
  if (wants_build_info(args)) {
    std::fputs(build_identity_line(args).c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  return run(args);
}

}  // namespace qh
