#pragma once

// Decoding of JSON values into typed records, with the refusal texts the bridge and the stored
// records use ("invalid type: integer `1`, expected a boolean", "missing field `id`", ...).

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace qh::decode {

// How a value found is described: "unit value", "boolean `true`", "integer `5`",
// "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string describe(const json& value);
// A text quoted the way the refusal texts quote strings (double quotes, escapes).
std::string quote(std::string_view text);
// A float written as the refusal texts write it: plain decimal, at least one decimal place.
std::string describe_float(double value);

std::string invalid_type(const json& found, std::string_view expected);
std::string invalid_value(const json& found, std::string_view expected);
std::string missing_field(std::string_view field);
std::string invalid_length(size_t length, std::string_view expected);
// "unknown variant `x`, expected one of `a`, `b`, `c`" (or "`a` or `b`", "`a`").
std::string unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected);
std::string unknown_variant(std::string_view variant, const std::vector<std::string_view>& expected);

template <class T>
struct Decoder;  // static Result<T> decode(const json&)

template <class T>
Result<T> value(const json& j) {
  return Decoder<T>::decode(j);
}

template <>
struct Decoder<std::string> {
  static Result<std::string> decode(const json& j);
};
template <>
struct Decoder<bool> {
  static Result<bool> decode(const json& j);
};
template <>
struct Decoder<std::uint32_t> {
  static Result<std::uint32_t> decode(const json& j);
};
template <>
struct Decoder<std::uint64_t> {
  static Result<std::uint64_t> decode(const json& j);
};
template <>
struct Decoder<std::int64_t> {
  static Result<std::int64_t> decode(const json& j);
};
template <>
struct Decoder<double> {
  static Result<double> decode(const json& j);
};
template <>
struct Decoder<float> {
  static Result<float> decode(const json& j);
};

template <class T>
struct Decoder<std::optional<T>> {
  static Result<std::optional<T>> decode(const json& j) {
    if (j.is_null()) return std::optional<T>{};
    auto v = Decoder<T>::decode(j);
    if (!v) return Err(std::move(v).error());
    return std::optional<T>(std::move(*v));
  }
};

template <class T>
struct Decoder<std::vector<T>> {
  static Result<std::vector<T>> decode(const json& j) {
    if (!j.is_array()) return Err(invalid_type(j, "a sequence"));
    std::vector<T> out;
    out.reserve(j.size());
    for (const auto& element : j) {
      auto v = Decoder<T>::decode(element);
      if (!v) return Err(std::move(v).error());
      out.push_back(std::move(*v));
    }
    return out;
  }
};

template <>
struct Decoder<std::map<std::string, std::string>> {
  static Result<std::map<std::string, std::string>> decode(const json& j);
};

// Marker for records decoded from an object or an array in field order, used by record decoders:
// `is_optional_type` lets a record fill absent optional fields with none.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

}  // namespace qh::decode
