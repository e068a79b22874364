#pragma once
// The audio commands of the pages: device lists, the chosen microphone and output device, call
// audio on or off, the microphone mode and the walkthrough's microphone level preview.

#include <mutex>

#include "commands/dispatcher.hpp"
#include "core/result.hpp"
#include "platform/app_handle.hpp"
#include "ports/command_services.hpp"

namespace qh::commands {

// "Finish the active visit before changing recording settings." while an operation is current.
Status ensure_no_active_visit(const AppHandle& app);

void register_audio_commands(CommandTable& table);

}  // namespace qh::commands
