#pragma once

#include "commands/dispatcher.hpp"

namespace qh::commands {

// The settings and shortcut-binding commands: get_settings, the change_*_setting family, the
// binding commands, set_model_unload_timeout, set_overlay_visibility, update_custom_words,
// update_dictation_macros and use_raw_last_dictation.
void register_settings_commands(CommandTable& table);

}  // namespace qh::commands
