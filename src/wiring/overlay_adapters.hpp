#pragma once
// The overlay, tray and companion as other subsystems look them up: each neighbour declares the
// small interface it needs, and start-up registers these adapters over this subsystem's modules.
//   commands::CompanionAccess      audio commands (rehearsal flag under the companion lock)
//   settings::WindowServices       settings commands (refresh, overlay position, pause)
//   dictation::RecordingIndicators the dictation sessions (overlay state, tray, transcript, timer)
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
