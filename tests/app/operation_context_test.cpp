/*
 * Checks how an OperationContext is read from JSON and written back. Input goes through
 * decode::value, which accepts either an object with named fields or an array in field order, and
 * refusals are compared as whole texts, so rewording one breaks a test here. The last test feeds
 * different spellings of one UUID and expects the same hyphenated, lower-case text from to_json.
 */
#include <gtest/gtest.h>

#include "operation_context.hpp"

namespace qh {
namespace {

const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Folds both outcomes into one string, so accepted and refused inputs fit in the same table.
std::string decode_error(const json& j) {
  auto r = decode::value<OperationContext>(j);
  return r ? "<accepted>" : r.error();
}

TEST(OperationContextJson, ObjectAndArrayFormsReadTheSameContext) {
  // The object carries one key more than the context has; decoding must ignore it and still equal
  // the array form.
  json object = {{"userId", "u1"},
                 {"userGeneration", 3},
                 {"recordingGeneration", 9},
                 {"operationId", kId},
                 {"extra", json::array({1, 2})}};
  json array = json::array({"u1", 3, 9, kId});
  auto a = decode::value<OperationContext>(object);
  auto b = decode::value<OperationContext>(array);
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(*a, *b);
  // Comparing dumped text instead of parsed values also fixes the key order, from userId to
  // operationId.
  EXPECT_EQ(to_json(*a).dump(),
            R"({"userId":"u1","userGeneration":3,"recordingGeneration":9,"operationId":")" + std::string(kId) + "\"}");
}

TEST(OperationContextJson, RefusalTexts) {
  json full = {{"userId", "u"}, {"userGeneration", 1}, {"recordingGeneration", 2}, {"operationId", kId}};
  auto without = [&](const char* key) {
    json j = full;
    j.erase(key);
    return j;
  };
  // Works on a copy of `full`, so one case cannot change the input of the next.
  auto with = [&](const char* key, json v) {
    json j = full;
    j[key] = v;
    return j;
  };
  // The last row is the largest u64, 2^64 - 1, and must be accepted, while -1 is refused.
  struct Case {
    json input;
    std::string want;
  } cases[] = {
      {without("operationId"), "missing field `operationId`"},
      {json::object(), "missing field `userId`"},
      {json::array({"u", 1, 2}), "invalid length 3, expected struct OperationContext with 4 elements"},
      {json::array({"u", 1, 2, kId, 5}), "invalid length 5, expected fewer elements in array"},
      {json::array({1, 1, 2, kId}), "invalid type: integer `1`, expected a string"},
      {"ctx", "invalid type: string \"ctx\", expected struct OperationContext"},
      {nullptr, "invalid type: unit value, expected struct OperationContext"},
      {with("userGeneration", -1), "invalid value: integer `-1`, expected u64"},
      {with("recordingGeneration", 2.5), "invalid type: floating point `2.5`, expected u64"},
      {with("operationId", 7), "invalid type: integer `7`, expected a UUID string"},
      {with("operationId", "nope"),
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `n` at 1"},
      {with("operationId", "abcd"),
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 4"},
      {with("userGeneration", json::parse("18446744073709551615")), "<accepted>"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.input), c.want) << c.input;
}

TEST(OperationContextJson, AcceptsEveryUuidFormAndWritesItHyphenatedLowerCase) {
  // Upper case, no hyphens, braces and the urn prefix are spellings of the id in kId.
  for (const char* id : {"67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
                         "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto ctx = decode::value<OperationContext>(json::array({"u", 0, 0, id}));
    ASSERT_TRUE(ctx.has_value()) << id;
    EXPECT_EQ(to_json(*ctx)["operationId"], kId);
  }
}

}  // namespace
}  // namespace qh
