#pragma once
// The updater facility's commands of the pages:
//   plugin:updater|check                -> {version, currentVersion, date, body} or null
//   plugin:updater|download_and_install -> {installed: false, path}; progress reaches the calling
//        window as "updater-progress" events ({"event":"Started","data":{"contentLength"}},
//        {"event":"Progress","data":{"chunkLength"}}, {"event":"Finished"}).
// The installer is downloaded and its signature verified; it is not run on this platform, the
// verified file is offered instead. Refused while a visit is active.
#include "commands/dispatcher.hpp"

namespace qh::commands {

void register_updater_commands(CommandTable& table);

}  // namespace qh::commands
