/*
 * Checks how JSON becomes an AppSettings and which exact text a refused value gives. Small
 * builders make a record with just the required fields, the same record with one field replaced,
 * and the default record as an array. A table feeds bad input to AppSettings::deserialize and
 * compares the error, and the tests after it cover the accepted forms, the filling in of defaults
 * and the decoding of single values. Command errors carry the same texts after their own prefix,
 * so a change of wording here also reaches the pages.
 */
#include <gtest/gtest.h>

#include "settings.hpp"
#include "settings_decode.hpp"

namespace qh::settings {
namespace {

// {"bindings": {}, "push_to_talk": false, "audio_feedback": false} with `key` set to `value`.
json minimal_with(const std::string& key, const json& value) {
  // These three fields have no default when decoding and must be present. Everything else may be
  // left out, so an error can only come from the field under test.
  json v = {{"bindings", json::object()}, {"push_to_talk", false}, {"audio_feedback", false}};
  // Adds the key or replaces it, so "bindings" itself can be given a bad value as well.
  v[key] = value;
  return v;
}

// The required fields alone, as the starting point for records that should decode.
json minimal() { return {{"bindings", json::object()}, {"push_to_talk", false}, {"audio_feedback", false}}; }

// The default record as a positional array (values in declaration order).
json positional_defaults() {
  json out = json::array();
  // The ordered type is essential here: iteration follows the order of declaration, which a
  // positional record depends on. A type that sorts its keys would put the values in the wrong
  // places.
  const ojson page = to_page_json(AppSettings::defaults());
  for (const auto& [key, value] : page.items()) {
    // Converts the ordered value to the plain type through its text.
    out.push_back(json::parse(value.dump()));
  }
  return out;
}

// One bad input with the full error text it must give. The name becomes part of the test name, so
// it is limited to letters, digits and underscores and must be unique.
struct RefusalCase {
  const char* name;
  json input;
  std::string expected;
};

class SettingsRefusals : public ::testing::TestWithParam<RefusalCase> {};

// Stops at once if the input is accepted, printing it, because there would be no error to read in
// the next step.
TEST_P(SettingsRefusals, GiveTheExactText) {
  auto result = AppSettings::deserialize(GetParam().input);
  ASSERT_FALSE(result) << GetParam().input.dump();
  EXPECT_EQ(result.error(), GetParam().expected);
}

// Shared ending of the unknown variant errors for overlay_position; the rows put the rejected name
// in front.
const std::string kPositions = "one of `none`, `top`, `bottom`";

// Values are decoded before missing fields are reported, so a bad start_hidden wins over an absent
// push_to_talk. A u64 refuses 2000.0 although it is a whole number. The location limits are tested
// one step outside the i32 range, at 2147483648 and -2147483649. Arrays have two length errors:
// too short names the expected size, too long says "fewer elements". Elements are decoded in turn,
// so the "no" at the second place is reported by its type and not by the array's length.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsRefusals,
    ::testing::Values(
        RefusalCase{"empty_object", json::object(), "missing field `bindings`"},
        RefusalCase{"no_push_to_talk", {{"bindings", json::object()}, {"audio_feedback", false}},
                    "missing field `push_to_talk`"},
        RefusalCase{"wrong_value_before_missing_key",
                    {{"bindings", json::object()}, {"audio_feedback", false}, {"start_hidden", "yes"}},
                    "invalid type: string \"yes\", expected a boolean"},
        RefusalCase{"null_bool", minimal_with("start_hidden", nullptr), "invalid type: unit value, expected a boolean"},
        RefusalCase{"number_as_string", minimal_with("selected_language", 5),
                    "invalid type: integer `5`, expected a string"},
        RefusalCase{"negative_u64", minimal_with("streaming_chunk_size_ms", -5),
                    "invalid value: integer `-5`, expected u64"},
        RefusalCase{"floating_u64", minimal_with("streaming_chunk_size_ms", 2000.0),
                    "invalid type: floating point `2000.0`, expected u64"},
        RefusalCase{"string_f64", minimal_with("word_correction_threshold", "0.2"),
                    "invalid type: string \"0.2\", expected f64"},
        RefusalCase{"bool_f32", minimal_with("streaming_confidence_threshold", true),
                    "invalid type: boolean `true`, expected f32"},
        RefusalCase{"capitalised_variant", minimal_with("overlay_position", "Bottom"),
                    "unknown variant `Bottom`, expected " + kPositions},
        RefusalCase{"unknown_variant_in_map", minimal_with("overlay_position", {{"left", nullptr}}),
                    "unknown variant `left`, expected " + kPositions},
        RefusalCase{"variant_with_value", minimal_with("overlay_position", {{"top", 1}}),
                    "invalid type: integer `1`, expected unit variant"},
        RefusalCase{"variant_empty_map", minimal_with("overlay_position", json::object()),
                    "invalid value: map, expected map with a single key"},
        RefusalCase{"variant_two_keys", minimal_with("overlay_position", {{"top", nullptr}, {"none", nullptr}}),
                    "invalid value: map, expected map with a single key"},
        RefusalCase{"variant_number", minimal_with("overlay_visibility", 2),
                    "invalid type: integer `2`, expected string or map"},
        RefusalCase{"timeout_capitalised", minimal_with("model_unload_timeout", "Sec5"),
                    "unknown variant `Sec5`, expected one of `never`, `immediately`, `min2`, `min5`, `min10`, "
                    "`min15`, `hour1`, `sec5`"},
        RefusalCase{"location_one_element", minimal_with("overlay_location", json::array({10})),
                    "invalid length 1, expected a tuple of size 2"},
        RefusalCase{"location_empty", minimal_with("overlay_location", json::array()),
                    "invalid length 0, expected a tuple of size 2"},
        RefusalCase{"location_three", minimal_with("overlay_location", {1, 2, 3}),
                    "invalid length 3, expected fewer elements in array"},
        RefusalCase{"location_out_of_range", minimal_with("overlay_location", {2147483648LL, 0}),
                    "invalid value: integer `2147483648`, expected i32"},
        RefusalCase{"location_below_range", minimal_with("overlay_location", {0, -2147483649LL}),
                    "invalid value: integer `-2147483649`, expected i32"},
        RefusalCase{"location_floating", minimal_with("overlay_location", {1.5, 2}),
                    "invalid type: floating point `1.5`, expected i32"},
        RefusalCase{"location_string", minimal_with("overlay_location", "10,20"),
                    "invalid type: string \"10,20\", expected a tuple of size 2"},
        RefusalCase{"words_null", minimal_with("custom_words", nullptr),
                    "invalid type: unit value, expected a sequence"},
        RefusalCase{"words_element", minimal_with("custom_words", {"ok", 1}),
                    "invalid type: integer `1`, expected a string"},
        RefusalCase{"macros_null", minimal_with("dictation_macros", nullptr),
                    "invalid type: unit value, expected a sequence"},
        RefusalCase{"bindings_array", minimal_with("bindings", json::array()),
                    "invalid type: sequence, expected a map"},
        RefusalCase{"binding_number", minimal_with("bindings", {{"t", 1}}),
                    "invalid type: integer `1`, expected struct ShortcutBinding"},
        RefusalCase{"binding_missing_name", minimal_with("bindings", {{"t", {{"id", "t"}}}}),
                    "missing field `name`"},
        RefusalCase{"binding_short_array", minimal_with("bindings", {{"t", {"t", "T", "d", "a"}}}),
                    "invalid length 4, expected struct ShortcutBinding with 5 elements"},
        RefusalCase{"macro_without_enabled",
                    minimal_with("dictation_macros",
                                 json::array({{{"id", "m"}, {"trigger", "t"}, {"replacement", "r"}}})),
                    "missing field `enabled`"},
        RefusalCase{"macro_six_elements",
                    minimal_with("dictation_macros", json::array({json::array({"m", "t", "r", true, true, 1})})),
                    "invalid length 6, expected fewer elements in array"},
        RefusalCase{"macro_three_elements",
                    minimal_with("dictation_macros", json::array({json::array({"m", "t", "r"})})),
                    "invalid length 3, expected struct DictationMacro with 5 elements"},
        RefusalCase{"macro_flag_string",
                    minimal_with("dictation_macros", json::array({{{"id", "m"},
                                                                   {"trigger", "t"},
                                                                   {"replacement", "r"},
                                                                   {"enabled", true},
                                                                   {"noLeadingSpace", "yes"}}})),
                    "invalid type: string \"yes\", expected a boolean"},
        RefusalCase{"macro_number", minimal_with("dictation_macros", json::array({7})),
                    "invalid type: integer `7`, expected struct DictationMacro"},
        RefusalCase{"positional_two", json::array({json::object(), false}),
                    "invalid length 2, expected struct AppSettings with 34 elements"},
        RefusalCase{"positional_35", [] {
                        // Starts from a valid array of 34 values, so that the length is the only
                        // thing wrong with it.
                        json a = positional_defaults();
                        // Makes 35 elements, one more than the record has fields.
                        a.push_back(true);
                        return a;
                    }(),
                    "invalid length 35, expected fewer elements in array"},
        RefusalCase{"positional_bad_element", json::array({json::object(), "no", true}),
                    "invalid type: string \"no\", expected a boolean"},
        RefusalCase{"string", "settings", "invalid type: string \"settings\", expected struct AppSettings"},
        RefusalCase{"number", 5, "invalid type: integer `5`, expected struct AppSettings"},
        RefusalCase{"null", nullptr, "invalid type: unit value, expected struct AppSettings"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the bindings differ from the defaults, as the input gives an empty map. The comparison also
// relies on push_to_talk and audio_feedback being false by default, like the values in the input.
TEST(SettingsDecoding, MinimalRecordTakesEveryDefault) {
  auto s = AppSettings::deserialize(minimal());
  ASSERT_TRUE(s) << s.error();
  AppSettings expected = AppSettings::defaults();
  expected.bindings.clear();
  EXPECT_EQ(*s, expected);
  // A missing macro list is filled with the ten default macros and is not left empty.
  EXPECT_EQ(s->dictation_macros.size(), 10U);
}

// Gathers the less usual forms a record may have. A variant can be written as a map with a single
// key and null, an integer is accepted for an f64, null means no value for an optional field, and
// an unknown key is ignored.
TEST(SettingsDecoding, AcceptedForms) {
  json v = minimal();
  v["selected_microphone"] = nullptr;
  v["selected_output_device"] = "Speakers";
  v["overlay_location"] = {10, -20};
  v["overlay_position"] = {{"top", nullptr}};
  v["overlay_visibility"] = "hidden";
  v["word_correction_threshold"] = 1;
  // This is the form in which the 32-bit 0.7 is stored. It has to narrow back to exactly 0.7F, or
  // the value would drift each time the record is read and written.
  v["streaming_confidence_threshold"] = 0.699999988079071;
  v["streaming_chunk_size_ms"] = 2000;
  v["unknown_key"] = {{"anything", 1}};
  // The id inside the binding differs from its map key on purpose: decoding keeps both as they are
  // and does not bring them into line.
  v["bindings"] = {
      {"transcribe",
       {{"id", "other"}, {"name", "N"}, {"description", "D"}, {"default_binding", "a"}, {"current_binding", "b"}}}};
  // The first macro is an array of four, leaving out the optional last element; the second is an
  // object with null for it. Both end up without a value. A list given here replaces the default
  // macros and is not merged with them, hence the size of two below.
  v["dictation_macros"] = json::array(
      {json::array({"m", "t", "r", true}),
       {{"id", "n"}, {"trigger", "t"}, {"replacement", "r"}, {"enabled", false}, {"noLeadingSpace", nullptr}}});
  auto s = AppSettings::deserialize(v);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->selected_microphone, std::nullopt);
  EXPECT_EQ(s->selected_output_device, "Speakers");
  EXPECT_EQ(s->overlay_location, (OverlayLocation{10, -20}));
  EXPECT_EQ(s->overlay_position, OverlayPosition::Top);
  EXPECT_EQ(s->overlay_visibility, OverlayVisibility::Hidden);
  EXPECT_EQ(s->word_correction_threshold, 1.0);
  EXPECT_EQ(s->streaming_confidence_threshold, 0.7F);
  EXPECT_EQ(s->bindings.at("transcribe").id, "other");
  ASSERT_EQ(s->dictation_macros.size(), 2U);
  EXPECT_EQ(s->dictation_macros[0], (DictationMacro{"m", "t", "r", true, std::nullopt}));
  EXPECT_EQ(s->dictation_macros[1].noLeadingSpace, std::nullopt);
}

// The first three elements are bindings, push_to_talk and audio_feedback. These are enough, and
// later fields take their defaults, whereas an array of two is refused because a required field is
// missing.
TEST(SettingsDecoding, PositionalRecords) {
  auto short_form = AppSettings::deserialize(json::array({json::object(), false, true}));
  ASSERT_TRUE(short_form) << short_form.error();
  EXPECT_TRUE(short_form->bindings.empty());
  EXPECT_FALSE(short_form->push_to_talk);
  EXPECT_TRUE(short_form->audio_feedback);
  EXPECT_EQ(short_form->dictation_macros, default_dictation_macros());

  // All 34 values must come back equal to the defaults, which fails if the order in which the
  // record is written and the order in which it is read ever differ.
  auto full = AppSettings::deserialize(positional_defaults());
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, AppSettings::defaults());
}

// Decodes single values without a record around them. The same rules hold: names must match
// exactly, a map with one key and null stands for a variant, and a string is not a sequence.
TEST(SettingsDecoding, EnumerationArguments) {
  EXPECT_EQ(decode::value<OverlayVisibility>(json("hidden")), OverlayVisibility::Hidden);
  EXPECT_EQ(decode::value<OverlayVisibility>(json("Hidden")).error(),
            "unknown variant `Hidden`, expected one of `always`, `recording_only`, `hidden`");
  EXPECT_EQ(decode::value<ModelUnloadTimeout>(json({{"sec5", nullptr}})), ModelUnloadTimeout::Sec5);
  EXPECT_EQ(decode::value<std::vector<DictationMacro>>(json("x")).error(),
            "invalid type: string \"x\", expected a sequence");
}

}  // namespace
}  // namespace qh::settings
