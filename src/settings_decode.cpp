/*
 * Turns JSON into the settings record, its shortcut bindings and its dictation macros. For each of
 * these a table of rules pairs a key with a required flag and a function that stores the decoded
 * value in one member; `decode_record` gets the table and a starting record. Decoding nests: the
 * rule for `bindings` runs `decode_bindings`, which decodes each entry with its own table. A value
 * that cannot be decoded travels up as an error, so the caller gets a complete record or a refusal
 * text.
 */
#include "settings_decode.hpp"

#include <array>
#include <limits>

namespace qh::settings {

namespace {

// A field rule that decodes the value as `T` with the framework and stores it in `member`.
template <class Rec, class T>
FieldRule<Rec> field(std::string_view key, bool required, T Rec::*member) {
  // The member pointer is captured by value because the rule outlives this call: it is kept in a
  // static table. `key` is a view, so it must point at text that lives as long, such as a literal.
  return {key, required, [member](const json& v, Rec& rec) -> Result<void> {
            rec.*member = QH_TRY(decode::value<T>(v));
            return {};
          }};
}

// Like `field`, for members that need a decoder of their own. `T` is deduced from both the member
// and the decoder, so a decoder of another type does not compile.
template <class Rec, class T>
FieldRule<Rec> field_with(std::string_view key, bool required, T Rec::*member, Result<T> (*decoder)(const json&)) {
  return {key, required, [member, decoder](const json& v, Rec& rec) -> Result<void> {
            rec.*member = QH_TRY(decoder(v));
            return {};
          }};
}

// Accepts whole numbers in the 32-bit range: 2147483647 passes, 2147483648 is refused as a value,
// and 1.5 is refused as a type.
Result<std::int32_t> decode_i32(const json& v) {
  // Must come before the signed test, which is also true for unsigned numbers. Read as signed,
  // 18446744073709551615 would turn into -1 and pass the range check.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return Err(decode::invalid_value(v, "i32"));
    }
    return static_cast<std::int32_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) {
      return Err(decode::invalid_value(v, "i32"));
    }
    return static_cast<std::int32_t>(n);
  }
  return Err(decode::invalid_type(v, "i32"));
}

// Null means no stored location; otherwise the form is `[x, y]`. Length checks alternate with
// element decoding, so the first problem from the left is the one reported: `["a"]` fails on the
// type of x, `[5]` on length 1 and `[1, 2, 3]` on length 3.
Result<std::optional<OverlayLocation>> decode_overlay_location(const json& v) {
  if (v.is_null()) return std::optional<OverlayLocation>{};
  if (!v.is_array()) return Err(decode::invalid_type(v, "a tuple of size 2"));
  if (v.empty()) return Err(decode::invalid_length(0, "a tuple of size 2"));
  OverlayLocation loc;
  loc.x = QH_TRY(decode_i32(v[0]));
  if (v.size() < 2) return Err(decode::invalid_length(1, "a tuple of size 2"));
  loc.y = QH_TRY(decode_i32(v[1]));
  if (v.size() > 2) return Err(decode::invalid_length(v.size(), "fewer elements in array"));
  return std::optional<OverlayLocation>(loc);
}

// One binding that cannot be decoded refuses the whole map, and with it the settings record. The
// map key is not compared with the `id` inside the binding.
Result<std::map<std::string, ShortcutBinding>> decode_bindings(const json& v) {
  if (!v.is_object()) return Err(decode::invalid_type(v, "a map"));
  std::map<std::string, ShortcutBinding> out;
  for (const auto& [key, value] : v.items()) out.emplace(key, QH_TRY(decode_shortcut_binding(value)));
  return out;
}

template <class E, std::size_t N>
Result<E> decode_enum(const json& v, const std::array<std::string_view, N>& names) {
  auto index = QH_TRY(decode_enum_index(v, std::span<const std::string_view>(names)));
  // The cast relies on the name array following the enumerators' order: "top" is at index 1, which
  // is `OverlayPosition::Top`. Reordering one without the other would silently change what stored
  // names mean.
  return static_cast<E>(index);
}

Result<OverlayPosition> decode_position(const json& v) {
  return decode_enum<OverlayPosition>(v, kOverlayPositionNames);
}
Result<OverlayVisibility> decode_visibility(const json& v) {
  return decode_enum<OverlayVisibility>(v, kOverlayVisibilityNames);
}
Result<ModelUnloadTimeout> decode_timeout(const json& v) {
  return decode_enum<ModelUnloadTimeout>(v, kModelUnloadTimeoutNames);
}

// Rules stand in the field order of `AppSettings`; keep it so, since a record may also come as a
// positional array. The first three are required and the others optional. A new field should be
// optional, or records stored before it existed would be refused.
const std::vector<FieldRule<AppSettings>>& app_settings_rules() {
  using S = AppSettings;
  static const std::vector<FieldRule<S>> kRules = {
      field_with("bindings", true, &S::bindings, &decode_bindings),
      field("push_to_talk", true, &S::push_to_talk),
      field("audio_feedback", true, &S::audio_feedback),
      field("start_hidden", false, &S::start_hidden),
      field("ai_scribe_enabled", false, &S::ai_scribe_enabled),
      field("ai_scribe_default_template", false, &S::ai_scribe_default_template),
      field("selected_model", false, &S::selected_model),
      field("always_on_microphone", false, &S::always_on_microphone),
      field("selected_microphone", false, &S::selected_microphone),
      field("selected_output_device", false, &S::selected_output_device),
      field("system_audio_enabled", false, &S::system_audio_enabled),
      field("translate_to_english", false, &S::translate_to_english),
      field("selected_language", false, &S::selected_language),
      field_with("overlay_position", false, &S::overlay_position, &decode_position),
      field_with("overlay_visibility", false, &S::overlay_visibility, &decode_visibility),
      field_with("overlay_location", false, &S::overlay_location, &decode_overlay_location),
      field("debug_mode", false, &S::debug_mode),
      field("custom_words", false, &S::custom_words),
      field("dictation_macros", false, &S::dictation_macros),
      field("dictation_mode", false, &S::dictation_mode),
      field("medical_specialty", false, &S::medical_specialty),
      field_with("model_unload_timeout", false, &S::model_unload_timeout, &decode_timeout),
      field("word_correction_threshold", false, &S::word_correction_threshold),
      field("streaming_mode_enabled", false, &S::streaming_mode_enabled),
      field("streaming_chunk_size_ms", false, &S::streaming_chunk_size_ms),
      field("streaming_overlap_ms", false, &S::streaming_overlap_ms),
      field("streaming_confidence_threshold", false, &S::streaming_confidence_threshold),
      field("streaming_paste_delay_ms", false, &S::streaming_paste_delay_ms),
      field("streaming_quality_preset", false, &S::streaming_quality_preset),
      field("background_processing_enabled", false, &S::background_processing_enabled),
      field("privacy_mode_enabled", false, &S::privacy_mode_enabled),
      field("privacy_model_filename", false, &S::privacy_model_filename),
      field("rich_text_enabled", false, &S::rich_text_enabled),
      field("compatibility_paste_enabled", false, &S::compatibility_paste_enabled),
  };
  return kRules;
}

// A binding has no optional fields, so one that lacks any of them is refused.
const std::vector<FieldRule<ShortcutBinding>>& binding_rules() {
  using B = ShortcutBinding;
  static const std::vector<FieldRule<B>> kRules = {
      field("id", true, &B::id),
      field("name", true, &B::name),
      field("description", true, &B::description),
      field("default_binding", true, &B::default_binding),
      field("current_binding", true, &B::current_binding),
  };
  return kRules;
}

// `noLeadingSpace` may be absent; the macro then keeps the value it has in a fresh
// `DictationMacro`.
const std::vector<FieldRule<DictationMacro>>& macro_rules() {
  using M = DictationMacro;
  static const std::vector<FieldRule<M>> kRules = {
      field("id", true, &M::id),
      field("trigger", true, &M::trigger),
      field("replacement", true, &M::replacement),
      field("enabled", true, &M::enabled),
      field("noLeadingSpace", false, &M::noLeadingSpace),
  };
  return kRules;
}

}  // namespace

// Finds the position of a variant name, given either as a string or as an object with that name as
// its single key and null as its value: "top" and `{"top": null}` both give 1 for the overlay
// positions. The comparison is exact, so "Top" is an unknown variant.
Result<std::size_t> decode_enum_index(const json& v, std::span<const std::string_view> names) {
  auto index_of = [&](std::string_view name) -> Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return Err(decode::unknown_variant(name, std::vector<std::string_view>(names.begin(), names.end())));
  };
  if (v.is_string()) return index_of(v.get_ref<const std::string&>());
  if (v.is_object()) {
    // Also keeps the empty object away from `begin()`, which would have no entry to read.
    if (v.size() != 1) return Err(decode::invalid_value(v, "map with a single key"));
    auto entry = v.begin();
    // The name is looked up before the payload is checked, so `{"x": 5}` is reported as an unknown
    // variant, not as a wrong payload.
    auto index = QH_TRY(index_of(entry.key()));
    if (!entry.value().is_null()) return Err(decode::invalid_type(entry.value(), "unit variant"));
    return index;
  }
  return Err(decode::invalid_type(v, "string or map"));
}

Result<AppSettings> decode_app_settings(const json& v) {
  // Defaults made afresh for each decoding; `bindings` has no default (it is required).
  AppSettings start;
  return decode_record<AppSettings>(v, "AppSettings", app_settings_rules(), std::move(start));
}

Result<ShortcutBinding> decode_shortcut_binding(const json& v) {
  return decode_record<ShortcutBinding>(v, "ShortcutBinding", binding_rules(), ShortcutBinding{});
}

Result<DictationMacro> decode_dictation_macro(const json& v) {
  return decode_record<DictationMacro>(v, "DictationMacro", macro_rules(), DictationMacro{});
}

}  // namespace qh::settings

namespace qh::decode {

// These specialisations let the generic `decode::value` handle the three enums too. They belong in
// this file because the functions they call are in its unnamed namespace.
Result<settings::OverlayPosition> Decoder<settings::OverlayPosition>::decode(const json& j) {
  return settings::decode_position(j);
}
Result<settings::OverlayVisibility> Decoder<settings::OverlayVisibility>::decode(const json& j) {
  return settings::decode_visibility(j);
}
Result<settings::ModelUnloadTimeout> Decoder<settings::ModelUnloadTimeout>::decode(const json& j) {
  return settings::decode_timeout(j);
}

}  // namespace qh::decode
