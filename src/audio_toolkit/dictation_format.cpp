/*
 * Turns recognised speech into written text: spoken macros, spacing, capitals and the spelling of
 * custom words. build_dictation_formatter fills the lookup tables; format_dictation then queues
 * each chunk in pending_words, and apply_dictation_rules takes words off the front, adds to output
 * and returns just the text it added. Words that may begin a longer macro or custom word stay
 * queued for the next chunk, so finish_dictation_format has to be called at the end to flush them.
 * The live-word functions and apply_user_macros work on plain text without the formatter.
 */
#include "audio_toolkit/dictation_format.hpp"

#include "audio_toolkit/unicode.hpp"

#include <algorithm>
#include <array>

namespace qh::audio_toolkit {

namespace {

constexpr std::string_view product_name = "Quillharbor";
constexpr std::array<std::string_view, 3> product_misspellings = {"quilarbor", "quillarbor", "quilharbor"};

// correct_custom_word leaves these ordinary words alone unless one is itself an exact custom word,
// so a similar custom word cannot replace them.
constexpr std::array<std::string_view, 44> stop_word_list = {
    "about",  "after", "again",  "being", "below", "between", "could", "doing", "during", "every", "first",
    "found",  "great", "having", "house", "large", "might",   "never", "other", "place",  "point", "right",
    "should", "since", "small",  "sound", "still", "study",   "their", "there", "these",  "thing", "think",
    "those",  "three", "under",  "water", "where", "which",   "while", "world", "would",  "write", "years"};

constexpr std::array<std::string_view, 16> kept_extensions = {"ca",  "io",  "co",  "com", "org", "net", "gov",  "edu",
                                                              "pdf", "doc", "txt", "png", "jpg", "csv", "docx", "jpeg"};

// These words do two jobs: a joined custom word may not end in one, and a dictation ending in one
// gets no closing period.
constexpr std::array<std::string_view, 21> function_words = {"a",   "an",  "as",  "at",   "by",   "in",   "is",
                                                             "of",  "on",  "or",  "to",   "and",  "are",  "but",
                                                             "for", "the", "was", "from", "that", "were", "with"};

constexpr std::array<std::string_view, 30> cloud_language_codes = {
    "multi", "en", "es", "fr", "pt", "de", "it", "nl", "ru", "tr", "ar", "hi", "ja", "ko", "vi",
    "uk",    "zh", "pl", "sv", "cs", "da", "fi", "hu", "ro", "nb", "no", "bg", "hr", "sk", "et"};

template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The character tests are ASCII only, so the bytes of an accented letter count as neither letter
// nor digit in the helpers built on them.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_letter(c) || is_ascii_digit(c); }
char ascii_lower(char c) { return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return is_ascii_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool is_closing_punctuation(char c) {
  return c == '!' || c == ')' || c == ',' || c == '.' || c == ':' || c == ';' || c == '?' || c == ']' || c == '}';
}
bool is_sentence_end(char c) { return c == '!' || c == '.' || c == '?'; }
// Closing brackets are missing here on purpose of use: this set marks where a spoken phrase is
// interrupted, while is_closing_punctuation marks what attaches to the text before it.
bool is_word_break(char c) { return c == '!' || c == ',' || c == '.' || c == ':' || c == ';' || c == '?'; }

// The text trimmed of white space is a single closing-punctuation character.
bool is_single_closing(std::string_view text) {
  const auto t = unicode::trim_white_space(text);
  return t.size() == 1 && is_closing_punctuation(t[0]);
}

bool ends_with_sentence_end(std::string_view text) {
  const auto t = unicode::trim_end_white_space(text);
  return !t.empty() && is_sentence_end(t.back());
}

bool ends_with_word_break(std::string_view text) {
  const auto t = unicode::trim_end_white_space(text);
  return !t.empty() && is_word_break(t.back());
}

bool is_function_word(std::string_view w) { return in_list(function_words, w); }

std::string_view first_two(std::string_view s) { return s.substr(0, 2); }

std::string join(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out.push_back(' ');
    out += words[i];
  }
  return out;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  for (auto w : unicode::split_white_space(text)) out.emplace_back(w);
  return out;
}

// Appends a macro's replacement (rule A of the word pass).
std::string apply_macro(DictationFormatter& f, const DictationMacro& macro) {
  const std::string& r = macro.replacement;
  // An explicit setting wins; without one, a replacement that starts with a newline or is a lone
  // closing mark attaches directly to the text before it.
  const bool flag = macro.noLeadingSpace.value_or((!r.empty() && r.front() == '\n') || is_single_closing(r));
  // A mark that already ends the output is not doubled, yet it still makes the next word start
  // with a capital. The empty result tells the caller that nothing was added.
  if (flag && is_single_closing(r) && f.output.ends_with(r)) {
    if (ends_with_sentence_end(r)) f.capitalize_next = true;
    return {};
  }
  std::string appended = with_leading_space(f.output, r, flag);
  f.output += appended;
  // The blank-line test is separate because ends_with_sentence_end ignores trailing white space.
  // capitalize_next is not cleared in this function, so a capital that was due passes to the next
  // ordinary word.
  if (ends_with_sentence_end(r) || (r.size() >= 2 && r.ends_with("\n\n"))) f.capitalize_next = true;
  return appended;
}

// Replaces the brace tokens ({period}, {comma}, ...) of recognised text.
std::string replace_brace_tokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '{') {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    const std::size_t close = text.find('}', i + 1);
    // Without a closing brace the rest of the text is copied as it stands.
    if (close == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    const std::string_view inner = text.substr(i + 1, close - i - 1);
    const bool letters_only =
        !inner.empty() && std::all_of(inner.begin(), inner.end(), [](char c) { return is_ascii_letter(c); });
    // Only a token made of letters is consumed: "{Period}" becomes ".", an unknown one such as
    // "{foo}" disappears, and "{}" or "{a1}" is copied unchanged.
    if (!letters_only) {
      out.append(text.substr(i, close - i + 1));
    } else {
      const std::string lower = ascii_lowercase(inner);
      if (lower == "period")
        out.push_back('.');
      else if (lower == "comma")
        out.push_back(',');
      else if (lower == "colon")
        out.push_back(':');
      else if (lower == "question")
        out.push_back('?');
    }
    i = close + 1;
  }
  return out;
}

// Whether a word of `separate_joined_sentences` is a file name with a kept extension.
bool has_kept_extension(std::string_view word) {
  const std::string lower = ascii_lowercase(word);
  // w is a view into lower, which therefore has to stay alive until the lookup. Trimming first
  // lets "Notes.TXT," be recognised by its extension.
  const std::string_view w = trim_non_alphanumeric(lower);
  const std::size_t dot = w.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return in_list(kept_extensions, w.substr(dot + 1));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared text helpers

std::string_view trim_non_alphanumeric(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && !is_ascii_alnum(text[start])) ++start;
  std::size_t end = text.size();
  while (end > start && !is_ascii_alnum(text[end - 1])) --end;
  return text.substr(start, end - start);
}

// The trimmed view points into the temporary lowercase string, so it is copied into a new string
// before that temporary ends. Text without an ASCII letter or digit gives an empty result.
std::string normalize_word(std::string_view text) { return std::string(trim_non_alphanumeric(ascii_lowercase(text))); }

// Cuts a token into three views that together make up the whole of it: "(word)," gives "(", "word"
// and "),". The views point into the token and must not outlive it. A token without an ASCII
// letter or digit has no core and gives nullopt.
std::optional<Affixes> split_affixes(std::string_view token) {
  std::size_t start = 0;
  while (start < token.size() && !is_ascii_alnum(token[start])) ++start;
  if (start == token.size()) return std::nullopt;
  std::size_t end = token.size();
  while (end > start && !is_ascii_alnum(token[end - 1])) --end;
  return Affixes{token.substr(0, start), token.substr(start, end - start), token.substr(end)};
}

std::string with_leading_space(std::string_view output, std::string_view replacement, bool no_leading_space) {
  if (replacement.empty()) return {};
  if (no_leading_space || output.empty()) return std::string(replacement);
  // The last character is decoded as a whole code point so that Unicode white space is recognised
  // too. No space follows white space, an opening bracket or a slash.
  const auto last = unicode::decode_before(output, output.size()).cp;
  if (unicode::is_white_space(last) || last == U'(' || last == U'/' || last == U'[') {
    return std::string(replacement);
  }
  std::string out;
  out.reserve(replacement.size() + 1);
  out.push_back(' ');
  out.append(replacement);
  return out;
}

std::string append_word(DictationFormatter& f, std::string_view word) {
  bool flag = false;
  std::string text;
  if (is_single_closing(word)) {
    // The same mark twice in a row is written once, as in apply_macro, but a sentence end still
    // asks for a capital.
    if (f.output.ends_with(word)) {
      if (ends_with_sentence_end(word)) f.capitalize_next = true;
      return {};
    }
    flag = true;
    text = std::string(word);
  } else if (f.capitalize_next) {
    // The flag is used up by one word, even when that word has no letter to raise. A lone closing
    // mark takes the branch above and leaves it set.
    f.capitalize_next = false;
    text = std::string(word);
    const auto it = std::find_if(text.begin(), text.end(), [](char c) { return is_ascii_letter(c); });
    if (it != text.end()) *it = ascii_upper(*it);
  } else {
    text = std::string(word);
  }
  std::string appended = with_leading_space(f.output, text, flag);
  f.output += appended;
  // Set after the word is written, so the capital falls on the word that follows: "done." raises
  // the next word, not itself.
  if (ends_with_sentence_end(word)) f.capitalize_next = true;
  return appended;
}

// Puts a space back where the recogniser ran words together. Runs of white space become single
// spaces, and words with a kept file extension are copied whole so that "notes.txt" is not split.
std::string separate_joined_sentences(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  bool first_word = true;
  for (const std::string_view word : unicode::split_white_space(text)) {
    if (!first_word) out.push_back(' ');
    first_word = false;
    if (has_kept_extension(word)) {
      out.append(word);
      continue;
    }
    const std::size_t n = word.size();
    for (std::size_t i = 0; i < n; ++i) {
      const char c = word[i];
      out.push_back(c);
      if (i == 0 || i + 1 >= n) continue;
      const char before = word[i - 1];
      const char after = word[i + 1];
      bool space = false;
      // A letter is needed on both sides: "one,two" becomes "one, two", while "1,000" stays as it
      // is.
      if ((c == ',' || c == ';') && is_ascii_letter(before) && is_ascii_letter(after)) {
        space = true;
      } else if (is_sentence_end(c)) {
        // "done.Then" is split, but "U.S." is not, because a second letter has to follow the
        // capital.
        if (is_ascii_alnum(before) && is_ascii_upper(after) && i + 2 < n && is_ascii_letter(word[i + 2])) {
          space = true;
        } else if (i >= 2 && is_ascii_letter(before) && is_ascii_letter(word[i - 2]) && i + 2 < n &&
                   is_ascii_lower(after) && is_ascii_lower(word[i + 2])) {
          space = true;
        }
      }
      if (space) out.push_back(' ');
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The formatter

DictationFormatter build_dictation_formatter(const std::vector<DictationMacro>& macros,
                                             const std::vector<std::string>& custom_words) {
  DictationFormatter f;

  for (const DictationMacro& macro : macros) {
    if (!macro.enabled) continue;
    std::vector<std::string> pieces;
    for (const auto piece : unicode::split_white_space(macro.trigger)) {
      // Triggers are normalised in the same way as the spoken words in apply_dictation_rules; the
      // trie lookup depends on the two agreeing. Pieces of pure punctuation are left out, and a
      // trigger with no pieces left is skipped.
      std::string normalized = normalize_word(piece);
      if (!normalized.empty()) pieces.push_back(std::move(normalized));
    }
    if (pieces.empty()) continue;
    // Node 0 is the root of the trie, and each edge is one normalised word.
    std::size_t node = 0;
    for (const std::string& piece : pieces) {
      const auto found = f.macro_trie[node].children.find(piece);
      if (found != f.macro_trie[node].children.end()) {
        node = found->second;
      } else {
        // Children are linked by index, which stays valid when macro_trie grows. The index is
        // taken before the new node is added, so it is that node's position.
        const std::size_t child = f.macro_trie.size();
        f.macro_trie.emplace_back();
        f.macro_trie[node].children.emplace(piece, child);
        node = child;
      }
    }
    DictationMacro terminal = macro;
    terminal.enabled = true;
    // Of two enabled macros with the same normalised trigger, the later one replaces the earlier.
    f.macro_trie[node].terminal = std::move(terminal);
  }

  // These go in first, and the loop below adds only forms not yet present, so a custom word cannot
  // override them.
  for (const auto misspelling : product_misspellings) {
    f.exact_words.emplace(std::string(misspelling), std::string(product_name));
  }

  std::vector<std::string_view> word_list;
  word_list.reserve(custom_words.size() + 1);
  word_list.push_back(product_name);
  for (const std::string& w : custom_words) word_list.push_back(w);

  std::unordered_set<std::string> seen_keys;
  for (const std::string_view raw : word_list) {
    const std::string_view trimmed = unicode::trim_white_space(raw);
    if (trimmed.empty()) continue;
    const std::string lower = ascii_lowercase(trimmed);
    // Text with a space can never equal a single spoken word, so phrases are kept for the phonetic
    // match alone. For duplicates that differ only in case, the first spelling is kept.
    if (lower.find(' ') == std::string::npos && !f.exact_words.contains(lower)) {
      f.exact_words.emplace(lower, std::string(trimmed));
      // Five letters is also the least that correct_custom_word tries to match by edit distance.
      if (lower.size() >= 5) f.fuzzy_words.emplace_back(lower, std::string(trimmed));
    }
    std::string key = phonetic_key(trimmed);
    std::string skeleton = consonant_skeleton(key);
    // Short keys would match too many ordinary words by sound. For words with equal keys the first
    // one is kept.
    if (key.size() >= 7 && skeleton.size() >= 4 && !seen_keys.contains(key)) {
      seen_keys.insert(key);
      // The prefix is stored before key is moved from on the next line. phonetic_prefixes lets
      // later steps reject most words without comparing them to each candidate.
      f.phonetic_prefixes.emplace(first_two(key));
      f.phonetic_words.push_back({std::string(trimmed), std::move(key), std::move(skeleton)});
    }
  }

  for (const auto w : stop_word_list) f.stop_words.emplace(w);
  return f;
}

std::string format_dictation(DictationFormatter& f, std::string_view text) {
  // Brace tokens are replaced first so that the marks they leave are spaced as well:
  // "hello{comma}world" becomes "hello,world" and then "hello, world".
  const std::string separated = separate_joined_sentences(replace_brace_tokens(text));
  const std::string_view trimmed = unicode::trim_white_space(separated);
  if (trimmed.empty()) return {};
  for (const auto w : unicode::split_white_space(trimmed)) f.pending_words.emplace_back(w);
  // The result may be empty or end before the last word, as this pass is allowed to hold words
  // back.
  return apply_dictation_rules(f, false);
}

std::string finish_dictation_format(DictationFormatter& f) {
  std::string appended = apply_dictation_rules(f, true);
  const std::string_view t = unicode::trim_end_white_space(f.output);
  // Text that already ends in punctuation gets no period.
  if (t.empty() || !is_ascii_alnum(t.back())) return appended;
  // Only the words after the last sentence mark or line break count towards the six that a closing
  // period needs.
  const std::size_t cut = t.find_last_of(".!?\n");
  const std::string_view last_sentence = cut == std::string_view::npos ? t : t.substr(cut + 1);
  const auto words = unicode::split_white_space(last_sentence);
  if (words.size() < 6) return appended;
  const std::string w = normalize_word(words.back());
  // A function word at the end suggests a sentence broken off, which gets no period.
  if (w.empty() || is_function_word(w)) return appended;
  // The period goes to both strings, since the caller relies on the returned text being what was
  // added to output.
  f.output.push_back('.');
  appended.push_back('.');
  return appended;
}

// Each pass tries a macro, then a joined custom word, then holding back, then a single word. It
// either removes words from the front or returns, so the loop ends. With final set, neither of the
// waiting steps applies and the queue is emptied.
std::string apply_dictation_rules(DictationFormatter& f, bool final) {
  std::string appended;
  auto& pending = f.pending_words;
  while (!pending.empty()) {
    // A. Macro: the longest trigger at the front of the pending words.
    {
      std::size_t node = 0;
      std::size_t best_node = 0;
      std::size_t best_count = 0;
      bool used_all = true;
      for (std::size_t i = 0; i < pending.size(); ++i) {
        const std::string word = normalize_word(pending[i]);
        const auto& children = f.macro_trie[node].children;
        // A word that normalises to nothing cannot be a trigger word and ends the walk.
        const auto child = word.empty() ? children.end() : children.find(word);
        if (child == children.end()) {
          used_all = false;
          break;
        }
        node = child->second;
        // The walk goes on past a complete trigger, so a longer one wins over a shorter one that
        // begins it.
        if (f.macro_trie[node].terminal) {
          best_node = node;
          best_count = i + 1;
        }
      }
      // With triggers "new" and "new line", a lone pending "new" waits for the next word; on the
      // final pass it fires by itself.
      if (used_all && !f.macro_trie[node].children.empty() && !final) return appended;
      if (best_count > 0) {
        const DictationMacro macro = *f.macro_trie[best_node].terminal;
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(best_count));
        appended += apply_macro(f, macro);
        continue;
      }
    }

    // B. A custom word spoken as two or three words.
    if (!f.phonetic_words.empty() && pending.size() >= 2) {
      const auto first = split_affixes(pending.front());
      bool matched = false;
      if (first) {
        // The prefix lookup comes first because it is cheap. A first word that correct_custom_word
        // would change by itself is left for the single-word step.
        const std::string k = phonetic_key(first->core);
        if (k.size() >= 2 && f.phonetic_prefixes.contains(std::string(first_two(k))) &&
            correct_custom_word(f, pending.front()) == pending.front()) {
          // Copied because first holds views into pending.front(), which is erased below before
          // the text is put together.
          const std::string leading(first->leading);
          // Three words are tried before two, so the longer phrase wins when both match.
          for (std::size_t span : {std::size_t{3}, std::size_t{2}}) {
            if (pending.size() < span) continue;
            // A function word at the end of the span belongs to the sentence and is not drawn into
            // the custom word.
            if (is_function_word(normalize_word(pending[span - 1]))) continue;
            std::string joined;
            std::string trailing;
            bool usable = true;
            for (std::size_t w = 0; w < span; ++w) {
              const std::string& word = pending[w];
              // A comma or sentence mark inside the span separates its words; after the last word
              // it is allowed and is kept as trailing text.
              if (w + 1 != span && ends_with_word_break(word)) {
                usable = false;
                break;
              }
              const auto parts = split_affixes(word);
              if (!parts) {
                usable = false;
                break;
              }
              joined.append(parts->core);
              if (w + 1 == span) trailing = std::string(parts->trailing);
            }
            if (!usable) continue;
            const std::string key = phonetic_key(joined);
            const std::string skeleton = consonant_skeleton(key);
            if (auto spelling = match_custom_word(f.phonetic_words, key, skeleton)) {
              pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(span));
              // Only the outer punctuation survives: with the custom word "Bluestone", the words
              // "(blue stone," are written as "(Bluestone,".
              appended += append_word(f, leading + *spelling + trailing);
              matched = true;
              break;
            }
          }
        }
      }
      if (matched) continue;
    }

    // C. Hold back the last words while they may be the start of a custom word.
    if (!final && !f.phonetic_words.empty() && (pending.size() == 1 || pending.size() == 2) &&
        !ends_with_word_break(pending.back())) {
      // A lone word that already has a correction need not wait for more words.
      const bool corrected_alone = pending.size() == 1 && correct_custom_word(f, pending.front()) != pending.front();
      if (!corrected_alone) {
        std::string joined;
        for (const std::string& word : pending) {
          if (const auto parts = split_affixes(word)) joined.append(parts->core);
        }
        const std::string key = phonetic_key(joined);
        if (key.size() >= 2 && f.phonetic_prefixes.contains(std::string(first_two(key)))) {
          const std::string skeleton = consonant_skeleton(key);
          for (const PhoneticWord& candidate : f.phonetic_words) {
            const std::string& K = candidate.key;
            const std::string& S = candidate.skeleton;
            if (first_two(K) != first_two(key)) continue;
            // Once the spoken key is two or more characters longer than a candidate's key, it is
            // no longer taken as that word's beginning.
            if (!(key.size() < K.size() + 2)) continue;
            // Up to four leading characters are compared: "blue" is held for "Bluestone" because
            // both keys begin with "blue".
            const std::size_t m = std::min({std::size_t{4}, K.size(), key.size()});
            bool hold = key.compare(0, m, K, 0, m) == 0;
            // Catches misheard vowels and single consonants: "blow" has the skeleton "blw", one
            // edit from "bls", the start of Bluestone's "blstn", so it is held too.
            if (!hold && skeleton.size() >= 2 && S.size() >= skeleton.size()) {
              hold = bounded_edit_distance(skeleton, std::string_view(S).substr(0, skeleton.size()), 1) <= 1;
            }
            if (hold) return appended;
          }
        }
      }
    }

    // D. A single word.
    const std::string word = std::move(pending.front());
    // The word has been moved out already, so the emptied entry can be removed.
    pending.pop_front();
    appended += append_word(f, correct_custom_word(f, word));
  }
  return appended;
}

// ---------------------------------------------------------------------------------------------
// Custom-word correction

std::string ascii_letters_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (is_ascii_letter(c)) out.push_back(ascii_lower(c));
  }
  return out;
}

// Builds a rough key for how a word sounds, so that different spellings compare equal or close:
// "physics" becomes "fysics" and then "fisiks". Characters other than ASCII letters are ignored.
std::string phonetic_key(std::string_view text) {
  std::string letters = ascii_letters_lowercase(text);
  if (letters.empty()) return {};
  // The first letter of these pairs is silent at the start of a word, so "knight" is keyed like
  // "night".
  if (letters.size() >= 2 && (letters.starts_with("kn") || letters.starts_with("wr") || letters.starts_with("ps"))) {
    letters.erase(0, 1);
  }
  std::string s;
  s.reserve(letters.size());
  for (std::size_t i = 0; i < letters.size(); ++i) {
    if (letters[i] == 'p' && i + 1 < letters.size() && letters[i + 1] == 'h') {
      s.push_back('f');
      ++i;
    } else {
      s.push_back(letters[i]);
    }
  }
  std::string mapped;
  mapped.reserve(s.size() + 4);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    switch (s[i]) {
      case 'c':
        // next comes from s, not from the mapped text, so a following "y" is still seen before it
        // turns into "i".
        mapped.push_back(next == 'e' || next == 'i' || next == 'y' ? 's' : 'k');
        break;
      case 'q':
        mapped.push_back('k');
        break;
      case 'x':
        mapped.append("ks");
        break;
      case 'y':
        mapped.push_back('i');
        break;
      case 'z':
        mapped.push_back('s');
        break;
      default:
        mapped.push_back(s[i]);
        break;
    }
  }
  std::string key;
  key.reserve(mapped.size());
  for (const char c : mapped) {
    // Doubles are removed after the mapping so that pairs made by it collapse too: "ck" becomes
    // "kk" and then "k".
    if (key.empty() || key.back() != c) key.push_back(c);
  }
  return key;
}

// Reduces a phonetic key to its consonants, which vary less than vowels in misheard words. The
// first character stays even if it is a vowel: "bluestone" gives "blstn".
std::string consonant_skeleton(std::string_view key) {
  if (key.empty()) return {};
  std::string out(1, key.front());
  for (std::size_t i = 1; i < key.size(); ++i) {
    const char c = key[i];
    if (c == 'a' || c == 'e' || c == 'h' || c == 'i' || c == 'o' || c == 'u') continue;
    if (c == out.back()) continue;
    out.push_back(c);
  }
  return out;
}

// Counts insertions, deletions and substitutions between code points, keeping two rows of the
// table. A result above bound only says that the texts are too far apart; it need not be the true
// distance.
std::uint32_t bounded_edit_distance(std::string_view a_text, std::string_view b_text, std::uint32_t bound) {
  const std::u32string a = unicode::to_chars(a_text);
  const std::u32string b = unicode::to_chars(b_text);
  const std::size_t diff = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  // Keeps bound + 1 from wrapping to 0, which would read as a perfect match.
  const std::uint32_t over = bound == UINT32_MAX ? bound : bound + 1;
  // The distance is at least the difference in length, so the table can be skipped.
  if (diff > bound) return over;
  std::vector<std::size_t> prev(b.size() + 1);
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 0; i < a.size(); ++i) {
    row[0] = i + 1;
    std::size_t row_min = row[0];
    for (std::size_t j = 0; j < b.size(); ++j) {
      const std::size_t substitution = prev[j] + (a[i] == b[j] ? 0 : 1);
      row[j + 1] = std::min({substitution, prev[j + 1] + 1, row[j] + 1});
      row_min = std::min(row_min, row[j + 1]);
    }
    // Later rows cannot fall below the smallest value of this one, so the final distance must
    // exceed the bound as well.
    if (row_min > bound) return over;
    std::swap(prev, row);
  }
  // After the last swap prev holds the finished row; with an empty first text it is still the
  // starting row, whose last entry is the second text's length.
  return static_cast<std::uint32_t>(std::min<std::size_t>(prev[b.size()], UINT32_MAX));
}

std::optional<std::string> match_custom_word(const std::vector<PhoneticWord>& candidates, std::string_view key,
                                             std::string_view skeleton) {
  if (key.size() < 5 || skeleton.size() < 3) return std::nullopt;
  const std::size_t k = key.size();
  const PhoneticWord* best = nullptr;
  std::uint64_t best_score = 0;
  for (const PhoneticWord& c : candidates) {
    const std::size_t n = c.key.size();
    if (first_two(c.key) != first_two(key)) continue;
    // The spoken key may be from 60 to about 125 percent of the candidate's length: for a key of 9
    // that is 5 to 12 characters.
    const std::size_t low = 6 * n / 10;
    const std::size_t high = (125 * n + 99) / 100;
    if (k < low || k > high) continue;
    const std::uint32_t s = bounded_edit_distance(skeleton, c.skeleton, 2);
    const std::uint32_t d = bounded_edit_distance(key, c.key, 4);
    // Two skeleton edits are tolerated only for a long skeleton whose full key is also close.
    const bool accepted = s <= 1 || (s == 2 && c.skeleton.size() >= 7 && d <= 3);
    if (!accepted) continue;
    // Skeleton edits weigh ten times as much as key edits: 0 and 4 score 4, which beats 1 and 0
    // with 10. On a tie the earlier candidate stays.
    const std::uint64_t score = 10ull * s + d;
    if (best == nullptr || score < best_score) {
      best = &c;
      best_score = score;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->spelling;
}

// Tries an exact form, then a close spelling, then a similar sound, and puts the surrounding
// punctuation back. Without a match the word is returned unchanged; apply_dictation_rules compares
// the result with its input to learn whether a correction was made.
std::string correct_custom_word(const DictationFormatter& f, std::string_view word) {
  const auto parts = split_affixes(word);
  if (!parts) return std::string(word);
  const auto rebuild = [&](std::string_view spelling) {
    std::string out;
    out.reserve(parts->leading.size() + spelling.size() + parts->trailing.size());
    out.append(parts->leading).append(spelling).append(parts->trailing);
    return out;
  };
  const std::string lower = ascii_lowercase(parts->core);
  // This comes before the length and stop-word checks, so short or common words can still be
  // corrected by an exact entry.
  if (const auto exact = f.exact_words.find(lower); exact != f.exact_words.end()) return rebuild(exact->second);
  if (lower.size() < 5) return std::string(word);
  if (f.stop_words.contains(lower)) return std::string(word);

  const std::string* best = nullptr;
  // Starts one above the largest distance that is ever allowed, so the first acceptable word is
  // taken.
  std::uint32_t best_distance = 3;
  for (const auto& [form, spelling] : f.fuzzy_words) {
    if (form.empty() || form.front() != lower.front()) continue;
    const std::uint32_t d = bounded_edit_distance(lower, form, 2);
    // Two edits are allowed only if both forms have at least eight bytes; in shorter words they
    // would change too much.
    const std::uint32_t allowed = lower.size() >= 8 && form.size() >= 8 ? 2 : 1;
    if (d <= allowed && d < best_distance) {
      best = &spelling;
      best_distance = d;
    }
  }
  if (best != nullptr) return rebuild(*best);

  const std::string key = phonetic_key(parts->core);
  if (key.size() < 6 || !f.phonetic_prefixes.contains(std::string(first_two(key)))) return std::string(word);
  if (auto spelling = match_custom_word(f.phonetic_words, key, consonant_skeleton(key))) return rebuild(*spelling);
  return std::string(word);
}

// ---------------------------------------------------------------------------------------------
// Live-word tracking and the cloud language code

std::string diff_live_words(LiveWordTracker& tracker, std::string_view partial_text) {
  // Returns the words that became stable since the last call. After "the red", the partial "the
  // red car" returns "the red"; a further "the red cart is" returns nothing, because "car"
  // changed.
  std::vector<std::string> words = split_words(partial_text);
  if (words.empty()) return {};
  std::size_t common = 0;
  while (common < words.size() && common < tracker.words.size() && words[common] == tracker.words[common]) {
    ++common;
  }
  // The last word is held back since it may still grow. words is not empty here, so the
  // subtraction cannot wrap.
  const std::size_t stable = std::min(common, words.size() - 1);
  std::string result;
  // committed never moves back, so a later change to a word already returned is not sent again.
  if (tracker.committed < stable) {
    result = join(words, tracker.committed, stable);
    tracker.committed = stable;
  }
  tracker.words = std::move(words);
  return result;
}

std::string flush_live_words(LiveWordTracker& tracker, std::string_view final_text) {
  const std::vector<std::string> words = split_words(final_text);
  std::string result;
  // Continues by word position: after "the red" was returned, a final "the red cart" adds "cart".
  // The tracker is then cleared for the next utterance.
  if (tracker.committed < words.size()) result = join(words, tracker.committed, words.size());
  tracker.words.clear();
  tracker.committed = 0;
  return result;
}

std::optional<std::string> cloud_language_code(std::string_view selected_language) {
  const std::string_view trimmed = unicode::trim_white_space(selected_language);
  if (trimmed.empty()) return std::string("multi");
  const std::string lower = ascii_lowercase(trimmed);
  if (lower == "multi" || lower == "auto") return std::string("multi");
  // Only the part before a region counts, so "en-US" and "pt_BR" become "en" and "pt"; without a
  // separator the whole text is used. A base outside the list gives nullopt.
  const std::string_view base = std::string_view(lower).substr(0, lower.find_first_of("_-"));
  if (in_list(cloud_language_codes, base)) return std::string(base);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// User macros on finished text

std::vector<DictationMacro> select_user_macros(const std::vector<DictationMacro>& macros) {
  std::vector<DictationMacro> out;
  for (const DictationMacro& m : macros) {
    if (m.enabled && !m.id.starts_with("builtin-") && !unicode::trim_white_space(m.trigger).empty()) {
      out.push_back(m);
    }
  }
  return out;
}

namespace {

// Replaces every case-insensitive whole-word occurrence of `trigger` (matched like the pattern
// "(?i)\b" + escaped trigger + "\b"), left to right without overlap, by `replacement` as written.
std::string replace_whole_phrase(std::string_view text, std::string_view trigger, std::string_view replacement) {
  std::u32string needle = unicode::to_chars(trigger);
  // Folding maps one code point to one code point, so needle positions line up with chars and a
  // match has a fixed length.
  for (char32_t& c : needle) c = unicode::simple_fold(c);
  if (needle.empty()) return std::string(text);

  // Characters of the text with their byte offsets (one extra offset for the end).
  std::u32string chars;
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = unicode::decode(text, i);
    chars.push_back(d.cp);
    offsets.push_back(i);
    i += d.len;
  }
  // The end offset is needed when a match reaches the end of the text and offsets[p] is read with
  // p equal to n.
  offsets.push_back(text.size());
  const std::size_t n = chars.size();
  // True where exactly one neighbour is a word character; the ends of the text count as non-word.
  const auto boundary = [&](std::size_t p) {
    const bool before = p > 0 && unicode::is_word_char(chars[p - 1]);
    const bool after = p < n && unicode::is_word_char(chars[p]);
    return before != after;
  };

  std::string out;
  out.reserve(text.size());
  std::size_t copied_to = 0;  // byte offset copied so far
  std::size_t p = 0;
  while (p + needle.size() <= n) {
    bool match = boundary(p);
    for (std::size_t k = 0; match && k < needle.size(); ++k) {
      match = unicode::simple_fold(chars[p + k]) == needle[k];
    }
    if (match && boundary(p + needle.size())) {
      out.append(text.substr(copied_to, offsets[p] - copied_to));
      out.append(replacement);
      // Skips the whole match, so matches do not overlap and the inserted text is not searched
      // again for the same trigger.
      p += needle.size();
      copied_to = offsets[p];
    } else {
      ++p;
    }
  }
  out.append(text.substr(copied_to));
  return out;
}

}  // namespace

std::string apply_user_macros(std::string_view text, const std::vector<DictationMacro>& macros) {
  if (text.empty()) return {};
  std::vector<DictationMacro> selected = select_user_macros(macros);
  if (selected.empty()) return std::string(text);
  // Longer triggers go first so that "sign off" cannot break up "sign off now"; the stable sort
  // keeps the given order for equal lengths.
  std::stable_sort(selected.begin(), selected.end(), [](const DictationMacro& a, const DictationMacro& b) {
    return unicode::trim_white_space(a.trigger).size() > unicode::trim_white_space(b.trigger).size();
  });
  std::string result(text);
  for (const DictationMacro& m : selected) {
    // Each macro works on the result of the one before, so text inserted by a longer trigger is
    // also searched for the shorter ones.
    result = replace_whole_phrase(result, unicode::trim_white_space(m.trigger), m.replacement);
  }
  return result;
}

}  // namespace qh::audio_toolkit
