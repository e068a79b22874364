// libFuzzer target for the strict JSON parser, which reads files and network answers. Built by
// scripts/fuzz-formatting (target `json`) with clang.

#include "core/json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // Any exception escaping the parser ends the fuzzer with a finding.
  for (const bool refuse : {true, false}) {
    const auto parsed = qh::json_strict::parse(in, {.refuse_duplicate_keys = refuse});
    if (parsed) {
      // What was read writes back and reads again to the same value.
      const auto again = qh::json_strict::parse(parsed->dump(-1, ' ', false, qh::json::error_handler_t::replace),
                                                {.refuse_duplicate_keys = refuse});
      if (!again || *again != *parsed) std::abort();
    }
  }
  return 0;
}
