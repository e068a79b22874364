#pragma once

// The paste commands: the pages insert a dictated chunk, a Markdown note (as plain or formatted
// text) or generated text into the application the user was working in, for one recording
// operation, and get the `InsertionOutcome` back. The insertion runs on the main thread.

#include "commands/dispatcher.hpp"

namespace qh::commands {

void register_paste_commands(CommandTable& table);

}  // namespace qh::commands
