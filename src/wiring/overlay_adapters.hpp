#pragma once
// The overlay, tray and companion as other subsystems look them up, and what the companion looks
// up of its neighbours; start-up registers these adapters over the modules on both sides.
//   CompanionWindows               every subsystem that shows the recording state (ports/companion_windows.hpp)
//   companion::CompanionRecording  what the companion reads of the AudioRecordingManager
//   companion::CompanionModelCatalog  the ModelManager's catalog for the readiness test
//   companion::CompanionCloud      what the companion reads of the CloudDictationManager
//   OverlayControls                Smart Push collapsing the controls panel

namespace qh {
class AppHandle;
}

namespace qh::overlay {

// Start-up, right after `companion::register_companion_state`.
void register_overlay_adapters(const AppHandle& app);

}  // namespace qh::overlay
