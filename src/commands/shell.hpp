#pragma once
// The shell's own commands: cancel and logout, the clipboard and last-note commands, the page's
// log lines, the recording state and the workspace recording, the paste commands, the pages' HTTP
// requests and the fixed platform answers.

#include <cstddef>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "core/result.hpp"
#include "operation_context.hpp"

namespace qh {
class LastScribeCache;
class LocalScribesManager;
class UserSession;
}  // namespace qh

namespace qh::commands {

inline constexpr std::size_t kLogMessageLimit = 200;
inline constexpr std::size_t kCopyTextLimit = 1'000'000;

// A line of the page's log: outside debug mode collapsed to single spaces, cut to 200 bytes
// (never inside a character) followed by " …", and only "error"/"err" written.
void log_page_message(bool debug_mode, std::string_view level, std::string_view message);

// Copies a Markdown note: rich (RTF, HTML and plain together, plain alone when that fails) or
// plain, as the `rich_text_enabled` setting says.
Status copy_note_to_clipboard(const AppHandle& app, std::string_view markdown);
Result<std::string> copy_last_scribe(const AppHandle& app, LastScribeCache& cache, UserSession& session,
                                     LocalScribesManager& notes);
Status copy_operation_text(const AppHandle& app, UserSession& session, const std::string& content,
                           const OperationContext& context);
Status open_microphone_settings();

void register_shell_commands(CommandTable& table);

}  // namespace qh::commands
