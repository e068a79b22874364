/*
 * Turns the shell's callbacks into calls on the application's shared objects, which are looked up
 * by type when the event arrives. Whether the user session has a current operation decides how an
 * exit goes: an ordinary one is refused and the pages are told, while a termination is held until
 * a coroutine sees the operation end, or runs out of time, and asks for termination again. The
 * installer must run before events arrive, because it also registers the state on which that hold
 * depends.
 */
#include "wiring/event_loop.hpp"

#include <atomic>

#include "actions.hpp"
#include "cleanup.hpp"
#include "commands/shell.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "dictation/operation_cancel.hpp"
#include "managers/chunked_transcription.hpp"
#include "managers/last_scribe_cache.hpp"
#include "managers/local_scribes.hpp"
#include "managers/user_session.hpp"
#include "platform/app_handle.hpp"
#include "platform/autostart.hpp"
#include "ports/companion_windows.hpp"
#include "ports/settings_services.hpp"
#include "settings.hpp"

namespace qh::event_loop {
namespace {
constexpr const char* kLogTarget = "wiring::event_loop";

// A termination that waits for the current recording to be finished safely.
struct Termination {
  // Set by the first request that is held; later requests see it and start no second watcher.
  std::atomic<bool> started{false};
  // Once set, the termination request ends the program.
  std::atomic<bool> released{false};
};

// Whether a termination request must wait: the first one during a recording stops the capture and
// lets the recording be finished as an interrupted one; a watcher asks again once the operation
// has ended or the grace time is over.
bool hold_for_termination(const AppHandle& app) {
  auto termination = app.state<Termination>();
  // The program may end at once in three cases: the state was not registered, the watcher has
  // already released it, or no operation is active.
  if (!termination || termination->released.load() || !recording_operation_active(app)) return false;
  // The exchange sets the flag and returns its old value in one atomic step, so a single request
  // goes on to stop the recording. Any other is held and relies on that request's watcher.
  if (termination->started.exchange(true)) return true;
  QH_WARN(kLogTarget, "Termination requested during a recording: finishing it first");
  if (auto chunked = app.state<managers::chunked_transcription::ChunkedTranscriptionManager>()) {
    // Comes before finish_recording, so that the chunked manager has its limit for the window wait
    // when the recording is being finished.
    chunked->prepare_for_termination(kTerminationWindowWait);
  }
  actions::finish_recording(app);
  // A steady clock keeps the deadline unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + kTerminationGrace;
  // The wait runs on the runtime so that the event callback can return. The coroutine holds its
  // own copies of the handle, the state and the deadline, since the locals here are gone when it
  // resumes.
  app.runtime().co_spawn([app, termination, deadline]() -> rt::asio::awaitable<void> {
    // Polls every 50 ms: an operation that ends after 1.02 s is noticed at about 1.05 s, and one
    // that does not end leaves the loop once the 8 s are over.
    while (recording_operation_active(app) && std::chrono::steady_clock::now() < deadline) {
      co_await rt::sleep_for(std::chrono::milliseconds(50));
    }
    if (recording_operation_active(app)) {
      QH_ERROR(kLogTarget, "The recording was not finished within {} s of the termination request; ending anyway",
               std::chrono::duration_cast<std::chrono::seconds>(kTerminationGrace).count());
    }
    // Must be set before the new request, which comes back through handle_run_event. If the
    // operation were still active and this flag unset, that request would find `started` set and
    // be held with no watcher left to release it.
    termination->released.store(true);
    app.request_termination();
  });
  return true;
}

// The tray state that the current recording needs: Paused, Recording, or Idle.
TrayIconState tray_state_for_recording(const AppHandle& app) {
  auto recording = app.state<settings::RecordingStatus>();
  // A missing status object counts as not recording. Paused is asked only during a recording, so a
  // pause flag alone cannot give the Paused state.
  if (!recording || !recording->is_recording()) return TrayIconState::Idle;
  return recording->is_paused() ? TrayIconState::Paused : TrayIconState::Recording;
}
}  // namespace

void show_main_window(const AppHandle& app) {
  auto main = app.window("main");
  if (!main) {
    QH_DEBUG(kLogTarget, "Main window not found");
    return;
  }
  if (auto shown = main->show(); !shown) QH_ERROR(kLogTarget, "Failed to show window: {}", shown.error());
  // Focus is attempted even when showing the window failed.
  if (auto focused = main->set_focus(); !focused) QH_ERROR(kLogTarget, "Failed to focus window: {}", focused.error());
}

void cleanup_autostart_registration_once(const AppHandle& app) {
  if (settings::autostart_cleanup_done(app)) return;
  auto autostart = app.state<platform::Autostart>();
  if (!autostart) return;
  auto enabled = autostart->is_enabled();
  if (!enabled) {
    QH_ERROR(kLogTarget, "Failed to remove autostart registration: {}", enabled.error());
    return;
  }
  if (*enabled) {
    if (auto disabled = autostart->disable(); !disabled) {
      QH_ERROR(kLogTarget, "Failed to remove autostart registration: {}", disabled.error());
      return;
    }
  }
  // Reached only when the registration was already absent or has just been removed. The earlier
  // failure returns leave the mark unset, so a later call tries again.
  if (auto marked = settings::mark_autostart_cleanup_done(app); !marked) {
    QH_ERROR(kLogTarget, "Failed to save autostart cleanup state: {}", marked.error());
  }
}

bool recording_operation_active(const AppHandle& app) {
  auto session = app.state<UserSession>();
  return session && session->current_operation().has_value();
}

void on_second_instance(const AppHandle& app) { show_main_window(app); }

void handle_window_event(const AppHandle& app, platform::WindowEvent& event) {
  switch (event.kind) {
    case platform::WindowEventKind::Moved:
      if (event.label == "recording_overlay") {
        companion_windows(app)->follow_overlay_move(app, event.position.x, event.position.y);
      }
      break;
    case platform::WindowEventKind::CloseRequested:
      // Set before the lookup, so the close is prevented even if the window is not found. A failed
      // hide is ignored and leaves the window as it was.
      event.prevent = true;
      if (auto window = app.window(event.label)) (void)window->hide();
      break;
    case platform::WindowEventKind::ThemeChanged:
      if (settings::read_settings(app).debug_mode) {
        QH_DEBUG(kLogTarget, "Theme changed to: {}", event.dark ? "Dark" : "Light");
      }
      // The icon follows the theme; its state stays what the recording needs.
      companion_windows(app)->set_tray_state(app, tray_state_for_recording(app));
      break;
    default:
      break;
  }
}

void on_app_menu_event(const AppHandle& app, std::string_view id) {
  // Both handlers get every id, since the first returns no sign of having used it. An id that the
  // second does not know matches none of its branches.
  companion_windows(app)->handle_companion_menu_event(app, id);
  handle_tray_menu_event(app, id);
}

void handle_tray_menu_event(const AppHandle& app, std::string_view id) {
  if (id == "done") {
    actions::finish_recording(app);
  } else if (id == "quit") {
    // Checked before the cleanup, so quitting during an operation leaves the temporary files in
    // place.
    if (recording_operation_active(app)) {
      show_main_window(app);
      app.emit("active-visit-before-quit", nullptr);
      return;
    }
    // A failed cleanup is logged but does not stop the exit.
    if (auto cleaned = cleanup::cleanup_temporary_files(app); !cleaned) {
      QH_ERROR(kLogTarget, "Failed to clean temporary files on quit: {}", cleaned.error());
    }
    app.request_exit(0);
  } else if (id == "cancel") {
    operation_cancel::cancel_operation(app);
  } else if (id == "settings") {
    show_main_window(app);
    app.emit("navigate-to-section", "general");
  } else if (id == "check_updates") {
    show_main_window(app);
    app.emit("check-for-updates", nullptr);
  } else if (id == "copy_last_scribe") {
    auto cache = app.state<LastScribeCache>();
    auto session = app.state<UserSession>();
    auto notes = app.state<LocalScribesManager>();
    if (!cache || !session || !notes) return;
    if (auto copied = commands::copy_last_scribe(app, *cache, *session, *notes); !copied) {
      QH_WARN(kLogTarget, "Could not copy last note: {}", copied.error());
    }
  }
}

void handle_run_event(const AppHandle& app, platform::RunEvent& event) {
  switch (event.kind) {
    case platform::RunEventKind::ExitRequested:
      // A held termination is asked for again by the watcher; a refused ordinary exit is not, so
      // the user or the program has to repeat it.
      if (event.termination) {
        event.prevent = hold_for_termination(app);
      } else if (recording_operation_active(app)) {
        event.prevent = true;
        show_main_window(app);
        app.emit("active-visit-before-quit", nullptr);
      }
      break;
    case platform::RunEventKind::Exit:
      if (auto chunked = app.state<managers::chunked_transcription::ChunkedTranscriptionManager>()) {
        // The flag is set before the cancel and the queue shutdown, so the manager already knows
        // that it is ending when they reach it.
        chunked->set_shutting_down();
        chunked->cancel_session(std::nullopt);
        chunked->shutdown_queue();
      }
      break;
  }
}

void install(const AppHandle& app) {
  // Registered ahead of the handlers: without this state a termination during a recording would be
  // let through at once.
  app.manage(std::make_shared<Termination>());
  auto& shell = app.shell();
  // The callbacks hold the application weakly through the shell they are installed on: the
  // handle's shared parts outlive the loop.
  shell.set_second_instance_handler([app](std::vector<std::string>, std::string) { on_second_instance(app); });
  shell.set_menu_event_handler([app](std::string_view id) { on_app_menu_event(app, id); });
  shell.set_window_event_handler([app](platform::WindowEvent& e) { handle_window_event(app, e); });
  shell.set_run_event_handler([app](platform::RunEvent& e) { handle_run_event(app, e); });
}

}  // namespace qh::event_loop
