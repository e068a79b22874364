#pragma once
// The one place where text functions ask about Unicode: decoding UTF-8, character classes
// (White_Space, letters, marks, numerics, alphabetic, word characters), case folding and full
// lower-casing. Backed by ICU. Ill-formed UTF-8 is never an error here: each ill-formed sequence
// reads as one U+FFFD character spanning the bytes it occupies, so callers that copy byte ranges
// keep the input's bytes as they were.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qh::audio_toolkit::unicode {

inline constexpr char32_t replacement_character = U'\uFFFD';

struct Decoded {
  char32_t cp;      // the character (U+FFFD for an ill-formed sequence)
  std::size_t len;  // bytes it occupies, at least 1
};

// The character starting at byte offset `i` (< s.size()).
Decoded decode(std::string_view s, std::size_t i);
// The character ending just before byte offset `i` (> 0).
Decoded decode_before(std::string_view s, std::size_t i);
void append_utf8(std::string& out, char32_t cp);
// The text as a sequence of characters.
std::u32string to_chars(std::string_view s);
std::size_t char_count(std::string_view s);
// True when the text is well-formed UTF-8 (no sequence reads as a replacement character that is
// not there).
bool is_well_formed(std::string_view s);

bool is_white_space(char32_t cp);  // White_Space property
bool is_letter(char32_t cp);       // general category L
bool is_mark(char32_t cp);         // general category M
bool is_numeric(char32_t cp);      // ASCII digit or general category Nd, Nl, No
bool is_alphabetic(char32_t cp);   // Alphabetic property
bool is_word_char(char32_t cp);    // Alphabetic, M, Nd, Pc or Join_Control
char32_t simple_fold(char32_t cp);
// Full Unicode lower-casing (root locale, final sigma included).
std::string to_lower(std::string_view s);

bool contains_numeric(std::string_view s);
std::string_view trim_white_space(std::string_view s);
std::string_view trim_start_white_space(std::string_view s);
std::string_view trim_end_white_space(std::string_view s);
// Pieces separated by runs of white space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view s);

}  // namespace qh::audio_toolkit::unicode
