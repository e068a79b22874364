#pragma once

// Commands of the signed-in user's local notes: list, add, edit and delete.

#include "commands/dispatcher.hpp"

namespace qh::commands {

void register_local_scribes_commands(CommandTable& table);

}  // namespace qh::commands
