#pragma once

// The EMR commands: scan the EMR window (Smart Pull), fill fields of a scan (Smart Push), and the
// overlay's pull and push requests, which also hand the scan to the pages through an event. Each
// checks the signed-in user and privacy mode first and runs the bridge call on the blocking pool.

#include "commands/dispatcher.hpp"

namespace qh::commands {

void register_emr_commands(CommandTable& table);

}  // namespace qh::commands
