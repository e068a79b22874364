/*
 * Checks JSON values against the C++ type a caller wants and words the refusal when they do not
 * fit. Each decoder first tests the JSON kind, then the range where the type has one, and returns
 * either the value or a text built by the invalid_type and invalid_value helpers. Those texts name
 * the value found through describe(), which relies on quote() and describe_float() for strings and
 * floats. Nothing here keeps state between calls.
 */
#include "core/decode.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace qh::decode {

std::string quote(std::string_view text) {
  std::string out = "\"";
  // Works byte by byte: bytes of 0x80 and above pass through unchanged, so UTF-8 sequences stay
  // whole.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string describe_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation never switches to an exponent, so the longest finite doubles need over 300
  // characters; 512 holds them.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string text(buf, end);
  // The shortest form of 2.0 is "2"; the suffix keeps it recognisable as a float next to an
  // integer.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "unit value";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", describe_float(value.get<double>()));
    case json::value_t::string:
      return "string " + quote(value.get_ref<const std::string&>());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      return "byte array";
    case json::value_t::discarded:
      return "unit value";
  }
  return "unit value";
}

std::string invalid_type(const json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_value(const json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}

std::string missing_field(std::string_view field) { return fmt::format("missing field `{}`", field); }

std::string invalid_length(size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

// The wording depends on the count: one name stands alone, two are joined by "or", and three or
// more follow "one of" in the order given.
std::string unknown_variant(std::string_view variant, const std::vector<std::string_view>& expected) {
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", variant);
  std::string list;
  if (expected.size() == 1) {
    list = fmt::format("`{}`", expected[0]);
  } else if (expected.size() == 2) {
    list = fmt::format("`{}` or `{}`", expected[0], expected[1]);
  } else {
    list = "one of ";
    for (size_t i = 0; i < expected.size(); ++i) {
      if (i) list += ", ";
      list += fmt::format("`{}`", expected[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", variant, list);
}

std::string unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected) {
  // The explicit vector picks the other overload; passing the list on as it is would call this
  // function again.
  return unknown_variant(variant, std::vector<std::string_view>(expected));
}

Result<std::string> Decoder<std::string>::decode(const json& j) {
  if (!j.is_string()) return Err(invalid_type(j, "a string"));
  return j.get<std::string>();
}

Result<bool> Decoder<bool>::decode(const json& j) {
  if (!j.is_boolean()) return Err(invalid_type(j, "a boolean"));
  return j.get<bool>();
}

namespace {

// Non-negative integers, whether the parser stored them as unsigned or signed.
std::optional<std::uint64_t> non_negative(const json& j) {
  // The unsigned test comes first because the library's integer test is also true for unsigned
  // values, and reading a large one as signed would wrap.
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  if (j.is_number_integer() && j.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(j.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

// An integer of the wrong size or sign is an invalid value, anything else an invalid type:
// 4294967296 and -1 get the first text, 1.5 and "1" the second.
Result<std::uint32_t> Decoder<std::uint32_t>::decode(const json& j) {
  if (auto v = non_negative(j)) {
    if (*v > std::numeric_limits<std::uint32_t>::max()) return Err(invalid_value(j, "u32"));
    return static_cast<std::uint32_t>(*v);
  }
  // Only negative integers get this far, since non_negative() has taken the others.
  if (j.is_number_integer()) return Err(invalid_value(j, "u32"));
  return Err(invalid_type(j, "u32"));
}

Result<std::uint64_t> Decoder<std::uint64_t>::decode(const json& j) {
  if (auto v = non_negative(j)) return *v;
  if (j.is_number_integer()) return Err(invalid_value(j, "u64"));
  return Err(invalid_type(j, "u64"));
}

Result<std::int64_t> Decoder<std::int64_t>::decode(const json& j) {
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    // Checked before the cast, which would turn 9223372036854775808 into a negative number.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return Err(invalid_value(j, "i64"));
    return static_cast<std::int64_t>(v);
  }
  if (j.is_number_integer()) return j.get<std::int64_t>();
  return Err(invalid_type(j, "i64"));
}

Result<double> Decoder<double>::decode(const json& j) {
  // Integers are accepted too, so 3 decodes as 3.0; the integer decoders do not accept 3.0 in
  // return.
  if (!j.is_number()) return Err(invalid_type(j, "f64"));
  return j.get<double>();
}

Result<float> Decoder<float>::decode(const json& j) {
  if (!j.is_number()) return Err(invalid_type(j, "f32"));
  return static_cast<float>(j.get<double>());
}

Result<std::map<std::string, std::string>> Decoder<std::map<std::string, std::string>>::decode(const json& j) {
  if (!j.is_object()) return Err(invalid_type(j, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : j.items()) {
    auto s = Decoder<std::string>::decode(v);
    // The first value that is not a string ends the decoding, and its text does not say which key
    // held it.
    if (!s) return Err(std::move(s).error());
    out.emplace(k, std::move(*s));
  }
  return out;
}

}  // namespace qh::decode
