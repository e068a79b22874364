#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qh {

// Keys in ascending byte order (what the records call "sorted").
using json = nlohmann::json;
// Keys in insertion order, for records written in declaration order.
using ojson = nlohmann::ordered_json;

namespace json_strict {

struct Options {
  // Refuse an object that names a key twice (nlohmann would keep the last one silently).
  bool refuse_duplicate_keys = true;
  // Refuse a text whose arrays and objects nest deeper than this (0: no bound). The parser itself
  // does not recurse, but copying, comparing and writing a value do: a bound keeps a hostile text
  // from overflowing the stack of whoever handles the value. Checked while parsing, so nothing
  // deeper is ever built.
  std::size_t max_depth = 0;
};

// Parses one complete JSON text. Never throws: every failure (syntax, a number out of range such
// as 1e400, a repeated key, too deep a nesting) comes back as an error text such as
// "duplicate field `x`" or "nested deeper than 512 levels".
Result<json> parse(std::string_view text, Options options = {});
// The error text of a value nested deeper than `max_depth`.
std::string too_deep_error(std::size_t max_depth);

}  // namespace json_strict

// Shortest text that reads back to the same value of its own width ("0.7" for 0.7f, not
// "0.699999988079071"). Whole values keep a ".0" ("2.0"); non-finite values give "null".
std::string format_f32(float value);
std::string format_f64(double value);

// A JSON number holding exactly the f32 value widened to f64, written as the f64 shortest form.
inline double widen_f32(float value) { return static_cast<double>(value); }

}  // namespace qh
