#pragma once
// Spoken dictation macros: the record stored in the settings and the built-in list.
// The JSON reading and writing of the record lives with the settings.

#include <optional>
#include <string>
#include <vector>

namespace qh::audio_toolkit {

// A spoken trigger replaced in dictated text. Fields in stored order.
struct DictationMacro {
  std::string id;           // built-in macros have ids beginning "builtin-"
  std::string trigger;      // the spoken phrase, matched word by word
  std::string replacement;  // used as written (may hold line feeds)
  bool enabled = true;
  // true: attach to the text before; false: separate by a space; absent: decided from the
  // replacement.
  std::optional<bool> noLeadingSpace;

  friend bool operator==(const DictationMacro&, const DictationMacro&) = default;
};

// A new list with the ten built-in macros (the default of the `dictation_macros` setting).
std::vector<DictationMacro> default_dictation_macros();

}  // namespace qh::audio_toolkit
