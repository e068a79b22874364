#include "core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace qh {

namespace json_strict {
namespace {

// SAX handler that builds the value through nlohmann's own parser callback, refusing repeated
// keys per object.
class DuplicateKeyGuard {
 public:
  bool check(int depth, nlohmann::json::parse_event_t event, json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
        keys_.resize(static_cast<size_t>(depth) + 1);
        keys_[static_cast<size_t>(depth)].clear();
        break;
      case E::key: {
        auto& set = keys_.at(static_cast<size_t>(depth));
        const auto& name = parsed.get_ref<const std::string&>();
        if (!set.insert(name).second) {
          duplicate_ = name;
          return false;
        }
        break;
      }
      default:
        break;
    }
    return true;
  }
  const std::string& duplicate() const { return duplicate_; }

 private:
  std::vector<std::set<std::string>> keys_;
  std::string duplicate_;
};

}  // namespace

std::string too_deep_error(std::size_t max_depth) { return fmt::format("nested deeper than {} levels", max_depth); }

Result<json> parse(std::string_view text, Options options) {
  try {
    if (!options.refuse_duplicate_keys && options.max_depth == 0) return json::parse(text);
    DuplicateKeyGuard guard;
    enum class Refusal { none, duplicate, depth } refused = Refusal::none;
    auto cb = [&](int depth, json::parse_event_t event, json& parsed) {
      using E = json::parse_event_t;
      // `depth` counts the arrays and objects already open around the event.
      if (options.max_depth != 0 && (event == E::object_start || event == E::array_start) &&
          static_cast<std::size_t>(depth) >= options.max_depth) {
        refused = Refusal::depth;
        throw std::runtime_error("depth");
      }
      // Object depth: the depth reported for a key is that of its object.
      if (options.refuse_duplicate_keys && !guard.check(event == E::key ? depth : depth + 1, event, parsed)) {
        refused = Refusal::duplicate;
        throw std::runtime_error("duplicate");
      }
      return true;
    };
    try {
      return json::parse(text, cb);
    } catch (const std::runtime_error&) {
      if (refused == Refusal::duplicate) return Err(fmt::format("duplicate field `{}`", guard.duplicate()));
      if (refused == Refusal::depth) return Err(too_deep_error(options.max_depth));
      throw;
    }
  } catch (const json::exception& e) {
    // Syntax errors, and numbers out of the range of a double ("1e400").
    return Err(e.what());
  } catch (const std::exception& e) {
    return Err(fmt::format("cannot parse JSON: {}", e.what()));
  }
}

}  // namespace json_strict

namespace {

// Lays out the shortest round-trip digits the way JSON writers of the records expect:
// plain decimals for moderate exponents ("2.0", "0.0001", "123.5"), otherwise "1e300" / "1.5e-7".
// `max_plain` is the largest decimal exponent written without "e" (16 for f64, 13 for f32).
template <class F>
std::string shortest(F value, int max_plain) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, end);
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  auto e = sci.find('e');
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  int exp10 = std::stoi(sci.substr(e + 1));
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;  // 10^(kk-1) <= |value| < 10^kk
  int k = kk - length;
  std::string out;
  if (0 <= k && kk <= max_plain) {
    out = digits + std::string(static_cast<size_t>(k), '0') + ".0";
  } else if (0 < kk && kk <= max_plain) {
    out = digits.substr(0, static_cast<size_t>(kk)) + "." + digits.substr(static_cast<size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out = "0." + std::string(static_cast<size_t>(-kk), '0') + digits;
  } else if (length == 1) {
    out = digits + "e" + std::to_string(kk - 1);
  } else {
    out = digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return sign + out;
}

}  // namespace

std::string format_f32(float value) { return shortest(value, 13); }
std::string format_f64(double value) { return shortest(value, 16); }

}  // namespace qh
