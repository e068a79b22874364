/*
 * Offers the pages one command that passes their text through the audio toolkit's punctuation
 * repair; the only failure left is a `content` argument that cannot be read.
 */
#include "commands/formatting.hpp"

#include "audio_toolkit/text.hpp"

namespace qh::commands {

void register_formatting_commands(CommandTable& table) {
  // The text with mis-encoded punctuation repaired; never fails.
  table.add({"normalize_generated_content",
             Kind::Sync,
             {json_arg("content", "string")},
             "string",
             [](Call& c) -> CommandResult {
               const auto content = QH_TRY(c.arg<std::string>("content"));
               return audio_toolkit::repair_mojibake_punctuation(content);
             }});
}

}  // namespace qh::commands
