/*
 * Checks the strict JSON parser and the text form of floating point numbers. The parser returns a
 * value or an error text and never lets an exception out in these cases; its options decide
 * whether repeated keys are refused and how deep a text may nest. The number tests compare the
 * shortest text for 32-bit and 64-bit floats.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace qh {
namespace {

TEST(StrictJson, RefusesRepeatedKeysAtAnyDepth) {
  EXPECT_EQ(json_strict::parse(R"({"a":1,"a":2})").error(), "duplicate field `a`");
  EXPECT_EQ(json_strict::parse(R"({"o":{"k":1,"k":1}})").error(), "duplicate field `k`");
  EXPECT_EQ(json_strict::parse(R"([{"k":1},{"k":2,"x":{"k":3}}])").value()[1]["x"]["k"], 3);
  // The same key in sibling and nested objects is not a repeat.
  EXPECT_TRUE(json_strict::parse(R"({"k":{"k":{"k":1}},"j":{"k":2}})").has_value());
}

TEST(StrictJson, KeepsLastKeyWhenAllowedAndReportsSyntaxErrors) {
  auto v = json_strict::parse(R"({"a":1,"a":2})", {.refuse_duplicate_keys = false});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["a"], 2);
  EXPECT_FALSE(json_strict::parse(R"({"a":)").has_value());
  EXPECT_FALSE(json_strict::parse("").has_value());
}

TEST(StrictJson, EveryFailureIsAnErrorValue) {
  // Numbers beyond a double, in every mode and at any depth, as well as plain syntax errors.
  for (const char* text : {"1e400", "-1e400", R"({"a":[1e99999]})", "[1,", "\"\\ud800\"x"}) {
    for (bool refuse : {true, false}) {
      // Starts as a success, so an exception that skipped the assignment would fail the second
      // check too.
      Result<json> parsed = json(nullptr);
      EXPECT_NO_THROW(parsed = json_strict::parse(text, {.refuse_duplicate_keys = refuse})) << text;
      EXPECT_FALSE(parsed.has_value()) << text;
    }
  }
}

TEST(StrictJson, ABoundedDepthIsCheckedWhileParsing) {
  struct Case {
    std::string text;
    std::size_t max_depth;
    bool refuse_duplicate_keys;
    bool accepted;
  };
  // 300,000 levels, enough to exhaust the stack of a parser that calls itself for each one.
  const std::string deep = std::string(300'000, '[') + std::string(300'000, ']');
  // Each array or object counts as a level, so {"a":{"b":[]}} has three: accepted within 3,
  // refused within 2. A limit of 0 means none.
  const std::vector<Case> cases = {
      {"[[1]]", 2, true, true},
      {"[[1]]", 1, true, false},
      {R"({"a":{"b":[]}})", 3, false, true},
      {R"({"a":{"b":[]}})", 2, false, false},
      {"7", 1, true, true},
      {deep, 0, false, true},
      {deep, 64, true, false},
      {deep, 64, false, false},
  };
  for (const auto& c : cases) {
    auto parsed =
        json_strict::parse(c.text, {.refuse_duplicate_keys = c.refuse_duplicate_keys, .max_depth = c.max_depth});
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.text.substr(0, 40) << " within " << c.max_depth;
    // A text accepted by mistake has no error to read; the line above has already reported it.
    if (!c.accepted && !parsed) {
      EXPECT_EQ(parsed.error(), json_strict::too_deep_error(c.max_depth));
    }
  }
  EXPECT_EQ(json_strict::too_deep_error(512), "nested deeper than 512 levels");
}

TEST(FloatText, ShortestFormOfItsOwnWidth) {
  // The width matters: 0.7f widened to a double is no longer the double nearest 0.7 and shows its
  // extra digits. Whole numbers keep ".0" up to 1e15, 1e16 takes an exponent, and infinity becomes
  // null, since JSON has no number for it.
  struct Case {
    double value;
    bool f32;
    const char* text;
  } cases[] = {
      {0.7, true, "0.7"},
      {0.7, false, "0.7"},
      {static_cast<double>(0.7f), false, "0.699999988079071"},
      {2.0, false, "2.0"},
      {2000.0, true, "2000.0"},
      {-0.5, false, "-0.5"},
      {1e300, false, "1e300"},
      {1.5e-7, false, "1.5e-7"},
      {0.0001, false, "0.0001"},
      {123456.75, false, "123456.75"},
      {1e16, false, "1e16"},
      {1e15, false, "1000000000000000.0"},
      {std::numeric_limits<double>::infinity(), false, "null"},
  };
  for (const auto& c : cases) {
    std::string got = c.f32 ? format_f32(static_cast<float>(c.value)) : format_f64(c.value);
    EXPECT_EQ(got, c.text) << c.value;
  }
}

}  // namespace
}  // namespace qh
