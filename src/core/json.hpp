#pragma once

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
};

// Parses one complete JSON text. Never throws: every failure (syntax, a number out of range such
// as 1e400, a repeated key) comes back as an error text such as "duplicate field `x`".
Result<json> parse(std::string_view text, Options options = {});

}  // namespace json_strict

// Shortest text that reads back to the same value of its own width ("0.7" for 0.7f, not
// "0.699999988079071"). Whole values keep a ".0" ("2.0"); non-finite values give "null".
std::string format_f32(float value);
std::string format_f64(double value);

// A JSON number holding exactly the f32 value widened to f64, written as the f64 shortest form.
inline double widen_f32(float value) { return static_cast<double>(value); }

}  // namespace qh
