#pragma once

// Commands of the speech models: list the catalog, download, cancel, delete, choose the active
// model (loading it first) and ask what the transcription manager holds.

#include "commands/dispatcher.hpp"

namespace qh::commands {

void register_model_commands(CommandTable& table);

}  // namespace qh::commands
