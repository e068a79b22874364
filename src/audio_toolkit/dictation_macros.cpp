/*
 * Builds the default table of spoken phrases and replacements afresh on each call, so changing one
 * result leaves later ones intact.
 */
#include "audio_toolkit/dictation_macros.hpp"

namespace qh::audio_toolkit {

std::vector<DictationMacro> default_dictation_macros() {
  // Rows fill DictationMacro by position, so reordering its fields would swap the two flags:
  // enabled, false for "period" and "colon", then noLeadingSpace.
  return {
      {"builtin-new-paragraph", "new paragraph", "\n\n", true, true},
      {"builtin-new-line", "new line", "\n", true, true},
      {"builtin-bullet-point", "bullet point", "\n\u2022 ", true, true},
      {"builtin-full-stop", "full stop", ".", true, true},
      {"builtin-question-mark", "question mark", "?", true, true},
      {"builtin-exclamation-mark", "exclamation mark", "!", true, true},
      {"builtin-semicolon", "semicolon", ";", true, true},
      {"builtin-comma", "comma", ",", true, true},
      {"builtin-period", "period", ".", false, true},
      {"builtin-colon", "colon", ":", false, true},
  };
}

}  // namespace qh::audio_toolkit
