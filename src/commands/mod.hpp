#pragma once

#include <memory>

#include "commands/dispatcher.hpp"

namespace qh::commands {

// The shell's own commands (process, build identity, restart, fixed platform answers).
void register_app_commands(CommandTable& table);

// Every command of the application, one registration call per area.
std::shared_ptr<CommandTable> build_command_table();

// Body of `restart_current_app`: refused while the user session has a recording operation,
// otherwise asks the shell to restart.
Status restart_current_app(const AppHandle& app, bool resume_setup);

}  // namespace qh::commands
