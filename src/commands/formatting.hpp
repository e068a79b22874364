#pragma once

#include "commands/dispatcher.hpp"

namespace qh::commands {

// The text-formatting commands offered to the pages (normalize_generated_content).
void register_formatting_commands(CommandTable& table);

}  // namespace qh::commands
