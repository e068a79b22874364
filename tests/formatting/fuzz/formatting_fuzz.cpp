// libFuzzer targets for the functions that parse outside text. Built by scripts/fuzz-formatting
// with clang, one binary per target: the target is chosen with -DQH_FUZZ_TARGET=<name>.

#include "audio_toolkit/dictation_format.hpp"
#include "audio_toolkit/text.hpp"
#include "markdown_clipboard.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace qh::audio_toolkit;

// Aborts (a finding for the fuzzer) when an invariant does not hold.
void require(bool condition) {
  // abort() also works in builds where NDEBUG removes assert().
  if (!condition) std::abort();
}

// Splits the input at the first NUL byte into two texts (for two-argument functions).
std::pair<std::string_view, std::string_view> two_texts(std::string_view in) {
  // Both results are views into the input. "ab\0cd" gives "ab" and "cd"; without a NUL the whole
  // input serves as both texts.
  const std::size_t cut = in.find('\0');
  if (cut == std::string_view::npos) return {in, in};
  return {in.substr(0, cut), in.substr(cut + 1)};
}

void fuzz_markdown(std::string_view in) {
  const auto rich = qh::markdown_clipboard::markdown_to_rich_text(in);
  // A refused conversion counts as a finding too, and must be caught before rich is dereferenced
  // below.
  require(rich.has_value());
  require(rich->plain == qh::markdown_clipboard::markdown_to_plain_text(in));
  require(rich->rtf.ends_with("}") && rich->html.ends_with("</div>"));
  // The cast matters where char is signed: 0xE2 would otherwise compare as negative and pass.
  for (const char c : rich->rtf) require(static_cast<unsigned char>(c) < 0x80);
}

void fuzz_dictation(std::string_view in) {
  static const std::vector<std::string> custom = {"Zentrafil", "Dravo Lintex", "quill harbor"};
  auto macros = default_dictation_macros();
  macros.push_back({"u", "sign off", "Kind regards", true, std::nullopt});
  // The formatter is rebuilt for each input because it carries output and pending words; leftovers
  // would make a finding depend on earlier inputs.
  DictationFormatter f = build_dictation_formatter(macros, custom);
  const auto [a, b] = two_texts(in);
  std::string appended = format_dictation(f, a);
  appended += format_dictation(f, b);
  appended += finish_dictation_format(f);
  // The pieces returned by the two calls and the finish must add up to the formatter's own output,
  // so nothing already returned may be revised.
  require(appended == f.output);
  require(f.pending_words.empty());
}

void fuzz_user_macros(std::string_view in) {
  const auto [trigger, text] = two_texts(in);
  // The trigger comes from the input, and "$1" would show up as a group reference if replacements
  // were expanded.
  const std::vector<DictationMacro> macros = {{"u", std::string(trigger), "$1", true, std::nullopt},
                                              {"v", "sig", "Kind regards", true, std::nullopt}};
  apply_user_macros(text, macros);
}

void fuzz_spacing(std::string_view in) {
  const std::string out = clean_transcript_spacing(in);
  require(out.size() <= in.size());
}

void fuzz_mojibake(std::string_view in) {
  const std::string out = repair_mojibake_punctuation(in);
  require(out.size() <= in.size());
  // A second repair must change nothing, so a repair may not leave behind text that again looks
  // damaged.
  require(repair_mojibake_punctuation(out) == out);
}

void fuzz_reconcile(std::string_view in) {
  static const MedicalTermCatalog catalog({"atrial fibrillation", "hypertension"});
  const auto [baseline, medical] = two_texts(in);
  // The cut at 16 bytes can fall inside a character, which gives a term that is not valid UTF-8.
  const std::vector<std::string> terms = {"atrial fibrillation", std::string(medical.substr(0, 16))};
  reconcile_medical_transcript(baseline, medical, terms, catalog);
}

void fuzz_custom_words(std::string_view in) {
  static const DictationFormatter f = build_dictation_formatter({}, {"Zentrafil", "Dravo Lintex", "Philadelphia"});
  correct_custom_word(f, in);
  const std::string key = phonetic_key(in);
  match_custom_word(f.phonetic_words, key, consonant_skeleton(key));
  const auto [a, b] = two_texts(in);
  // The slices keep a long input from slowing down the edit distance.
  bounded_edit_distance(a.substr(0, 256), b.substr(0, 256), 4);
}

void fuzz_live_words(std::string_view in) {
  LiveWordTracker tracker;
  const auto [a, b] = two_texts(in);
  diff_live_words(tracker, a);
  diff_live_words(tracker, b);
  // The final text is the first partial again, so it may hold fewer words than were already passed
  // on.
  flush_live_words(tracker, a);
  cloud_language_code(a);
  separate_joined_sentences(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The macro expands to the name of one function above; an undefined or misspelled name fails to
  // compile.
  QH_FUZZ_TARGET(in);
  return 0;
}
