/*
 * Checks how the text a page sends becomes a command call. parse_invoke must yield the id, command
 * and arguments or an exact error; that error and the same text then go to refusal_message, whose
 * reply has to carry the id although parsing failed. message_id is tested alone on text that need
 * not be valid JSON. Tables drive the refusal and surrogate suites, with small helpers building
 * deeply nested input. The last test covers the page address derived from a window label.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/page_bridge.hpp"

namespace page_bridge = qh::platform::page_bridge;
using qh::json;

namespace {

// Reserves the full size first, so building hundreds of thousands of levels does not reallocate
// along the way. With n = 0 the result is empty.
std::string repeat(std::string_view part, std::size_t n) {
  std::string out;
  out.reserve(part.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += part;
  return out;
}

// `levels` arrays nested inside one another.
std::string nested_arrays(std::size_t levels) { return repeat("[", levels) + repeat("]", levels); }
// `levels` objects nested inside one another.
std::string nested_objects(std::size_t levels) { return repeat(R"({"a":)", levels) + "1" + repeat("}", levels); }

// Pastes args in unquoted and unchecked, which lets a case supply broken JSON such as NaN. The
// surrounding object is itself one nesting level on top of those in args.
std::string invoke_with_args(std::uint64_t id, const std::string& args) {
  return R"({"type":"invoke","id":)" + std::to_string(id) + R"(,"cmd":"anything","args":)" + args + "}";
}

const std::string malformed = "malformed bridge message";
// The bound is spelled out here while the cases nest by MAX_MESSAGE_DEPTH, so changing the
// constant means changing this text too.
const std::string too_deep = "malformed bridge message: nested deeper than 512 levels";

struct Refused {
  // Becomes part of the generated test's name, so it must be unique in its table and hold only
  // letters, digits and underscores.
  std::string name;
  std::string text;
  std::uint64_t id;
  std::string error;
};

class RefusedMessage : public testing::TestWithParam<Refused> {};

// Every message that carries an id is answered, whatever is wrong with it, and never crashes.
TEST_P(RefusedMessage, IsAnsweredWithItsError) {
  const auto& c = GetParam();
  auto parsed = page_bridge::parse_invoke(c.text);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), c.error);
  // Takes the original text because no parsed message exists at this point; the id has to be
  // recovered from text that parse_invoke refused.
  auto answer = page_bridge::refusal_message(c.text, parsed.error());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(json::parse(*answer), (json{{"type", "reply"}, {"id", c.id}, {"ok", false}, {"error", c.error}}));
}

// OneLevelTooDeep is the tight case: 512 arrays inside the message object make 513 levels.
// DeepBeforeTheId puts 200,000 arrays ahead of the id, so a scan that gives up at the depth bound
// would leave the message unanswered.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedMessage,
    testing::Values(
        Refused{"DeepArrays", invoke_with_args(1, nested_arrays(150'000)), 1, too_deep},
        Refused{"DeepObjects", invoke_with_args(2, nested_objects(100'000)), 2, too_deep},
        Refused{"OneLevelTooDeep", invoke_with_args(3, nested_arrays(page_bridge::MAX_MESSAGE_DEPTH)), 3, too_deep},
        Refused{"DeepBeforeTheId", R"({"type":"invoke","cmd":"x","args":)" + nested_arrays(200'000) + R"(,"id":4})", 4,
                too_deep},
        Refused{"TrailingGarbage", invoke_with_args(5, "{}") + "garbage", 5, malformed},
        Refused{"SecondObject", invoke_with_args(6, "{}") + "{}", 6, malformed},
        Refused{"NaN", invoke_with_args(7, R"({"v":NaN})"), 7, malformed},
        Refused{"HugeNumber", invoke_with_args(8, R"({"v":1e400})"), 8, malformed},
        Refused{"RawControlCharacter", invoke_with_args(9, "{\"v\":\"a\x01\"}"), 9, malformed},
        Refused{"RepeatedKey", R"({"type":"invoke","id":10,"cmd":"a","cmd":"b"})", 10, malformed},
        Refused{"UnterminatedArgs", R"({"type":"invoke","id":11,"cmd":"x","args":{"v":[1,2)", 11, malformed},
        Refused{"CommandNotText", R"({"type":"invoke","id":12,"cmd":7})", 12, malformed}),
    [](const auto& info) { return info.param.name; });

TEST(PageBridge, ArgumentsUpToTheDepthBoundAreRead) {
  // The message is the first level, so the arguments may nest one level less than the bound.
  auto parsed = page_bridge::parse_invoke(invoke_with_args(1, nested_arrays(page_bridge::MAX_MESSAGE_DEPTH - 1)));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // Starts at 1 for the outermost array and adds one for each step into element 0, ending at the
  // innermost empty array: [[]] counts as 2. With a bound of 512 the result must be 511.
  std::size_t depth = 1;
  for (const json* at = &parsed->args; !at->empty(); at = &(*at)[0]) ++depth;
  EXPECT_EQ(depth, page_bridge::MAX_MESSAGE_DEPTH - 1);
}

struct Surrogates {
  std::string name;
  std::string escaped;  // the string as JSON.stringify writes it, without its quotes
  std::string utf8;     // what the command receives
};

class LoneSurrogate : public testing::TestWithParam<Surrogates> {};

// JSON.stringify writes a lone surrogate as an escape; the command gets U+FFFD in its place, the
// way the browser itself encodes such a string in UTF-8.
TEST_P(LoneSurrogate, ReadsAsTheReplacementCharacter) {
  const auto& c = GetParam();
  // The raw strings keep the backslashes, so the parser itself meets the escapes. The second
  // member puts a lone surrogate in a key, which must be replaced just as in a value.
  auto parsed = page_bridge::parse_invoke(invoke_with_args(3, R"({"text":")" + c.escaped + R"(","k\ud83d":1})"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->id, 3u);
  EXPECT_EQ(parsed->args.at("text").get<std::string>(), c.utf8);
  EXPECT_TRUE(parsed->args.contains("k\xEF\xBF\xBD"));
}

INSTANTIATE_TEST_SUITE_P(Table, LoneSurrogate,
                         testing::Values(Surrogates{"HighAlone", R"(\ud83d)", "\xEF\xBF\xBD"},
                                         Surrogates{"HighBeforeText", R"(a\uD83Db)",
                                                    "a\xEF\xBF\xBD"
                                                    "b"},
                                         Surrogates{"LowAlone", R"(\ude00x)", "\xEF\xBF\xBDx"},
                                         Surrogates{"TwoHighs", R"(\ud83d\ud83d\ude00)",
                                                    "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
                                         Surrogates{"HighBeforeOtherEscape", R"(\ud83d\n)", "\xEF\xBF\xBD\n"},
                                         Surrogates{"PairIsKept", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
                                         Surrogates{"EscapedBackslashIsText", R"(\\ud83d)", "\\ud83d"}),
                         [](const auto& info) { return info.param.name; });

// The id is found even where the rest is broken: the second case has NaN and no closing brace, yet
// gives 6. The largest 64-bit value, 18446744073709551615, is accepted and one more gives nullopt.
// An id nested in args, inside a string or in a second object does not count.
TEST(PageBridge, TheIdIsFoundOnlyAsTheMessagesOwnKey) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> id;
  };
  const std::vector<Case> cases = {
      {R"({"id":5})", 5},
      {R"(  { "id" : 6 , "x": NaN)", 6},
      {R"({"cmd":"id","id":7})", 7},
      {R"({"args":{"id":9},"x":["id",1],"id":2})", 2},
      {R"({"x":"\"id\":4","id":3})", 3},
      {R"({"id":18446744073709551615})", 18446744073709551615u},
      {R"({"x":"\"id\":4"})", std::nullopt},
      {R"({"args":{"id":9}})", std::nullopt},
      {R"({"id":-1})", std::nullopt},
      {R"({"id":1.5})", std::nullopt},
      {R"({"id":1e3})", std::nullopt},
      {R"({"id":01})", std::nullopt},
      {R"({"id":"3"})", std::nullopt},
      {R"({"id":18446744073709551616})", std::nullopt},
      {R"([{"id":1}])", std::nullopt},
      {R"({}{"id":1})", std::nullopt},
      {R"({"id)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(page_bridge::message_id(c.text), c.id) << c.text;
}

TEST(PageBridge, AWellFormedInvokeIsReadWithItsArguments) {
  auto parsed =
      page_bridge::parse_invoke(R"({"type":"invoke","id":42,"cmd":"echo","args":{"text":"hi","n":[1,{"b":null}]}})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->id, 42u);
  EXPECT_EQ(parsed->command, "echo");
  EXPECT_EQ(parsed->args, json::parse(R"({"text":"hi","n":[1,{"b":null}]})"));
}

// A label with a space or an ampersand gets the plain address, as main and the empty label do, so
// x&secret=1 cannot add a parameter of its own.
TEST(PageBridge, EveryWindowButMainNamesItselfInItsPagesAddress) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"main", "index.html"},
      {"", "index.html"},
      {"recording_overlay", "index.html?window=recording_overlay"},
      {"recording_controls", "index.html?window=recording_controls"},
      {"a b", "index.html"},
      {"x&secret=1", "index.html"},
  };
  for (const auto& [label, address] : cases)
    EXPECT_EQ(page_bridge::page_for_window("index.html", label), address) << label;
}

}  // namespace
