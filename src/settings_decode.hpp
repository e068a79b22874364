#pragma once
// Decoding of the settings record and the records inside it from JSON, with the exact refusal texts: records
// as objects (unknown keys skipped, required keys checked after the entries) or as positional
// arrays, enumerations as a name or as an object {"name": null}.

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/decode.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "settings.hpp"

namespace qh::settings {

Result<AppSettings> decode_app_settings(const json& v);
Result<ShortcutBinding> decode_shortcut_binding(const json& v);
Result<DictationMacro> decode_dictation_macro(const json& v);

// An enumeration value: a JSON string holding one of `names`, or an object with exactly one entry
// whose key is one of `names` and whose value is null. Answers the index of the name.
Result<std::size_t> decode_enum_index(const json& v, std::span<const std::string_view> names);

// One field of a record decoded by `decode_record`: its key, whether it must be present, and how
// its value is stored into the record.
template <class Rec>
struct FieldRule {
  std::string_view key;
  bool required;
  std::function<Result<void>(const json&, Rec&)> decode;
};

// Decodes an object (entries in ascending key order, unknown keys skipped, then the first absent
// required key in declaration order reported) or a positional array (elements in declaration
// order; too short before a required element, or longer than the record, is an invalid length).
// `name` is the record's name in the texts ("AppSettings"); absent fields keep `rec`'s values.
template <class Rec>
Result<Rec> decode_record(const json& v, std::string_view name, std::span<const FieldRule<Rec>> fields, Rec rec) {
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : v.items()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != key) continue;
        QH_TRY_STATUS(fields[i].decode(value, rec));
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) return Err(decode::missing_field(fields[i].key));
    }
    return rec;
  }
  if (v.is_array()) {
    std::size_t required = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required) required = i + 1;
    }
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < fields.size() && i < n; ++i) QH_TRY_STATUS(fields[i].decode(v[i], rec));
    if (n < required) {
      return Err(decode::invalid_length(n, fmt::format("struct {} with {} elements", name, fields.size())));
    }
    if (n > fields.size()) return Err(decode::invalid_length(n, "fewer elements in array"));
    return rec;
  }
  return Err(decode::invalid_type(v, fmt::format("struct {}", name)));
}

}  // namespace qh::settings

namespace qh::decode {

template <>
struct Decoder<settings::OverlayPosition> {
  static Result<settings::OverlayPosition> decode(const json& j);
};
template <>
struct Decoder<settings::OverlayVisibility> {
  static Result<settings::OverlayVisibility> decode(const json& j);
};
template <>
struct Decoder<settings::ModelUnloadTimeout> {
  static Result<settings::ModelUnloadTimeout> decode(const json& j);
};
template <>
struct Decoder<settings::ShortcutBinding> {
  static Result<settings::ShortcutBinding> decode(const json& j) { return settings::decode_shortcut_binding(j); }
};
template <>
struct Decoder<audio_toolkit::DictationMacro> {
  static Result<audio_toolkit::DictationMacro> decode(const json& j) { return settings::decode_dictation_macro(j); }
};

}  // namespace qh::decode
