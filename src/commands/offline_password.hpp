#pragma once

// Commands of the offline password: status, set-up, unlock, lock, change and reset of the
// signed-in user's offline password. Commands of one user run one at a time.

#include "commands/dispatcher.hpp"

namespace qh::commands {

void register_offline_password_commands(CommandTable& table);

}  // namespace qh::commands
