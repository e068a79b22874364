#pragma once

// The identity of one recording operation, issued by the user session when a recording starts
// and carried by every transcript event and output command as `context`.

#include <cstdint>
#include <string>

#include "core/decode.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"

namespace qh {

struct OperationContext {
  std::string user_id;
  std::uint64_t user_generation = 0;
  std::uint64_t recording_generation = 0;
  Uuid operation_id;

  bool operator==(const OperationContext&) const = default;
};

// {"userId", "userGeneration", "recordingGeneration", "operationId"} in this order, the operation
// id in hyphenated lower case.
ojson to_json(const OperationContext& context);

}  // namespace qh

namespace qh::decode {

// Reads the object form (any key order, unknown keys skipped) or the array of the four values in
// field order. The operation id may be hyphenated, plain, braced or "urn:uuid:" text, any case.
template <>
struct Decoder<OperationContext> {
  static Result<OperationContext> decode(const json& j);
};

// A UUID given as text; "a UUID string" is the expectation for other kinds of values.
template <>
struct Decoder<Uuid> {
  static Result<Uuid> decode(const json& j);
};

}  // namespace qh::decode
