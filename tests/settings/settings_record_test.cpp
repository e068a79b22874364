/*
 * Pins down how the settings record is turned into JSON and back. The record has two written
 * forms: the page form, which prints the 32-bit confidence threshold as 0.7, and the stored form,
 * which widens it to 64 bits. Both are held against one golden text, and the stored form is also
 * read back into a record. The remaining tests cover single values whose written shape carries
 * meaning, such as an omitted flag, a null number or a dictation mode, and none of them needs an
 * application or a store.
 */
#include <gtest/gtest.h>

#include "settings.hpp"

namespace qh::settings {
namespace {

// The raw strings need the `x` delimiter because "SOAP Note (Standard)" contains a parenthesis
// followed by a quote, which would end a plain raw string. Inside them `\n` stays a backslash and
// an n, as JSON writes it. The pieces are joined with nothing in between, so the expected text is
// a single line.
constexpr const char* kDefaultPageText =
    R"x({"bindings":{"transcribe":{"id":"transcribe","name":"Transcribe","description":"Converts your speech into text.","default_binding":"ctrl+space","current_binding":"ctrl+space"}},)x"
    R"x("push_to_talk":false,"audio_feedback":false,"start_hidden":false,"ai_scribe_enabled":true,)x"
    R"x("ai_scribe_default_template":"SOAP Note (Standard)","selected_model":"","always_on_microphone":false,)x"
    R"x("selected_microphone":null,"selected_output_device":null,"system_audio_enabled":false,)x"
    R"x("translate_to_english":false,"selected_language":"auto","overlay_position":"bottom",)x"
    R"x("overlay_visibility":"always","overlay_location":null,"debug_mode":false,"custom_words":[],)x"
    R"x("dictation_macros":[)x"
    R"x({"id":"builtin-new-paragraph","trigger":"new paragraph","replacement":"\n\n","enabled":true,"noLeadingSpace":true},)x"
    R"x({"id":"builtin-new-line","trigger":"new line","replacement":"\n","enabled":true,"noLeadingSpace":true},)x"
    R"x({"id":"builtin-bullet-point","trigger":"bullet point","replacement":"\n• ","enabled":true,"noLeadingSpace":true},)x"
    R"x({"id":"builtin-full-stop","trigger":"full stop","replacement":".","enabled":true,"noLeadingSpace":true},)x"
    R"x({"id":"builtin-question-mark","trigger":"question mark","replacement":"?","enabled":true,"noLeadingSpace":true},)x"
    R"x({"id":"builtin-exclamation-mark","trigger":"exclamation mark","replacement":"!","enabled":true,"noLeadingSpace":true},)x"
    R"x({"id":"builtin-semicolon","trigger":"semicolon","replacement":";","enabled":true,"noLeadingSpace":true},)x"
    R"x({"id":"builtin-comma","trigger":"comma","replacement":",","enabled":true,"noLeadingSpace":true},)x"
    R"x({"id":"builtin-period","trigger":"period","replacement":".","enabled":false,"noLeadingSpace":true},)x"
    R"x({"id":"builtin-colon","trigger":"colon","replacement":":","enabled":false,"noLeadingSpace":true}],)x"
    R"x("dictation_mode":"smart","medical_specialty":"general","model_unload_timeout":"never",)x"
    R"x("word_correction_threshold":0.18,"streaming_mode_enabled":false,"streaming_chunk_size_ms":2000,)x"
    R"x("streaming_overlap_ms":200,"streaming_confidence_threshold":0.7,"streaming_paste_delay_ms":100,)x"
    R"x("streaming_quality_preset":"balanced","background_processing_enabled":true,"privacy_mode_enabled":false,)x"
    R"x("privacy_model_filename":"Llama-3.2-3B-Instruct-Q4_K_M.gguf","rich_text_enabled":true,)x"
    R"x("compatibility_paste_enabled":false})x";

// Compared as text and not as parsed JSON, so a changed field order, spacing or number format
// fails here too.
TEST(SettingsRecord, DefaultPageTextIsGolden) { EXPECT_EQ(to_page_text(AppSettings::defaults()), kDefaultPageText); }

TEST(SettingsRecord, StoredValueWidensTheThirtyTwoBitThreshold) {
  json stored = to_store_json(AppSettings::defaults());
  // The 32-bit value nearest to 0.7 is slightly below it, and widening to 64 bits makes the
  // difference visible. The correction threshold is 64-bit from the start and keeps its short
  // text.
  EXPECT_EQ(stored["streaming_confidence_threshold"].dump(), "0.699999988079071");
  EXPECT_EQ(stored["word_correction_threshold"].dump(), "0.18");
  // Reads back as the same 32-bit value and the same record.
  auto back = AppSettings::deserialize(stored);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, AppSettings::defaults());
  // The same object as the page form, apart from the widened threshold.
  json page = json::parse(kDefaultPageText);
  // Parsing the golden text yields the 64-bit number 0.7, which is not equal to the widened value,
  // so this one field is replaced before the comparison.
  page["streaming_confidence_threshold"] = 0.699999988079071;
  EXPECT_EQ(stored, page);
}

TEST(SettingsRecord, MacroFlagIsOmittedOnlyWhenAbsent) {
  // An empty optional and an explicit false are different states: the first leaves
  // `noLeadingSpace` out, the second writes it as false. Treating them alike would change a macro
  // just by saving it.
  DictationMacro absent{"m1", "sig", "Dr. A", true, std::nullopt};
  DictationMacro off{"m2", "x", "y", false, false};
  EXPECT_EQ(to_json(absent).dump(), R"x({"id":"m1","trigger":"sig","replacement":"Dr. A","enabled":true})x");
  EXPECT_EQ(to_json(off).dump(),
            R"x({"id":"m2","trigger":"x","replacement":"y","enabled":false,"noLeadingSpace":false})x");
}

TEST(SettingsRecord, OverlayLocationAndEnumerationsAreWrittenByValue) {
  AppSettings s = AppSettings::defaults();
  // The location becomes a two-element array, x before y, and a negative x has to keep its sign.
  s.overlay_location = OverlayLocation{-1920, 40};
  s.model_unload_timeout = ModelUnloadTimeout::Sec5;
  s.overlay_visibility = OverlayVisibility::RecordingOnly;
  s.overlay_position = OverlayPosition::None;
  auto page = to_page_json(s);
  EXPECT_EQ(page["overlay_location"].dump(), "[-1920,40]");
  EXPECT_EQ(page["model_unload_timeout"], "sec5");
  EXPECT_EQ(page["overlay_visibility"], "recording_only");
  EXPECT_EQ(page["overlay_position"], "none");
  auto back = AppSettings::deserialize(to_store_json(s));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->model_unload_timeout, ModelUnloadTimeout::Sec5);
  // Sec5 gives 5 and Min5 gives 5 * 60 = 300. Immediately gives no number at all and not 0, so a
  // caller has to handle it as a case of its own.
  EXPECT_EQ(idle_unload_seconds(ModelUnloadTimeout::Sec5), 5U);
  EXPECT_EQ(idle_unload_seconds(ModelUnloadTimeout::Min5), 300U);
  EXPECT_EQ(idle_unload_seconds(ModelUnloadTimeout::Immediately), std::nullopt);
}

TEST(SettingsRecord, NonFiniteFloatsAreWrittenAsNull) {
  AppSettings s = AppSettings::defaults();
  // JSON has no notation for infinity or NaN. The null is expected in the JSON value itself,
  // before any text is made from it, and for the 32-bit and the 64-bit field alike.
  s.streaming_confidence_threshold = std::numeric_limits<float>::infinity();
  s.word_correction_threshold = std::numeric_limits<double>::quiet_NaN();
  auto page = to_page_json(s);
  EXPECT_TRUE(page["streaming_confidence_threshold"].is_null());
  EXPECT_TRUE(page["word_correction_threshold"].is_null());
}

TEST(SettingsRecord, NormalizeDictationMode) {
  struct Case {
    std::string input;
    std::string_view expected;
  };
  // White space is trimmed at both ends, ASCII capitals are folded, and the whole remainder must
  // then equal a known mode: " Verbatim " passes, while "raw text" and "verbose" fall back to
  // "smart" although they begin like one. Empty and blank input falls back as well.
  const Case cases[] = {
      {" Verbatim ", "verbatim"},
      {"RAW", "raw"},
      {"raw", "raw"},
      {"", "smart"},
      {"   ", "smart"},
      {"raw text", "smart"},
      {"verbose", "smart"},
      {"\u00A0\tverbatim\u3000", "verbatim"},  // Unicode white space at both ends
      {"VERB\u0391TIM", "smart"},              // a non-ASCII capital is not folded
      {"verbat\u0130m", "smart"},
  };
  // The input is printed in quotes so that a failing case made of spaces can be recognised.
  for (const auto& c : cases) EXPECT_EQ(normalize_dictation_mode(c.input), c.expected) << '"' << c.input << '"';
}

}  // namespace
}  // namespace qh::settings
