// libFuzzer target for the page bridge's reading of page messages (what any page, or anything that
// holds the bridge's secret, can send). Built by scripts/fuzz-bridge with clang.

#include "platform/page_bridge.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>
#include <algorithm>

namespace {

namespace page_bridge = qh::platform::page_bridge;

// Aborts (a finding for the fuzzer) when an invariant does not hold.
void require(bool condition) {
  if (!condition) std::abort();
}

// How deep the arrays and objects of a value nest (iteratively: the value may be deep).
std::size_t depth_of(const qh::json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const qh::json*, std::size_t>> open{{&value, 1}};
  while (!open.empty()) {
    auto [at, level] = open.back();
    open.pop_back();
    if (!at->is_structured()) continue;
    deepest = std::max(deepest, level);
    for (const auto& child : *at) open.emplace_back(&child, level + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto id = page_bridge::message_id(in);
  const auto message = page_bridge::parse_invoke(in);
  if (message) {
    // The scan for the id agrees with the parser (it may miss only a key written with escapes),
    // and the arguments stay within the depth bound.
    require(!id || *id == message->id);
    require(depth_of(message->args) < page_bridge::MAX_MESSAGE_DEPTH);
    // The arguments write back as valid UTF-8 (lone surrogates became U+FFFD).
    const auto again = qh::json_strict::parse(message->args.dump());
    require(again.has_value() && *again == message->args);
    const auto reply = qh::json_strict::parse(page_bridge::reply_message(message->id, true, message->args.dump()));
    require(reply.has_value() && reply->at("value") == message->args);
    return 0;
  }
  // A refused message is answered whenever it carries an id, and the answer is one valid reply.
  const auto answer = page_bridge::refusal_message(in, message.error());
  require(answer.has_value() == id.has_value());
  if (answer) {
    const auto reply = qh::json_strict::parse(*answer);
    require(reply.has_value() && reply->at("id") == *id && reply->at("ok") == false &&
            reply->at("error") == message.error());
  }
  return 0;
}
