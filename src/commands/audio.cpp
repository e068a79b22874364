/*
 * Connects the pages' audio commands to the stored audio settings and to the recording manager.
 * The setters read their arguments, check that a user is signed in, and write the settings before
 * they touch the recording manager; where no manager is registered, the stored setting is the
 * whole effect. Changing the microphone or the system audio switch is also refused during a visit,
 * and ends with a companion refresh so that it shows the new state. The level preview stores
 * nothing and starts only in the walkthrough.
 */
#include "commands/audio.hpp"

#include <fmt/format.h>

#include "audio_toolkit/audio/devices.hpp"
#include "managers/audio.hpp"
#include "ports/companion_windows.hpp"

namespace qh::commands {

namespace aa = qh::audio_toolkit::audio;
using managers::audio::AudioRecordingManager;
using managers::audio::is_default_device_name;
using managers::audio::read_audio_settings;
using managers::audio::write_audio_settings;

namespace {

constexpr const char* kAuthRequired = "Authentication required: No user logged in";

// Turns a missing user into an error that QH_TRY_STATUS hands straight back to the page, so a
// setter that calls this before its write leaves the settings untouched when nobody is signed in.
Status require_signed_in(AudioSessionView& session) {
  if (!session.has_current_user()) return Err(kAuthRequired);
  return {};
}

void refresh_companion(const AppHandle& app) { companion_windows(app)->refresh_companion(app); }

// Puts a made-up "default" entry before the real devices, so two listed devices give three entries
// and a machine with none still gives one. `message` is chosen by the caller, which is why it
// needs fmt::runtime; it must hold one "{}" for the cause.
CommandResult device_list(Result<std::vector<aa::AudioDeviceEntry>> listed, const char* message) {
  if (!listed) return Err(fmt::format(fmt::runtime(message), listed.error()));
  ojson list = ojson::array();
  list.push_back(aa::to_json(aa::AudioDeviceInfo{"default", "Default", true}));
  for (const auto& e : *listed) list.push_back(aa::to_json(aa::AudioDeviceInfo{e.index, e.name, e.is_default}));
  return list;
}

}  // namespace

// When no session is registered there is no visit to protect, and the check passes. Callers run it
// before they write anything.
Status ensure_no_active_visit(const AppHandle& app) {
  auto session = app.state<AudioSessionView>();
  if (session && session->has_current_operation()) {
    return Err("Finish the active visit before changing recording settings.");
  }
  return {};
}

void register_audio_commands(CommandTable& table) {
  table.add({"get_available_microphones",
             Kind::Sync,
             {},
             "array of AudioDeviceInfo, or error text",
             [](Call&) -> CommandResult {
               return device_list(aa::enumerate_input_devices(), "Failed to list audio devices: {}");
             }});

  table.add({"get_available_output_devices",
             Kind::Sync,
             {},
             "array of AudioDeviceInfo, or error text",
             [](Call&) -> CommandResult {
               return device_list(aa::enumerate_output_devices(), "Failed to list output devices: {}");
             }});

  // Reports a fixed false, in line with `update_microphone_mode`, which refuses to switch
  // always-on mode on.
  table.add({"get_microphone_mode", Kind::Sync, {app_arg()}, "bool", [](Call&) -> CommandResult { return false; }});

  // An unset choice is reported as "default", the same id as the first entry of `device_list`, so
  // a page can find the selection in its list.
  table.add({"get_selected_microphone", Kind::Sync, {app_arg()}, "string, or error text", [](Call& c) -> CommandResult {
               return read_audio_settings(c.app()).selected_microphone.value_or("default");
             }});

  table.add({"get_selected_output_device", Kind::Sync, {app_arg()}, "string", [](Call& c) -> CommandResult {
               return read_audio_settings(c.app()).selected_output_device.value_or("default");
             }});

  table.add({"set_selected_microphone",
             Kind::Sync,
             {app_arg(), state_arg<AudioSessionView>("session", "UserSession"), json_arg("deviceName", "string")},
             "null, or error text",
             [](Call& c) -> CommandResult {
               const AppHandle& app = c.app();
               auto session = QH_TRY(c.state<AudioSessionView>("session"));
               auto device_name = QH_TRY(c.arg<std::string>("deviceName"));
               QH_TRY_STATUS(ensure_no_active_visit(app));
               QH_TRY_STATUS(require_signed_in(*session));
               // Kept whole, so that a microphone that cannot be opened can be undone by writing
               // these settings back.
               const auto previous = read_audio_settings(app);
               std::optional<std::string> value;
               // The default choice is stored as no value and needs no lookup. Another name must
               // be in the current input list, so a device unplugged since the page loaded its
               // list is refused before anything is written. The comparison uses the device name,
               // not its index.
               if (!is_default_device_name(device_name)) {
                 auto devices = aa::enumerate_input_devices();
                 if (!devices) return Err(devices.error());
                 const bool listed = std::any_of(devices->begin(), devices->end(),
                                                 [&](const auto& e) { return e.name == device_name; });
                 if (!listed) return Err("This microphone is no longer available. Choose another input.");
                 value = device_name;
               }
               auto updated = previous;
               updated.selected_microphone = value;
               // The reopen call below takes no device argument, so the new choice has to be in
               // the settings before it runs.
               write_audio_settings(app, updated);
               if (auto manager = app.state<AudioRecordingManager>()) {
                 // Must be read before the reopen, because a failed reopen can itself close the
                 // stream and the earlier state would then be lost.
                 const bool was_open = manager->is_stream_open();
                 if (auto reopened = manager->reopen_microphone_stream(); !reopened) {
                   // The old settings go back first, so that the second reopen works with the
                   // previous microphone. The page still gets the first failure as its error,
                   // whether or not the recovery succeeds.
                   write_audio_settings(app, previous);
                   (void)manager->reopen_microphone_stream();
                   // The failed open left the pipeline closed; bring it back on the previous microphone.
                   if (was_open && !manager->is_stream_open()) (void)manager->open_microphone_stream();
                   return Err(fmt::format("Couldn\u2019t select microphone: {}", reopened.error()));
                 }
               }
               refresh_companion(app);
               return nullptr;
             }});

  // Changes the stored setting only: no stream is reopened here, and the change is accepted during
  // a visit too. A default name is stored as no value, as it is for the microphone.
  table.add({"set_selected_output_device",
             Kind::Sync,
             {app_arg(), state_arg<AudioSessionView>("session", "UserSession"), json_arg("deviceName", "string")},
             "null, or error text",
             [](Call& c) -> CommandResult {
               const AppHandle& app = c.app();
               auto session = QH_TRY(c.state<AudioSessionView>("session"));
               auto device_name = QH_TRY(c.arg<std::string>("deviceName"));
               QH_TRY_STATUS(require_signed_in(*session));
               auto settings = read_audio_settings(app);
               settings.selected_output_device =
                   is_default_device_name(device_name) ? std::nullopt : std::optional<std::string>(device_name);
               write_audio_settings(app, settings);
               return nullptr;
             }});

  table.add({"update_microphone_mode",
             Kind::Sync,
             {app_arg(), state_arg<AudioSessionView>("session", "UserSession"), json_arg("alwaysOn", "bool")},
             "null, or error text",
             [](Call& c) -> CommandResult {
               const AppHandle& app = c.app();
               auto session = QH_TRY(c.state<AudioSessionView>("session"));
               auto always_on = QH_TRY(c.arg<bool>("alwaysOn"));
               QH_TRY_STATUS(require_signed_in(*session));
               // Only false gets past this line. The rest then clears a stored always-on flag and
               // moves the manager to on-demand mode; if that move fails, the page gets an error
               // while the cleared flag stays stored.
               if (always_on) return Err("Always-on microphone is no longer supported");
               auto settings = read_audio_settings(app);
               settings.always_on_microphone = false;
               write_audio_settings(app, settings);
               if (auto manager = app.state<AudioRecordingManager>()) {
                 if (auto applied = manager->apply_on_demand_mode(); !applied) {
                   return Err(fmt::format("Failed to update microphone mode: {}", applied.error()));
                 }
               }
               return nullptr;
             }});

  // Stores the switch and refreshes the companion; no recorder is started or stopped here. The
  // visit check keeps the setting from changing under a running operation.
  table.add({"change_system_audio_enabled_setting",
             Kind::Sync,
             {app_arg(), state_arg<AudioSessionView>("session", "UserSession"), json_arg("enabled", "bool")},
             "null, or error text",
             [](Call& c) -> CommandResult {
               const AppHandle& app = c.app();
               auto session = QH_TRY(c.state<AudioSessionView>("session"));
               auto enabled = QH_TRY(c.arg<bool>("enabled"));
               QH_TRY_STATUS(ensure_no_active_visit(app));
               QH_TRY_STATUS(require_signed_in(*session));
               auto settings = read_audio_settings(app);
               settings.system_audio_enabled = enabled;
               write_audio_settings(app, settings);
               refresh_companion(app);
               return nullptr;
             }});

  // Without a recording manager the answer is false rather than an error.
  table.add({"is_system_audio_initialized", Kind::Sync, {app_arg()}, "bool", [](Call& c) -> CommandResult {
               auto manager = c.app().state<AudioRecordingManager>();
               return manager && manager->has_call_audio_recorder();
             }});

  table.add({"start_mic_level_preview",
             Kind::Sync,
             {app_arg(), json_arg("previewId", "string"), json_arg("deviceName", "optional string")},
             "null, or error text",
             [](Call& c) -> CommandResult {
               const AppHandle& app = c.app();
               auto preview_id = QH_TRY(c.arg<std::string>("previewId"));
               auto device_name = QH_TRY(c.arg<std::optional<std::string>>("deviceName"));
               // `held` is a named local, so it lives until the command returns and the preview
               // starts while the companion is still held. Its `rehearsing` flag tells whether the
               // walkthrough is on.
               const CompanionHold held = companion_windows(app)->hold_companion(app);
               if (!held.rehearsing) {
                 return Err("Microphone preview is only available in the walkthrough.");
               }
               // A preview must not compete with a recording for the microphone, so a current
               // operation refuses it. Without a registered session there is no operation, and the
               // check passes.
               if (auto session = app.state<AudioSessionView>(); session && session->has_current_operation()) {
                 return Err("Finish the active recording first.");
               }
               auto manager = app.state<AudioRecordingManager>();
               if (!manager) return Err("Microphone preview is not available.");
               QH_TRY_STATUS(manager->start_mic_level_preview(preview_id, device_name));
               return nullptr;
             }});

  table.add({"stop_mic_level_preview",
             Kind::Sync,
             {app_arg(), json_arg("previewId", "string")},
             "null",
             [](Call& c) -> CommandResult {
               const AppHandle& app = c.app();
               auto preview_id = QH_TRY(c.arg<std::string>("previewId"));
               // `held` is not read here but needs its name: an unnamed result would be destroyed
               // at the end of this statement, before the preview is stopped. The walkthrough is
               // not checked, so a preview can still be stopped after it has ended.
               const CompanionHold held = companion_windows(app)->hold_companion(app);
               if (auto manager = app.state<AudioRecordingManager>()) manager->stop_mic_level_preview(preview_id);
               return nullptr;
             }});
}

}  // namespace qh::commands
