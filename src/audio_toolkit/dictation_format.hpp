#pragma once
// Dictation formatting: spoken macros, custom-word correction, spacing and capitalisation of
// recognised text; live-word tracking and the cloud language code; the user's own macros on
// finished text. Everything here is a pure function of its arguments (the formatter is a plain
// value owned by one dictation).

#include "audio_toolkit/dictation_macros.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qh::audio_toolkit {

// One node of the trie of enabled macro triggers. The trie is stored flat: `children` maps a
// normalised trigger word to the index of the child node in `DictationFormatter::macro_trie`.
struct MacroTrieNode {
  std::optional<DictationMacro> terminal;  // the macro whose trigger ends here (enabled)
  std::map<std::string, std::size_t> children;
};

// A sound-alike custom-word candidate.
struct PhoneticWord {
  std::string spelling;
  std::string key;
  std::string skeleton;
};

// The compiled macros and custom words of one dictation with its running state.
struct DictationFormatter {
  std::vector<std::pair<std::string, std::string>> fuzzy_words;  // (lower-case form, spelling)
  std::vector<PhoneticWord> phonetic_words;
  std::unordered_map<std::string, std::string> exact_words;  // lower-case form -> spelling
  std::unordered_set<std::string> phonetic_prefixes;         // first two letters of each key
  std::unordered_set<std::string> stop_words;
  std::deque<std::string> pending_words;
  std::string output;
  std::vector<MacroTrieNode> macro_trie{MacroTrieNode{}};  // index 0 is the root
  bool capitalize_next = false;
};

DictationFormatter build_dictation_formatter(const std::vector<DictationMacro>& macros,
                                             const std::vector<std::string>& custom_words);
// Formats one piece of recognised text; returns what it appended to `output`.
std::string format_dictation(DictationFormatter& formatter, std::string_view text);
// Formats what was held back and applies the closing-period rule; returns what it appended.
std::string finish_dictation_format(DictationFormatter& formatter);

// The word pass of the formatter (final = false holds back a possibly unfinished macro or
// custom word).
std::string apply_dictation_rules(DictationFormatter& formatter, bool final);

// Shared text helpers.
std::string_view trim_non_alphanumeric(std::string_view text);
std::string normalize_word(std::string_view text);
struct Affixes {
  std::string_view leading;
  std::string_view core;
  std::string_view trailing;
};
std::optional<Affixes> split_affixes(std::string_view token);
std::string with_leading_space(std::string_view output, std::string_view replacement, bool no_leading_space);
std::string append_word(DictationFormatter& formatter, std::string_view word);
std::string separate_joined_sentences(std::string_view text);

// Custom-word correction.
std::string correct_custom_word(const DictationFormatter& formatter, std::string_view word);
std::optional<std::string> match_custom_word(const std::vector<PhoneticWord>& candidates, std::string_view key,
                                             std::string_view skeleton);
std::string phonetic_key(std::string_view text);
std::string consonant_skeleton(std::string_view key);
std::uint32_t bounded_edit_distance(std::string_view a, std::string_view b, std::uint32_t bound);
std::string ascii_letters_lowercase(std::string_view text);

// Live cloud dictation: passes on only words that became stable, each once.
struct LiveWordTracker {
  std::vector<std::string> words;
  std::size_t committed = 0;
};
std::string diff_live_words(LiveWordTracker& tracker, std::string_view partial_text);
std::string flush_live_words(LiveWordTracker& tracker, std::string_view final_text);

// The language code sent to the cloud dictation service, or nothing for a language it does not take.
std::optional<std::string> cloud_language_code(std::string_view selected_language);

// The user's own macros on finished text.
std::vector<DictationMacro> select_user_macros(const std::vector<DictationMacro>& macros);
std::string apply_user_macros(std::string_view text, const std::vector<DictationMacro>& macros);

}  // namespace qh::audio_toolkit
