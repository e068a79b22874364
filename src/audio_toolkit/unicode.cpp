/*
 * Reads UTF-8 text code point by code point and classifies, trims, splits and lower-cases it with
 * ICU's character data. Nearly everything rests on decode, which reports ill-formed bytes as
 * replacement_character and consumes at least one byte, so scanning loops end on damaged input
 * too. The predicates answer ASCII directly and ask ICU for the rest. The trimming and splitting
 * functions return views into the caller's string, which must stay alive while they are used.
 */
#include "audio_toolkit/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace qh::audio_toolkit::unicode {

namespace {
const std::uint8_t* bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }
}  // namespace

// Requires i < s.size(). A real U+FFFD in the text and a decoding error give the same code point,
// so a caller that must tell them apart has to compare the bytes, as is_well_formed does.
Decoded decode(std::string_view s, std::size_t i) {
  const auto c0 = static_cast<unsigned char>(s[i]);
  if (c0 < 0x80) return {c0, 1};
  std::int64_t pos = static_cast<std::int64_t>(i);
  const auto length = static_cast<std::int64_t>(s.size());
  UChar32 c = 0;
  U8_NEXT(bytes(s), pos, length, c);
  const auto len = static_cast<std::size_t>(pos) - i;
  if (c < 0) return {replacement_character, len == 0 ? 1 : len};
  return {static_cast<char32_t>(c), len};
}

// Decodes the code point that ends just before `i`; requires i > 0. For the bytes C3 A9 and i = 2
// it steps back from A9 to C3, whose sequence is 2 bytes long and ends exactly at 2. If nothing
// fits, the last byte alone counts as ill-formed.
Decoded decode_before(std::string_view s, std::size_t i) {
  const auto last = static_cast<unsigned char>(s[i - 1]);
  if (last < 0x80) return {last, 1};
  // Walk back over at most three continuation bytes to a lead byte, then check that the
  // sequence from there decodes to exactly the bytes up to `i`.
  std::size_t start = i - 1;
  for (std::size_t k = 0; k < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++k) {
    --start;
  }
  for (std::size_t from = start; from < i; ++from) {
    const Decoded d = decode(s, from);
    if (from + d.len == i) return d;
    if (from + d.len > i) break;
  }
  return {replacement_character, 1};
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values above U+10FFFF have no valid UTF-8 form. For the rest, U+20AC for
  // example takes the three-byte branch and gives E2 82 AC.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = replacement_character;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::u32string to_chars(std::string_view s) {
  std::u32string out;
  // The byte count is an upper bound for the number of code points, so the loop does not
  // reallocate.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode(s, i);
    out.push_back(d.cp);
    i += d.len;
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decode(s, i).len) ++n;
  return n;
}

bool is_well_formed(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode(s, i);
    if (d.cp == replacement_character && s.substr(i, d.len) != "\xEF\xBF\xBD") return false;
    i += d.len;
  }
  return true;
}

bool is_white_space(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0;
}

bool is_letter(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_L_MASK) != 0;
}

bool is_mark(char32_t cp) {
  if (cp < 0x80) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_M_MASK) != 0;
}

// Covers all number categories, not just decimal digits: superscript two and one half count as
// numeric too.
bool is_numeric(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_N_MASK) != 0;
}

bool is_alphabetic(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return u_isUAlphabetic(static_cast<UChar32>(cp)) != 0;
}

// Word characters in the sense of a regular expression's \b, including marks, connector
// punctuation and join controls. Superscript two is numeric but not a word character.
bool is_word_char(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_';
  }
  const auto c = static_cast<UChar32>(cp);
  const auto mask = U_GET_GC_MASK(c);
  return u_isUAlphabetic(c) || (mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0 ||
         u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL);
}

// Maps one code point to one code point, so the sharp s stays as it is instead of becoming "ss".
char32_t simple_fold(char32_t cp) {
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT));
}

std::string to_lower(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // One shared case map for the root locale; the mapping functions only read it.
  static const UCaseMap* const root_map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* map = ucasemap_open("", 0, &status);
    return U_SUCCESS(status) ? map : nullptr;
  }();
  // The limit keeps both lengths, including the 16 spare bytes, within int32_t.
  if (root_map != nullptr && s.size() < (1u << 29)) {
    std::string out(s.size() + 16, '\0');
    // Lower-casing can lengthen text: U+0130 grows from 2 to 3 bytes. On overflow ICU reports the
    // needed size, and the second attempt uses exactly that; the missing terminator is then only a
    // warning, which U_SUCCESS accepts.
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      const int32_t n = ucasemap_utf8ToLower(root_map, out.data(), static_cast<int32_t>(out.size()), s.data(),
                                             static_cast<int32_t>(s.size()), &status);
      if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(n), '\0');
        continue;
      }
      if (U_SUCCESS(status)) {
        out.resize(static_cast<std::size_t>(n));
        return out;
      }
      break;
    }
  }
  // Character by character, for what the case map refuses.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode(s, i);
    if (d.cp == replacement_character) {
      // Keeps ill-formed bytes as they were instead of turning them into U+FFFD.
      out.append(s.substr(i, d.len));
    } else {
      append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.cp))));
    }
    i += d.len;
  }
  return out;
}

bool contains_numeric(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode(s, i);
    if (is_numeric(d.cp)) return true;
    i += d.len;
  }
  return false;
}

std::string_view trim_start_white_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const Decoded d = decode(s, i);
    if (!is_white_space(d.cp)) break;
    i += d.len;
  }
  return s.substr(i);
}

std::string_view trim_end_white_space(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Walking backwards needs decode_before, since white space such as U+3000 takes several bytes.
    const Decoded d = decode_before(s, end);
    if (!is_white_space(d.cp)) break;
    end -= d.len;
  }
  return s.substr(0, end);
}

std::string_view trim_white_space(std::string_view s) { return trim_end_white_space(trim_start_white_space(s)); }

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  // npos means that no word is open. Runs of white space therefore give no empty words, and a word
  // reaching the end of the text is added after the loop.
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    const Decoded d = decode(s, i);
    if (is_white_space(d.cp)) {
      if (start != std::string_view::npos) {
        words.push_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.len;
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

}  // namespace qh::audio_toolkit::unicode
