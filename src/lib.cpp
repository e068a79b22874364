#include "lib.hpp"

#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sys/file.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app_context.hpp"
#include "build_config.hpp"
#include "build_identity.hpp"
#include "clipboard.hpp"
#include "companion.hpp"
#include "commands/mod.hpp"
#include "core/local_stand_in.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "platform/app_handle.hpp"
#include "platform/backend.hpp"
#include "managers/user_session.hpp"
#include "platform/file_key_value_store.hpp"
#include "platform/linux/xdg_opener.hpp"
#include "platform/sim/sim_opener.hpp"
#include "overlay.hpp"
#include "wiring/overlay_adapters.hpp"
#include "wiring/settings_adapters.hpp"
#include "tray.hpp"
#include "shortcut.hpp"
#include "wiring/app_adapters.hpp"
#include "cleanup.hpp"
#include "crypto.hpp"
#include "wiring/event_loop.hpp"
#include "wiring/dictation_services.hpp"
#include "wiring/dictation_setup.hpp"
#include "cloud_route.hpp"
#include "managers/cloud_dictation.hpp"
#include "managers/last_scribe_cache.hpp"
#include "managers/local_scribes.hpp"
#include "managers/offline_password.hpp"
#include "managers/transcription.hpp"
#include "platform/clipboard.hpp"
#include "platform/linux/secret_service_store.hpp"
#include "notes_key_store.hpp"
#include "wiring/shell_services.hpp"
#include "managers/user_dir.hpp"
#include "updater.hpp"
#include "emr_bridge.hpp"
#include "windows_uia.hpp"
#include "managers/model.hpp"
#include "commands/llm_sidecar.hpp"
#include "managers/uzu_sidecar.hpp"

namespace qh {
namespace {

constexpr std::string_view kLogTarget = "lib";

// Starts the executable again with the arguments this process received.
void relaunch(const std::vector<std::string>& args) {
  auto exe = platform::current_executable_path();
  if (!exe || args.empty()) {
    QH_ERROR(kLogTarget, "restart failed: the executable path is unknown");
    return;
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(exe->c_str(), argv.data());
  QH_ERROR(kLogTarget, "restart failed: could not start {}", exe->string());
}

int g_exit_signal_pipe[2] = {-1, -1};

void on_exit_signal(int) {
  const char byte = 1;
  (void)!write(g_exit_signal_pipe[1], &byte, 1);
}


// Saves what the key-value stores still hold, stops the runtime and releases the shared objects
// (the handlers hold the application: dropping them breaks that cycle).
void end_application(const AppHandle& app) {
  if (auto stores = std::dynamic_pointer_cast<platform::FileKeyValueStores>(app.state<platform::KeyValueStores>())) {
    stores->flush();
  }
  // A language-model sidecar still running ends with the program (a request it is answering
  // fails at once instead of holding up the runtime's shutdown).
  if (auto sidecar = app.state<commands::LlmSidecarCell>()) sidecar->end_sidecar();
  app.runtime().shutdown();
  auto& shell = app.shell();
  shell.set_invoke_handler(nullptr);
  shell.set_window_event_handler(nullptr);
  shell.set_run_event_handler(nullptr);
  shell.set_menu_event_handler(nullptr);
  shell.set_second_instance_handler(nullptr);
  app.clear_state();
}

// Text insertion and the EMR bridge: the paste-target worker and the EMR worker over the desktop's
// accessibility interface, and the paste pipeline as the dictation's insertion.
void setup_insertion(const AppHandle& app) {
  auto desktop = app.state<platform::AccessibleDesktop>();
  auto worker = UiaWorker::spawn(desktop);
  if (!worker) {
    QH_ERROR(kLogTarget, "{}", worker.error());
  } else {
    app.manage<UiaWorker>(*worker);
  }
  app.manage<EmrBridge>(EmrBridge::spawn(desktop));
  clipboard::register_insertion_services(app);
}

}  // namespace

void register_facilities(const AppHandle& app, platform::Backend backend) {
  platform::register_desktop_facilities(backend, app);
  companion::register_companion_state(app);
  auto stores = std::make_shared<platform::FileKeyValueStores>(app.app_data_dir());
  app.manage<platform::KeyValueStores>(stores);
  app.manage<managers::audio::AudioSettingsStore>(
      std::make_shared<settings::AudioSettingsFromStore>(settings::SettingsStoreAccess{stores, app.app_data_dir()}));
  if (backend == platform::Backend::Desktop) {
    app.manage<platform::Opener>(std::make_shared<platform::linux_desktop::XdgOpener>());
  } else {
    app.manage<platform::Opener>(std::make_shared<platform::sim::SimOpener>());
  }
  // The device's master key of the local notes: the Secret Service whenever the session bus offers
  // one, with a display or headless; without one, the private key file if the user allowed it, else
  // no key at all (saving a note then says why it cannot be done).
  crypto::MasterKeyStore::Options key_options;
  key_options.store = notes_key_store::make_notes_key_store(
      {.secret_service_available = platform::linux_backend::secret_service_on_session_bus,
       .secret_service = platform::linux_backend::make_secret_service_store(),
       .key_file_allowed = [access = settings::SettingsStoreAccess{stores, app.app_data_dir()}] {
         return settings::read_settings(access).notes_key_file_enabled;
       },
       .key_file = app.app_data_dir() / std::string(notes_key_store::kKeyFileName)});
  key_options.app_identifier = app.shell().config().identifier;
  key_options.encrypted_values_exist = [dir = app.app_data_dir()] { return LocalScribesManager::any_encrypted_values(dir); };
  crypto::set_master_key_source(std::make_shared<crypto::MasterKeyStore>(key_options));
  const auto& updates = app.shell().config().updater;
  updater::Options update_options{
      .endpoints = updates.endpoints,
      .pubkey = updates.pubkey,
      .current_version = std::string(build::kVersion),
      .download_dir = app.app_data_dir() / "updates",
      .client = {.connect_timeout = std::chrono::seconds(30), .stall_timeout = std::chrono::seconds(60)}};
  // Whole-program tests publish releases from a local stand-in, signed with their own key.
  if (auto stand_in = local_stand_in::from_env("QUILLHARBOR_UPDATE_ENDPOINT")) {
    update_options.endpoints = {stand_in->url};
    update_options.client.ca_file = stand_in->ca_file;
    if (const char* key = std::getenv("QUILLHARBOR_UPDATE_PUBKEY"); key && *key) update_options.pubkey = key;
  }
  app.manage(std::make_shared<updater::Updater>(std::move(update_options)));
  app.manage(std::make_shared<shortcut::ShortcutToggleStates>());
}

Status setup_app(const AppHandle& app, platform::Backend /*backend*/, const SetupOptions& options) {
  auto injected = [&](std::string_view manager) -> std::optional<std::string> {
    return options.fail_manager ? options.fail_manager(manager) : std::nullopt;
  };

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
  // 7a
  if (auto cause = injected("recording")) return Err("Failed to initialize recording manager: " + *cause);
  auto audio = std::make_shared<managers::audio::AudioRecordingManager>(app);
  // 7b
  auto models = injected("model") ? Result<std::shared_ptr<ModelManager>>(Err(*injected("model"))) : ModelManager::create(app);
  if (!models) return Err("Failed to initialize model manager: " + models.error());
  // 7c
  transcription::Services services;
  services.catalog = std::make_shared<model::TranscriptionCatalog>(*models);
  services.read_settings = [app] { return settings::transcription_settings(settings::read_settings(app)); };
  auto transcription = injected("transcription")
                           ? Result<std::shared_ptr<transcription::TranscriptionManager>>(Err(*injected("transcription")))
                           : transcription::TranscriptionManager::create(app, services);
  if (!transcription) return Err("Failed to initialize transcription manager: " + transcription.error());
  // 7d
  auto passwords = std::make_shared<OfflinePasswordManager>();
  // 7e
  auto notes = injected("local scribes")
                   ? Result<std::shared_ptr<LocalScribesManager>>(Err(*injected("local scribes")))
                   : LocalScribesManager::create(app.app_data_dir(), passwords);
  if (!notes) return Err("Failed to initialize local scribes manager: " + notes.error());
  // 7f-7g
  auto dictation = injected("streaming") ? Result<dictation::DictationManagers>(Err("Failed to initialize streaming manager: " + *injected("streaming")))
                                         : dictation::create_dictation_managers(app, *transcription);
  if (!dictation) return Err(dictation.error());
  // 7h
  auto session = std::make_shared<UserSession>(std::make_shared<clipboard::PasteShortcut>(app));
  // 7i. Local AI: the chat-completions server's manager, unavailable on this platform, and the cell
  //     of the language-model sidecar's manager (filled on the pages' request).
  auto uzu = uzu_sidecar::UzuSidecarManager::new_unavailable(std::string(uzu_sidecar::kUnavailableOnThisPlatform));
  auto llm_sidecar = std::make_shared<commands::LlmSidecarCell>();
  // 7j
  auto last_scribe = std::make_shared<LastScribeCache>();
  // 7k
  auto cloud = std::make_shared<cloud_dictation::CloudDictationManager>();
  // 7l-7m (text insertion adds its workers here)

  // 8. Register the shared objects, in this order.
  app.manage<managers::audio::AudioRecordingManager>(audio);
  app.manage<ModelManager>(*models);
  app.manage<transcription::TranscriptionManager>(*transcription);
  dictation::register_dictation_managers(app, *dictation);
  app.manage<cloud_dictation::CloudDictationManager>(cloud);
  app.manage<LocalScribesManager>(*notes);
  app.manage<UserSession>(session);
  app.manage<OfflinePasswordManager>(passwords);
  app.manage<uzu_sidecar::UzuSidecarManager>(uzu);
  app.manage<commands::LlmSidecarCell>(llm_sidecar);
  app.manage<LastScribeCache>(last_scribe);
  // 7l-7m, registered in their place: the paste-target and EMR workers.
  setup_insertion(app);
  //    ... and the same objects under the interfaces other subsystems look up.
  auto session_view = std::make_shared<adapters::SessionView>(session);
  app.manage<CurrentUserProvider>(session);
  app.manage<settings::SessionService>(session_view);
  app.manage<commands::AudioSessionView>(session_view);
  app.manage<settings::RecordingStatus>(std::make_shared<adapters::RecordingStatusView>(audio));
  app.manage<managers::audio::CloudAudioSink>(cloud);
  app.manage<settings::CloudDictationService>(cloud);
  app.manage<commands::user_session::PendingDictation>(cloud);
  cloud_dictation::register_cloud_route(app);
  app.manage<settings::LastNoteCache>(std::make_shared<adapters::LastNoteCacheView>(last_scribe));
  if (auto clipboard = app.state<platform::Clipboard>()) {
    auto view = std::make_shared<adapters::ClipboardView>(clipboard);
    app.manage<TextClipboard>(view);
    app.manage<settings::VerifiedClipboard>(view);
  }
  app.manage<commands::user_session::TempFileCleanup>(std::make_shared<adapters::TempFiles>());
  app.manage<commands::user_session::OperationCanceller>(std::make_shared<adapters::Canceller>());

  // 9. The overlay windows, and the overlay, tray and companion under the interfaces other
  //    subsystems look up.
  overlay::register_overlay_adapters(app);
  overlay::create_overlay_windows(app);

  // 10. Last: the settings record (defaults or migration) and every shortcut binding.
  shortcut::init_shortcuts(app);
  return {};
}

Result<int> lock_data_directory(const std::filesystem::path& dir) {
  QH_TRY_STATUS(user_dir::ensure_private_dir(dir));
  const auto path = dir / ".instance.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err("could not open " + path.string() + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return Err("another instance is already running with the data directory " + dir.string());
    return Err("could not lock " + path.string() + ": " + std::strerror(e));
  }
  return fd;
}

int run(const std::vector<std::string>& args, const RunHooks& hooks) {
  log::init_from_env();

  // Ctrl+C, termination requests and the end of the session (SIGHUP) become termination requests
  // of the event loop: a recording in progress is finished safely, then the program ends. A
  // handler (not a blocked mask) catches them: libraries start threads of their own before `main`.
  const bool signals_ok = pipe2(g_exit_signal_pipe, O_CLOEXEC) == 0;
  if (signals_ok) {
    struct sigaction action {};
    action.sa_handler = on_exit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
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
  register_facilities(app, backend);
  if (hooks.before_setup) hooks.before_setup(app);
  event_loop::install(app);
  auto table = commands::build_command_table();
  auto dispatcher = std::make_shared<commands::Dispatcher>(app, table);
  shell->set_invoke_handler([dispatcher](platform::Invocation&& inv) { return dispatcher->app_invoke_handler(std::move(inv)); });
  app.manage(dispatcher);  // what the pages can call, for diagnostics and the start-up checks

  if (auto w = shell->create_window(context->config.windows.at(0)); !w) {
    QH_WARN(kLogTarget, "could not create the main window: {}", w.error());
  }
  if (auto set_up = setup_app(app, backend); !set_up) {
    std::cerr << "quillharbor: could not start: " << set_up.error() << std::endl;
    QH_ERROR(kLogTarget, "{}", set_up.error());
    end_application(app);
    return 1;
  }
  for (const auto& missing : commands::missing_shared_objects(*table, app)) {
    QH_ERROR(kLogTarget, "command needs a shared object that start-up did not register: {}", missing);
  }

  if (signals_ok) {
    // Holds the shell weakly: the thread outlives the loop, and the shell must not.
    std::jthread signal_thread = spawn_named_thread("quillharbor-sig", [weak = std::weak_ptr(shell)](std::stop_token) {
      char byte = 0;
      while (true) {
        ssize_t n = read(g_exit_signal_pipe[0], &byte, 1);
        if (auto shell = weak.lock(); n == 1 && shell) shell->request_termination();
        if (n == 0 || (n < 0 && errno != EINTR)) return;
      }
    });
    signal_thread.detach();
  }

  if (!started->banner.empty()) std::cerr << started->banner << std::endl;
  if (hooks.started) app.post_to_main([app, started_hook = hooks.started] { started_hook(app); });
  int code = shell->run();
  end_application(app);
  ::close(*data_lock);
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
