#pragma once
// The event loop's ways into the application: a second launch, window events, menu events (the
// tray's included), and run events. Closing a window only hides it; an exit the user or the
// program asks for is refused while a recording operation is active. When the system ends the
// program (a termination signal, the end of the desktop session) during a recording, the exit
// waits only while the recording is finished safely: capture stops, the window being recognised
// is waited for, what was transcribed is kept as a recovery note with the rest marked as gaps
// (their audio kept in the user's private folder, as the note says), and the program ends at the
// latest after `kTerminationGrace`. At the very end the chunked transcription work is shut down.

#include <chrono>
#include <string_view>

#include "platform/shell.hpp"

namespace qh {
class AppHandle;
}

namespace qh::event_loop {

inline constexpr std::chrono::milliseconds kTerminationGrace{std::chrono::seconds(8)};
// Within it, how long the speech window being recognised is waited for (the rest of the grace is
// left for keeping the audio and saving the recovery note).
inline constexpr std::chrono::milliseconds kTerminationWindowWait{std::chrono::seconds(2)};

// Shows and focuses "main" (failures are logged; a missing window is a debug line).
void show_main_window(const AppHandle& app);
// Removes a start-at-login registration once per settings store.
void cleanup_autostart_registration_once(const AppHandle& app);
// Whether a recording operation is active (none without a registered session).
bool recording_operation_active(const AppHandle& app);

void on_second_instance(const AppHandle& app);
void handle_window_event(const AppHandle& app, platform::WindowEvent& event);
// Every menu event: the companion's items, then the tray's own.
void on_app_menu_event(const AppHandle& app, std::string_view id);
void handle_tray_menu_event(const AppHandle& app, std::string_view id);
void handle_run_event(const AppHandle& app, platform::RunEvent& event);

// Installs the callbacks above on the application's shell.
void install(const AppHandle& app);

}  // namespace qh::event_loop
