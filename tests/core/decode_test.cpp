/*
 * Decodes JSON values into C++ types and compares the results, above all the exact wording of
 * refusals. A small helper turns each attempt into a text, either the error or a marker for
 * success, so that one table can cover many types. Further tests take the limits of the number
 * types and the helpers that word errors about variants, fields and lengths.
 */
#include <gtest/gtest.h>

#include "core/decode.hpp"

namespace qh::decode {
namespace {

// The type must be named in the call, as it cannot be deduced from the text. The text itself has
// to be valid JSON, because json::parse throws otherwise; an error returned here comes from the
// decoding alone.
template <class T>
std::string refusal(const char* text) {
  auto r = value<T>(json::parse(text));
  return r ? std::string("<accepted>") : r.error();
}

TEST(Decode, RefusalTextsOfPrimitiveTypes) {
  // "Invalid type" means the wrong kind of value, "invalid value" an integer outside the range: -5
  // for u64 gets the second, 2.0 the first although it is whole. In a list or map the refusal
  // names the element, so ["a", 3] complains about the 3.
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {refusal<bool>("1"), "invalid type: integer `1`, expected a boolean"},
      {refusal<bool>("\"true\""), "invalid type: string \"true\", expected a boolean"},
      {refusal<std::string>("null"), "invalid type: unit value, expected a string"},
      {refusal<std::string>("[1]"), "invalid type: sequence, expected a string"},
      {refusal<std::string>("{}"), "invalid type: map, expected a string"},
      {refusal<std::uint64_t>("-5"), "invalid value: integer `-5`, expected u64"},
      {refusal<std::uint64_t>("2.5"), "invalid type: floating point `2.5`, expected u64"},
      {refusal<std::uint64_t>("2.0"), "invalid type: floating point `2.0`, expected u64"},
      {refusal<std::uint32_t>("4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {refusal<std::uint32_t>("-1"), "invalid value: integer `-1`, expected u32"},
      {refusal<std::int64_t>("9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64"},
      {refusal<std::int64_t>("true"), "invalid type: boolean `true`, expected i64"},
      {refusal<double>("\"1\""), "invalid type: string \"1\", expected f64"},
      {refusal<float>("false"), "invalid type: boolean `false`, expected f32"},
      {refusal<std::vector<std::string>>("[\"a\", 3]"), "invalid type: integer `3`, expected a string"},
      {refusal<std::vector<std::string>>("\"a\""), "invalid type: string \"a\", expected a sequence"},
      {refusal<std::map<std::string, std::string>>("[]"), "invalid type: sequence, expected a map"},
      {refusal<std::map<std::string, std::string>>("{\"a\": 1}"), "invalid type: integer `1`, expected a string"},
      {refusal<std::string>("\"a\\\"b\\n\\u0001\""), "<accepted>"},
      {refusal<bool>("\"a\\\"b\\n\\u0001\""), "invalid type: string \"a\\\"b\\n\\u{1}\", expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Decode, AcceptsTheWholeRangeOfEachType) {
  EXPECT_EQ(*value<std::uint64_t>(json::parse("18446744073709551615")), 18446744073709551615ull);
  EXPECT_EQ(*value<std::uint32_t>(json::parse("4294967295")), 4294967295u);
  EXPECT_EQ(*value<std::uint64_t>(json(150)), 150u);  // a signed integer that is not negative
  EXPECT_EQ(*value<std::int64_t>(json::parse("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(*value<double>(json::parse("3")), 3.0);
  EXPECT_EQ(*value<float>(json::parse("0.1")), 0.1f);
  // Null decodes successfully, to an empty optional.
  EXPECT_FALSE(value<std::optional<bool>>(json(nullptr))->has_value());
  EXPECT_EQ(value<std::optional<bool>>(json(true))->value(), true);
  auto m = value<std::map<std::string, std::string>>(json::parse(R"({"a":"1","b":"2"})"));
  EXPECT_EQ(m->at("b"), "2");
}

TEST(Decode, VariantAndRecordTexts) {
  // The wording follows the number of choices: a list after "one of" for three, "or" between two,
  // and the bare name for one.
  EXPECT_EQ(unknown_variant("x", {"none", "top", "bottom"}),
            "unknown variant `x`, expected one of `none`, `top`, `bottom`");
  EXPECT_EQ(unknown_variant("x", {"a", "b"}), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant("x", {"a"}), "unknown variant `x`, expected `a`");
  EXPECT_EQ(missing_field("id"), "missing field `id`");
  EXPECT_EQ(invalid_length(3, "struct X with 4 elements"), "invalid length 3, expected struct X with 4 elements");
  EXPECT_EQ(describe(json::parse("1e21")), "floating point `1000000000000000000000.0`");
}

}  // namespace
}  // namespace qh::decode
