#pragma once
// The cloud dictation's commands of the pages: discard_pending_dictation,
// has_pending_dictation_retry and retry_pending_dictation (the held clip of the signed-in user).
#include "commands/dispatcher.hpp"

namespace qh::commands {

void register_cloud_dictation_commands(CommandTable& table);

}  // namespace qh::commands
