#pragma once
// The commands of the overlay pages: overlay state, the controls panel (expand, drag, remember
// the place), the visit commands and the companion snapshot.
#include "commands/dispatcher.hpp"

namespace qh::commands {

void register_overlay_commands(CommandTable& table);

}  // namespace qh::commands
