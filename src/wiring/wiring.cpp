/*
 * Builds the start-up table once and both runs and checks the program from it. `run_phase` walks
 * the rows in table order and calls those of one phase; `missing_required` walks the same rows
 * afterwards and asks the application whether something is registered under each required
 * interface. The steps pass objects to each other through the application's registry, so a row has
 * to stand after the rows whose objects it looks up. Steps that hand over managers read them from
 * `StartUp`, which must therefore point at them before the shared-objects phase runs.
 */
#include "wiring/wiring.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <typeindex>

#include "build_config.hpp"
#include "clipboard.hpp"
#include "commands/audio.hpp"
#include "commands/desktop_auth.hpp"
#include "commands/llm_sidecar.hpp"
#include "commands/mod.hpp"
#include "commands/user_session.hpp"
#include "companion.hpp"
#include "core/local_stand_in.hpp"
#include "core/log.hpp"
#include "crypto.hpp"
#include "dictation/cloud_route.hpp"
#include "emr_bridge.hpp"
#include "firebase_auth.hpp"
#include "managers/audio.hpp"
#include "managers/chunked_transcription.hpp"
#include "managers/cloud_dictation.hpp"
#include "managers/cloud_dictation_api.hpp"
#include "managers/last_scribe_cache.hpp"
#include "managers/local_scribes.hpp"
#include "managers/model.hpp"
#include "managers/offline_password.hpp"
#include "managers/streaming.hpp"
#include "managers/transcription.hpp"
#include "managers/user_session.hpp"
#include "managers/uzu_sidecar.hpp"
#include "native_http.hpp"
#include "notes_key_store.hpp"
#include "overlay.hpp"
#include "overlay_geometry.hpp"
#include "platform/app_handle.hpp"
#include "platform/autostart.hpp"
#include "platform/clipboard.hpp"
#include "platform/credential_store.hpp"
#include "platform/data_protection.hpp"
#include "platform/file_key_value_store.hpp"
#include "ports/dictation_services.hpp"
#include "ports/settings_services.hpp"
#include "ports/companion_windows.hpp"
#include "shortcut.hpp"
#include "updater.hpp"
#include "windows_uia.hpp"
#include "wiring/app_adapters.hpp"
#include "wiring/dictation_setup.hpp"
#include "wiring/event_loop.hpp"
#include "wiring/overlay_adapters.hpp"
#include "wiring/settings_adapters.hpp"

namespace qh::wiring {
namespace {

constexpr std::string_view kLogTarget = "wiring";

// A mangled type name demangled, without "qh::" and anonymous namespaces.
std::string readable_name(const char* mangled) {
  int status = 0;
  // With a null buffer the function allocates the result with malloc, so it is released with
  // `free` and not `delete`. On failure the result is null, which `free` accepts, and the mangled
  // name is used unchanged.
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  for (std::string_view drop : {"(anonymous namespace)::", "qh::"}) {
    // Erasing moves the rest of the name to `at`, so the search goes on from there and not behind
    // it. The prefixes go wherever they occur, template arguments included:
    // `qh::event_loop::(anonymous namespace)::Termination` first loses the middle part, then the
    // front, and becomes `event_loop::Termination`.
    for (auto at = name.find(drop); at != std::string::npos; at = name.find(drop, at)) name.erase(at, drop.size());
  }
  return name;
}

// ---- The steps ----

void register_stores(const AppHandle& app, const StartUp&) {
  // One stores object serves both registrations. The audio settings adapter and code that looks up
  // `KeyValueStores` thus work on the same instance, not on two that each open the same directory.
  auto stores = std::make_shared<platform::FileKeyValueStores>(app.app_data_dir());
  app.manage<platform::KeyValueStores>(stores);
  app.manage<managers::audio::AudioSettingsStore>(
      std::make_shared<settings::AudioSettingsFromStore>(settings::SettingsStoreAccess{stores, app.app_data_dir()}));
}

void register_opener(const AppHandle& app, const StartUp& start) {
  app.manage<platform::Opener>(platform::make_opener(start.backend));
}

// The device's master key of the local notes: the system's credential store (the Secret Service
// whenever the session bus offers one, with a display or headless; Credential Manager on Windows);
// without one, the private key file if the user allowed it, else no key at all (saving a note then
// says why it cannot be done). Where the system protects secrets at rest for the user (DPAPI), a
// protected copy of the key is kept on disk as well.
void set_notes_key_source(const AppHandle& app, const StartUp&) {
  // Looks up the stores, so the "key-value stores" step must have run. The access is a value that
  // the `key_file_allowed` callback copies, because the callback is called after this function has
  // returned.
  const settings::SettingsStoreAccess access{app.state<platform::KeyValueStores>(), app.app_data_dir()};
  crypto::MasterKeyStore::Options key_options;
  auto system_store = platform::system_credential_store();
  // Permission for the key file is passed as a callback and not as a flag: the setting is looked
  // up when the key store asks, not frozen at start-up.
  key_options.store = notes_key_store::make_notes_key_store(
      {.secret_service_available = std::move(system_store.available),
       .secret_service = std::move(system_store.store),
       .key_file_allowed = [access] { return settings::notes_key_file_enabled(access); },
       .key_file = app.app_data_dir() / std::string(notes_key_store::kKeyFileName)});
  key_options.protector = platform::system_data_protection();
  key_options.app_identifier = app.shell().config().identifier;
  // Captures a copy of the directory instead of the application, so the key store, which is
  // installed process-wide, does not keep the application alive through this callback.
  key_options.encrypted_values_exist = [dir = app.app_data_dir()] {
    return LocalScribesManager::any_encrypted_values(dir);
  };
  // The main thread never waits long for the key (the tray, the shortcut and every synchronous
  // command run there); it is learnt once the loop runs, without holding on to the application.
  auto main_thread = std::make_shared<std::atomic<std::thread::id>>();
  // A default-constructed thread id belongs to no running thread. When start-up runs on another
  // thread, `on_main_thread` therefore answers false everywhere until the posted task has stored
  // the real id. The id is atomic because one thread writes it while others may be comparing, and
  // shared because the posted task and the callback both outlive this function.
  if (app.on_main_thread())
    main_thread->store(std::this_thread::get_id());
  else
    app.post_to_main([main_thread] { main_thread->store(std::this_thread::get_id()); });
  key_options.on_main_thread = [main_thread] { return main_thread->load() == std::this_thread::get_id(); };
  crypto::set_master_key_source(std::make_shared<crypto::MasterKeyStore>(key_options));
}

void register_updater(const AppHandle& app, const StartUp&) {
  const auto& updates = app.shell().config().updater;
  updater::Options update_options{
      .endpoints = updates.endpoints,
      .pubkey = updates.pubkey,
      .current_version = std::string(build::version()),
      .download_dir = app.app_data_dir() / "updates",
      .client = {.connect_timeout = std::chrono::seconds(30), .stall_timeout = std::chrono::seconds(60)}};
  // Whole-program tests publish releases from a local stand-in, signed with their own key.
  if (auto stand_in = local_stand_in::from_env("QUILLHARBOR_UPDATE_ENDPOINT")) {
    // Replaces the whole list instead of adding to it, so a test run has no configured endpoint
    // left to fall back on.
    update_options.endpoints = {stand_in->url};
    update_options.client.ca_file = stand_in->ca_file;
    // An unset or empty variable keeps the configured key; releases then still have to be signed
    // with that one.
    if (const char* key = std::getenv("QUILLHARBOR_UPDATE_PUBKEY"); key && *key) update_options.pubkey = key;
  }
  app.manage(std::make_shared<updater::Updater>(std::move(update_options)));
}

void register_shortcut_toggles(const AppHandle& app, const StartUp&) {
  app.manage(std::make_shared<shortcut::ShortcutToggleStates>());
}

// What the pages can call: the command table behind the shell's invoke handler (also registered,
// for diagnostics and the start-up checks).
void install_command_bridge(const AppHandle& app, const StartUp&) {
  auto dispatcher = std::make_shared<commands::Dispatcher>(app, commands::build_command_table());
  // The handler holds its own reference to the dispatcher, so calls from the pages do not depend
  // on the registry keeping it. Registering the same object below lets diagnostics look at the
  // very table the pages use.
  app.shell().set_invoke_handler(
      [dispatcher](platform::Invocation&& inv) { return dispatcher->app_invoke_handler(std::move(inv)); });
  app.manage(dispatcher);
}

void register_managers(const AppHandle& app, const StartUp& start) {
  // Dereferenced without a test: this step may run only with `start.managers` set, which holds for
  // the shared-objects phase and not for the earlier ones.
  const Managers& m = *start.managers;
  app.manage<managers::audio::AudioRecordingManager>(m.audio);
  app.manage<ModelManager>(m.models);
  app.manage<transcription::TranscriptionManager>(m.transcription);
  // These two go through the dictation module instead of `manage`, because more than the two
  // managers is registered there: the table row for this step also lists the recognizer and the
  // chunked audio sink.
  dictation::register_dictation_managers(app, {.streaming = m.streaming, .chunked = m.chunked});
  app.manage<cloud_dictation::CloudDictationManager>(m.cloud);
  app.manage<LocalScribesManager>(m.notes);
  app.manage<UserSession>(m.session);
  app.manage<OfflinePasswordManager>(m.passwords);
  app.manage<uzu_sidecar::UzuSidecarManager>(m.uzu);
  app.manage<commands::LlmSidecarCell>(m.llm_sidecar);
  app.manage<LastScribeCache>(m.last_scribe);
}

// The paste-target worker and the EMR worker over the desktop's accessibility interface, and the
// paste pipeline as the dictation's insertion.
void register_insertion(const AppHandle& app, const StartUp&) {
  // Accessibility is registered only when the desktop offers it, so `desktop` can be null here and
  // is handed to both workers as it is.
  auto desktop = app.state<platform::AccessibleDesktop>();
  auto worker = UiaWorker::spawn(desktop);
  // A worker that cannot be spawned is logged and start-up goes on. Its row is marked
  // `WhenOffered`, so `missing_required` does not report the gap, unlike the EMR bridge below,
  // which is required.
  if (!worker) {
    QH_ERROR(kLogTarget, "{}", worker.error());
  } else {
    app.manage<UiaWorker>(*worker);
  }
  app.manage<EmrBridge>(EmrBridge::spawn(desktop));
  clipboard::register_insertion_services(app);
}

void register_manager_views(const AppHandle& app, const StartUp& start) {
  const Managers& m = *start.managers;
  // A single view is registered under two interfaces, so settings and audio commands see the
  // session through the same object. `CurrentUserProvider` needs no view, since `UserSession` is
  // passed for it directly.
  auto session_view = std::make_shared<adapters::SessionView>(m.session);
  app.manage<CurrentUserProvider>(m.session);
  app.manage<settings::SessionService>(session_view);
  app.manage<commands::AudioSessionView>(session_view);
  app.manage<settings::RecordingStatus>(std::make_shared<adapters::RecordingStatusView>(m.audio));
  // The cloud manager goes under three more interfaces as the same shared object that
  // `register_managers` registered under its own type. State changed through one of them is
  // visible through the others; a separate instance here would split the dictation in progress.
  app.manage<managers::audio::CloudAudioSink>(m.cloud);
  app.manage<settings::CloudDictationService>(m.cloud);
  app.manage<user_session::PendingDictation>(m.cloud);
}

void register_cloud_route(const AppHandle& app, const StartUp&) { cloud_dictation::register_cloud_route(app); }

void register_neighbour_views(const AppHandle& app, const StartUp& start) {
  app.manage<settings::LastNoteCache>(std::make_shared<adapters::LastNoteCacheView>(start.managers->last_scribe));
  // Without a clipboard both text interfaces stay empty. Their rows are required, so the gap shows
  // up by name in `missing_required` instead of as a null view that fails on first use.
  if (auto clipboard = app.state<platform::Clipboard>()) {
    auto view = std::make_shared<adapters::ClipboardView>(clipboard);
    app.manage<TextClipboard>(view);
    app.manage<settings::VerifiedClipboard>(view);
  }
  app.manage<commands::user_session::TempFileCleanup>(std::make_shared<adapters::TempFiles>());
  app.manage<commands::user_session::OperationCanceller>(std::make_shared<adapters::Canceller>());
}

// ---- The rows ----

template <class T>
std::optional<std::string> registered_type(const AppHandle& app) {
  auto object = app.state<T>();
  if (!object) return std::nullopt;
  // `typeid` on a reference to a polymorphic type gives the type of the object behind it. For an
  // interface the result is thus the adapter's name, while for a class without virtual functions
  // it is just `T`.
  const T& ref = *object;
  return type_name(typeid(ref));
}

// A shared interface and its real adapter.
template <class T>
Interface provides(std::string_view adapter, Need need = Need::Required) {
  // The address of the instantiated function carries `T` into the row, so the table can hold rows
  // for unrelated types and still do a typed lookup. `adapter` is stored as a view: its text has
  // to outlive the table, as string literals do.
  return {type_name(typeid(T)), adapter, need, &registered_type<T>};
}

// A shared object private to the module that registers it.
Interface private_object(std::string_view type, Need need = Need::Required) {
  // The null function sends `is_registered` to its comparison by name, so the text must match what
  // `type_name` gives for the registered class, without `qh::`. A misspelt required row would be
  // reported as missing although the object is there.
  return {std::string(type), type, need, nullptr};
}

std::vector<Step> make_steps() {
  using enum Phase;
  using enum Need;
  using platform::Backend;
  // Order within a phase is the order of execution. Moving "notes key source" above "key-value
  // stores", for example, would make its lookup of the stores come too early, and "text insertion"
  // looks up the accessibility object from the first row. A new step should list what it
  // registers, because the check after start-up knows only these rows.
  return {
      // register_facilities
      {Facilities,
       "desktop facilities",
       [](const AppHandle& app, const StartUp& s) { platform::register_desktop_facilities(s.backend, app); },
       {provides<platform::GlobalShortcutService>(platform::facility_adapters().shortcuts),
        provides<platform::Clipboard>(platform::facility_adapters().clipboard),
        provides<platform::KeyboardSimulator>(platform::facility_adapters().keyboard),
        provides<platform::GlobalMouseHook>(platform::facility_adapters().mouse_hook),
        provides<platform::AccessibleDesktop>(platform::facility_adapters().accessibility, WhenOffered),
        provides<platform::Autostart>(platform::facility_adapters().autostart)}},
      {Facilities,
       "companion state",
       [](const AppHandle& app, const StartUp&) { companion::register_companion_state(app); },
       {provides<companion::CompanionState>("companion::CompanionState"),
        provides<overlay_geometry::GeometryState>("overlay_geometry::GeometryState")}},
      {Facilities,
       "key-value stores",
       register_stores,
       {provides<platform::KeyValueStores>("platform::FileKeyValueStores"),
        provides<managers::audio::AudioSettingsStore>("settings::AudioSettingsFromStore")}},
      {Facilities, "opener", register_opener, {provides<platform::Opener>(platform::facility_adapters().opener)}},
      {Facilities, "notes key source", set_notes_key_source, {}},
      {Facilities, "updater", register_updater, {provides<updater::Updater>("updater::Updater")}},
      {Facilities,
       "shortcut toggles",
       register_shortcut_toggles,
       {provides<shortcut::ShortcutToggleStates>("shortcut::ShortcutToggleStates")}},

      // run: the event loop and the command bridge
      {EventLoop,
       "event loop",
       [](const AppHandle& app, const StartUp&) { event_loop::install(app); },
       {private_object("event_loop::Termination")}},
      {EventLoop, "command bridge", install_command_bridge, {provides<commands::Dispatcher>("commands::Dispatcher")}},

      // setup_app, once its managers exist (8. the shared objects, in this order)
      {SharedObjects,
       "managers",
       register_managers,
       {provides<managers::audio::AudioRecordingManager>("managers::audio::AudioRecordingManager"),
        provides<ModelManager>("ModelManager"),
        provides<transcription::TranscriptionManager>("transcription::TranscriptionManager"),
        provides<managers::streaming::StreamingManager>("managers::streaming::StreamingManager"),
        provides<managers::chunked_transcription::ChunkedTranscriptionManager>(
            "managers::chunked_transcription::ChunkedTranscriptionManager"),
        provides<dictation::ChunkRecognizer>("dictation::TranscriptionManagerRecognizer", WhenOffered),
        provides<managers::audio::ChunkedAudioSink>("managers::chunked_transcription::ChunkedTranscriptionManager"),
        provides<cloud_dictation::CloudDictationManager>("cloud_dictation::CloudDictationManager"),
        provides<LocalScribesManager>("LocalScribesManager"), provides<UserSession>("UserSession"),
        provides<OfflinePasswordManager>("OfflinePasswordManager"),
        provides<uzu_sidecar::UzuSidecarManager>("uzu_sidecar::UzuSidecarManager"),
        provides<commands::LlmSidecarCell>("commands::LlmSidecarCell"), provides<LastScribeCache>("LastScribeCache")}},
      {SharedObjects,
       "text insertion",
       register_insertion,
       {provides<UiaWorker>("UiaWorker", WhenOffered), provides<EmrBridge>("EmrBridge"),
        provides<dictation::TextInsertion>("clipboard::PipelineTextInsertion"),
        provides<dictation::PasteTargets>("clipboard::WorkerPasteTargets", WhenOffered)}},
      {SharedObjects,
       "the managers under the interfaces other subsystems look up",
       register_manager_views,
       {provides<CurrentUserProvider>("UserSession"), provides<settings::SessionService>("adapters::SessionView"),
        provides<commands::AudioSessionView>("adapters::SessionView"),
        provides<settings::RecordingStatus>("adapters::RecordingStatusView"),
        provides<managers::audio::CloudAudioSink>("cloud_dictation::CloudDictationManager"),
        provides<settings::CloudDictationService>("cloud_dictation::CloudDictationManager"),
        provides<user_session::PendingDictation>("cloud_dictation::CloudDictationManager")}},
      {SharedObjects,
       "cloud route",
       register_cloud_route,
       {provides<cloud_dictation::CloudHttp>("cloud_dictation::CloudHttp"),
        provides<dictation::CloudDictationRoute>("cloud_dictation::CloudRoute")}},
      {SharedObjects,
       "neighbours' views",
       register_neighbour_views,
       {provides<settings::LastNoteCache>("adapters::LastNoteCacheView"),
        provides<TextClipboard>("adapters::ClipboardView"),
        provides<settings::VerifiedClipboard>("adapters::ClipboardView"),
        provides<commands::user_session::TempFileCleanup>("adapters::TempFiles"),
        provides<commands::user_session::OperationCanceller>("adapters::Canceller")}},
      // 9. The overlay, tray and companion under the interfaces other subsystems look up, and the
      //    overlay windows.
      {SharedObjects,
       "overlay adapters",
       [](const AppHandle& app, const StartUp&) { overlay::register_overlay_adapters(app); },
       {provides<CompanionWindows>("overlay::CompanionWindowsAdapter"),
        provides<companion::CompanionRecording>("overlay::AudioRecordingView"),
        provides<companion::CompanionModelCatalog>("overlay::ModelCatalogView"),
        provides<companion::CompanionCloud>("overlay::CloudDictationView"),
        provides<OverlayControls>("overlay::ControlsPanel")}},
      {SharedObjects,
       "overlay windows",
       [](const AppHandle& app, const StartUp&) { overlay::create_overlay_windows(app); },
       {private_object("overlay_geometry::OutsideClickMonitor", OnDemand)}},
      // 10. Last: the settings record (defaults or migration) and every shortcut binding.
      {SharedObjects, "shortcuts", [](const AppHandle& app, const StartUp&) { shortcut::init_shortcuts(app); }, {}},

      // Looked up when present, registered by no step: a test's or an embedder's stand-in,
      // registered before start-up (each lookup has its own default).
      {SharedObjects,
       "stand-ins registered before start-up",
       nullptr,
       {provides<firebase_auth::Verifier>("firebase_auth::Verifier", OnDemand),
        provides<cloud_dictation::CloudEndpoints>("cloud_dictation::CloudEndpoints", OnDemand),
        provides<commands::desktop_auth::SignInConfig>("commands::desktop_auth::SignInConfig", OnDemand),
        provides<native_http::Config>("native_http::Config", OnDemand)}},
  };
}

bool is_registered(const AppHandle& app, const Interface& row) {
  if (row.registered) return row.registered(app).has_value();
  // The class is not visible in this file, so no typed lookup is possible. The registered types
  // are searched instead, each name brought to the spelling the row uses.
  const auto order = app.registration_order();
  return std::ranges::any_of(order, [&](const std::type_index& t) { return readable_name(t.name()) == row.type; });
}

}  // namespace

std::string type_name(std::type_index type) { return readable_name(type.name()); }

const std::vector<Step>& steps() {
  // A function-local static is built on the first call, and the language makes concurrent first
  // calls wait for it. The table stays in place until the program exits, so callers may keep
  // references to its rows.
  static const std::vector<Step> table = make_steps();
  return table;
}

void run_phase(const AppHandle& app, Phase phase, const StartUp& start) {
  for (const auto& step : steps()) {
    if (step.phase != phase || !step.run || (start.leave_out && start.leave_out(step.name))) continue;
    step.run(app, start);
  }
}

std::vector<std::string> missing_required(const AppHandle& app, const std::vector<Phase>& phases) {
  std::vector<std::string> missing;
  for (const auto& step : steps()) {
    // Rows of other phases are passed over, so the check can be made after an early phase without
    // reporting objects that are not due yet. An empty list of phases gives an empty result.
    if (std::ranges::find(phases, step.phase) == phases.end()) continue;
    for (const auto& row : step.provides) {
      if (row.need == Need::Required && !is_registered(app, row)) {
        // With the step "updater" left out, the entry reads "updater::Updater (updater::Updater,
        // step updater)". Entries follow table order, and one step can add several.
        missing.push_back(row.type + " (" + std::string(row.adapter) + ", step " + std::string(step.name) + ")");
      }
    }
  }
  return missing;
}

}  // namespace qh::wiring
