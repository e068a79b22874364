#include "lib.hpp"

#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <iostream>

#include "app_context.hpp"
#include "build_config.hpp"
#include "build_identity.hpp"
#include "clipboard.hpp"
#include "commands/mod.hpp"
#include "emr_bridge.hpp"
#include "windows_uia.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "platform/app_handle.hpp"
#include "platform/backend.hpp"
#include "managers/model.hpp"
#include "managers/transcription.hpp"
#include "managers/user_session.hpp"
#include "platform/file_key_value_store.hpp"
#include "platform/linux/xdg_opener.hpp"
#include "platform/sim/sim_opener.hpp"
#include "settings_adapters.hpp"
#include "shortcut.hpp"
#include "updater.hpp"

namespace qh {
namespace {

constexpr std::string_view kModule = "lib";

// Starts the executable again with the arguments this process received.
void relaunch(const std::vector<std::string>& args) {
  auto exe = platform::current_executable_path();
  if (!exe || args.empty()) {
    QH_ERROR(kModule, "restart failed: the executable path is unknown");
    return;
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(exe->c_str(), argv.data());
  QH_ERROR(kModule, "restart failed: could not start {}", exe->string());
}

int g_exit_signal_pipe[2] = {-1, -1};

void on_exit_signal(int) {
  const char byte = 1;
  (void)!write(g_exit_signal_pipe[1], &byte, 1);
}


// Text insertion and the EMR bridge: the paste-target worker and the EMR worker over the desktop's
// accessibility interface, and the paste pipeline as the dictation's insertion.
void setup_insertion(const AppHandle& app) {
  auto desktop = app.state<platform::AccessibleDesktop>();
  auto worker = UiaWorker::spawn(desktop);
  if (!worker) {
    QH_ERROR(kModule, "{}", worker.error());
  } else {
    app.manage<UiaWorker>(*worker);
  }
  app.manage<EmrBridge>(EmrBridge::spawn(desktop));
  clipboard::register_insertion_services(app);
}

// The speech model catalog, then the transcription manager that loads its models from it.
Status setup_speech_models(const AppHandle& app, const settings::SettingsStoreAccess& access) {
  auto models = ModelManager::create(app);
  if (!models) return Err("Failed to initialize model manager: " + models.error());
  app.manage<ModelManager>(*models);
  transcription::Services services;
  services.catalog = std::make_shared<model::TranscriptionCatalog>(*models);
  services.read_settings = [access] { return settings::transcription_settings(settings::read_settings(access)); };
  auto transcription = transcription::TranscriptionManager::create(app, std::move(services));
  if (!transcription) return Err("Failed to initialize transcription manager: " + transcription.error());
  app.manage<transcription::TranscriptionManager>(*transcription);
  return {};
}

// Registers the shared objects that exist so far and, last, stores the settings record (defaults
// or migration) and registers every shortcut binding.
Status setup_app(const AppHandle& app, platform::Backend backend, const app_context::UpdaterConfig& updates) {
  auto stores = std::make_shared<platform::FileKeyValueStores>(app.app_data_dir());
  app.manage<platform::KeyValueStores>(stores);
  const settings::SettingsStoreAccess access{stores, app.app_data_dir()};
  app.manage<managers::audio::AudioSettingsStore>(std::make_shared<settings::AudioSettingsFromStore>(access));
  app.manage(std::make_shared<shortcut::ShortcutToggleStates>());
  QH_TRY_STATUS(setup_speech_models(app, access));
  app.manage(std::make_shared<updater::Updater>(updater::Options{
      .endpoints = updates.endpoints,
      .pubkey = updates.pubkey,
      .current_version = std::string(build::kVersion),
      .download_dir = app.app_data_dir() / "updates",
      .client = {.connect_timeout = std::chrono::seconds(30), .stall_timeout = std::chrono::seconds(60)}}));
  auto session = std::make_shared<UserSession>(std::make_shared<clipboard::PasteShortcut>(app));
  app.manage<UserSession>(session);
  app.manage<CurrentUserProvider>(session);
  if (backend == platform::Backend::Desktop) {
    app.manage<platform::Opener>(std::make_shared<platform::linux_desktop::XdgOpener>());
  } else {
    app.manage<platform::Opener>(std::make_shared<platform::sim::SimOpener>());
  }
  setup_insertion(app);
  shortcut::init_shortcuts(app);
  return {};
}

// Saves what the key-value stores still hold in memory.
void flush_stores(const AppHandle& app) {
  if (auto stores = std::dynamic_pointer_cast<platform::FileKeyValueStores>(app.state<platform::KeyValueStores>())) {
    stores->flush();
  }
}

}  // namespace

int run(const std::vector<std::string>& args) {
  log::init_from_env();

  // Ctrl+C and termination requests become ordinary exit requests of the event loop. A handler
  // (not a blocked mask) catches them: libraries start threads of their own before `main`.
  const bool signals_ok = pipe2(g_exit_signal_pipe, O_CLOEXEC) == 0;
  if (signals_ok) {
    struct sigaction action {};
    action.sa_handler = on_exit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
  }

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
  auto runtime = std::make_shared<rt::Runtime>();
  AppHandle app(shell, runtime);
  platform::register_desktop_facilities(backend, app);
  if (auto ready = setup_app(app, backend, context->config.updater); !ready) {
    std::cerr << "quillharbor: " << ready.error() << std::endl;
    runtime->shutdown();
    app.clear_state();
    return 1;
  }

  auto dispatcher = std::make_shared<commands::Dispatcher>(app, commands::build_command_table());
  shell->set_invoke_handler([dispatcher](platform::Invocation&& inv) { return dispatcher->app_invoke_handler(std::move(inv)); });

  if (auto w = shell->create_window(context->config.windows.at(0)); !w) {
    QH_WARN(kModule, "could not create the main window: {}", w.error());
  }

  if (signals_ok) {
    // Holds the shell weakly: the thread outlives the loop, and the shell must not.
    std::jthread signal_thread = spawn_named_thread("quillharbor-sig", [weak = std::weak_ptr(shell)](std::stop_token) {
      char byte = 0;
      while (true) {
        ssize_t n = read(g_exit_signal_pipe[0], &byte, 1);
        if (auto shell = weak.lock(); n == 1 && shell) shell->request_exit(0);
        if (n == 0 || (n < 0 && errno != EINTR)) return;
      }
    });
    signal_thread.detach();
  }

  if (!started->banner.empty()) std::cerr << started->banner << std::endl;
  int code = shell->run();
  flush_stores(app);
  runtime->shutdown();
  app.clear_state();
  if (code == platform::kRestartCode) {
    relaunch(args);
    return 1;
  }
  return code;
}

int app_main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  if (wants_build_info(args)) {
    std::fputs(build_identity_line(args).c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  return run(args);
}

}  // namespace qh
