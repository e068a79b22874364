/*
 * Connects the overlay pages to the modules that do the work: `overlay` for what is shown,
 * `overlay_geometry` for size and place, `companion` for visits and the snapshot. Handlers follow
 * one path: check that the shared state exists, read the arguments, call the module, then turn its
 * result into JSON, null or error text. No state is kept here. All entries are of the `Sync` kind,
 * and they pass values on without judging them, so rules about allowed states or operations belong
 * to the modules.
 */
#include "commands/overlay.hpp"

#include "../overlay.hpp"  // the module, not this folder's header
#include "companion.hpp"
#include "operation_context.hpp"
#include "overlay_geometry.hpp"

namespace qh::commands {

namespace {

// Used where setting the layout can be refused: the module's error text goes to the page
// unchanged, otherwise the page gets the resulting layout and need not ask for it separately.
CommandResult layout_result(Result<overlay_geometry::OverlayLayout> layout) {
  if (!layout) return Err(layout.error());
  return overlay_geometry::to_json(*layout);
}

// The companion's and the geometry's shared state; a program that never registered them refuses
// the call like any missing shared object.
Status needs_state(Call& c) {
  // Handlers call this before they read an argument, so a missing shared object is reported ahead
  // of a malformed call. Both objects are required even by commands that use only one of the two
  // modules. When both are missing, the companion is the one named.
  if (!c.app().state<companion::CompanionState>()) return Err(c.state_not_managed("companion"));
  if (!c.app().state<overlay_geometry::GeometryState>()) return Err(c.state_not_managed("geometry"));
  return {};
}

// Turns a `Status` into a command's answer: success carries no value, so the page receives null.
CommandResult done(Status status) {
  if (!status) return Err(status.error());
  return nullptr;
}

}  // namespace

void register_overlay_commands(CommandTable& table) {
  // The state's name goes to the overlay module as it came; nothing here checks it against a list.
  // The last parameter stays empty because the page supplies only the state.
  table.add(
      {"set_overlay_state", Kind::Sync, {app_arg(), json_arg("state", "string")}, "null", [](Call& c) -> CommandResult {
         QH_TRY_STATUS(needs_state(c));
         auto state = QH_TRY(c.arg<std::string>("state"));
         overlay::set_overlay_state(c.app(), state, std::nullopt);
         return nullptr;
       }});
  table.add({"hide_recording_overlay_command", Kind::Sync, {app_arg()}, "null", [](Call& c) -> CommandResult {
               QH_TRY_STATUS(needs_state(c));
               overlay::hide_overlay(c.app());
               return nullptr;
             }});

  // Differs from `set_overlay_expanded` only in the revision: this one hands on the revision the
  // caller expects, the other passes none. Both end in the same function, so a change to the
  // expanding itself affects both.
  table.add({"request_overlay_expanded",
             Kind::Sync,
             {app_arg(), json_arg("expanded", "bool"), json_arg("expectedRevision", "u64")},
             "OverlayLayout, or error text",
             [](Call& c) -> CommandResult {
               QH_TRY_STATUS(needs_state(c));
               auto expanded = QH_TRY(c.arg<bool>("expanded"));
               auto revision = QH_TRY(c.arg<std::uint64_t>("expectedRevision"));
               return layout_result(overlay_geometry::set_controls_expanded(c.app(), expanded, revision));
             }});
  table.add({"set_overlay_expanded",
             Kind::Sync,
             {app_arg(), json_arg("expanded", "bool")},
             "OverlayLayout, or error text",
             [](Call& c) -> CommandResult {
               QH_TRY_STATUS(needs_state(c));
               auto expanded = QH_TRY(c.arg<bool>("expanded"));
               return layout_result(overlay_geometry::set_controls_expanded(c.app(), expanded, std::nullopt));
             }});
  // Reading the layout returns it directly and not as a `Result`, so it needs no `layout_result`;
  // only missing shared state can refuse this call.
  table.add({"get_overlay_layout", Kind::Sync, {app_arg()}, "OverlayLayout", [](Call& c) -> CommandResult {
               QH_TRY_STATUS(needs_state(c));
               return overlay_geometry::to_json(overlay_geometry::get_overlay_layout(c.app()));
             }});
  // The answer tells whether the module accepted the start of the drag. Storing the place is a
  // separate command, `remember_companion_position`.
  table.add({"start_overlay_drag", Kind::Sync, {app_arg()}, "null, or error text", [](Call& c) -> CommandResult {
               QH_TRY_STATUS(needs_state(c));
               return done(overlay_geometry::start_overlay_drag(c.app()));
             }});
  table.add(
      {"remember_companion_position", Kind::Sync, {app_arg()}, "null, or error text", [](Call& c) -> CommandResult {
         QH_TRY_STATUS(needs_state(c));
         return done(overlay_geometry::remember_companion_position(c.app()));
       }});

  // Takes nothing from the page but the call itself, so whatever the recording needs has to come
  // from the application's state. A refusal comes back as error text.
  table.add({"start_companion_recording", Kind::Sync, {app_arg()}, "null, or error text", [](Call& c) -> CommandResult {
               QH_TRY_STATUS(needs_state(c));
               return done(companion::start_companion_recording(c.app()));
             }});
  // One command serves both directions: `paused` carries the wanted state, so repeating a call
  // asks for the same state again and does not toggle it. The operation id may be left out; the
  // companion then receives an empty optional and has to decide which visit is meant.
  table.add({"pause_visit",
             Kind::Sync,
             {app_arg(), json_arg("paused", "bool"), json_arg("operationId", "optional string")},
             "null, or error text",
             [](Call& c) -> CommandResult {
               QH_TRY_STATUS(needs_state(c));
               auto paused = QH_TRY(c.arg<bool>("paused"));
               auto operation_id = QH_TRY(c.arg<std::optional<std::string>>("operationId"));
               return done(companion::pause_visit(c.app(), paused, operation_id));
             }});
  // Handles the optional operation id in the same way as `pause_visit`.
  table.add({"finish_visit",
             Kind::Sync,
             {app_arg(), json_arg("operationId", "optional string")},
             "null, or error text",
             [](Call& c) -> CommandResult {
               QH_TRY_STATUS(needs_state(c));
               auto operation_id = QH_TRY(c.arg<std::optional<std::string>>("operationId"));
               return done(companion::finish_visit(c.app(), operation_id));
             }});
  // Unlike the visit commands above, this one requires a full `OperationContext`, which ties the
  // message to one operation. If the context or the message cannot be read, the error is not
  // passed on to the companion.
  table.add({"report_recording_error",
             Kind::Sync,
             {app_arg(), json_arg("context", "OperationContext"), json_arg("message", "string")},
             "null, or error text",
             [](Call& c) -> CommandResult {
               QH_TRY_STATUS(needs_state(c));
               auto context = QH_TRY(c.arg<OperationContext>("context"));
               auto message = QH_TRY(c.arg<std::string>("message"));
               return done(companion::report_recording_error(c.app(), context, message));
             }});
  // The companion's function returns nothing that is checked here, so after the arguments are read
  // the answer is null. Without a section the module gets an empty optional.
  table.add({"open_companion_home",
             Kind::Sync,
             {app_arg(), json_arg("section", "optional string")},
             "null",
             [](Call& c) -> CommandResult {
               QH_TRY_STATUS(needs_state(c));
               auto section = QH_TRY(c.arg<std::optional<std::string>>("section"));
               companion::open_companion_home(c.app(), section);
               return nullptr;
             }});
  table.add({"use_floating_bar", Kind::Sync, {app_arg()}, "null, or error text", [](Call& c) -> CommandResult {
               QH_TRY_STATUS(needs_state(c));
               return done(companion::use_floating_bar(c.app()));
             }});
  // A bool selects between two modes; the companion may refuse the switch, and its reason then
  // reaches the page.
  table.add({"set_recording_mode",
             Kind::Sync,
             {app_arg(), json_arg("aiScribe", "bool")},
             "null, or error text",
             [](Call& c) -> CommandResult {
               QH_TRY_STATUS(needs_state(c));
               auto ai_scribe = QH_TRY(c.arg<bool>("aiScribe"));
               return done(companion::set_recording_mode(c.app(), ai_scribe));
             }});
  table.add({"set_companion_ready",
             Kind::Sync,
             {app_arg(), json_arg("ready", "bool"), json_arg("rehearsing", "optional bool")},
             "null",
             [](Call& c) -> CommandResult {
               QH_TRY_STATUS(needs_state(c));
               auto ready = QH_TRY(c.arg<bool>("ready"));
               // The page leaves it out outside the walkthrough: no rehearsal runs.
               auto rehearsing = QH_TRY(c.arg<std::optional<bool>>("rehearsing")).value_or(false);
               // With `ready` true and `rehearsing` left out, this is called with true and false.
               // The default covers only a missing value: one of the wrong type has already ended
               // the command with an error.
               companion::set_companion_ready(c.app(), ready, rehearsing);
               return nullptr;
             }});
  // Builds the snapshot anew at each call, so the page sees the state at that moment and has to
  // ask again for later changes.
  table.add({"get_companion_snapshot", Kind::Sync, {app_arg()}, "CompanionSnapshot", [](Call& c) -> CommandResult {
               QH_TRY_STATUS(needs_state(c));
               return companion::to_json(companion::get_companion_snapshot(c.app()));
             }});
  table.add({"companion_menu", Kind::Sync, {app_arg()}, "null, or error text", [](Call& c) -> CommandResult {
               QH_TRY_STATUS(needs_state(c));
               return done(companion::companion_menu(c.app()));
             }});
}

}  // namespace qh::commands
