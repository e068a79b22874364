/*
 * Turns the identity of a recording operation into JSON and back. Decoding takes an object matched
 * by key or an array matched by position, and both shapes pass their values through the same
 * read_field. The first failure ends the decode, so no partly filled context is returned.
 */
#include "operation_context.hpp"

#include <optional>

namespace qh {

ojson to_json(const OperationContext& context) {
  ojson j = ojson::object();
  j["userId"] = context.user_id;
  j["userGeneration"] = context.user_generation;
  j["recordingGeneration"] = context.recording_generation;
  j["operationId"] = context.operation_id.to_string();
  return j;
}

}  // namespace qh

namespace qh::decode {

Result<Uuid> Decoder<Uuid>::decode(const json& j) {
  if (!j.is_string()) return Err(invalid_type(j, "a UUID string"));
  auto parsed = Uuid::parse(j.get_ref<const std::string&>());
  if (!parsed) return Err("UUID parsing failed: " + parsed.error());
  return *parsed;
}

namespace {

constexpr std::string_view kRecordName = "struct OperationContext";
// The position here is also the case number in read_field and the array index, so the two must
// change together.
constexpr std::string_view kFields[] = {"userId", "userGeneration", "recordingGeneration", "operationId"};

// Decodes field `index` from `value` into `out`.
Status read_field(size_t index, const json& value, OperationContext& out) {
  switch (index) {
    case 0:
      out.user_id = QH_TRY(Decoder<std::string>::decode(value));
      break;
    case 1:
      out.user_generation = QH_TRY(Decoder<std::uint64_t>::decode(value));
      break;
    case 2:
      out.recording_generation = QH_TRY(Decoder<std::uint64_t>::decode(value));
      break;
    case 3:
      out.operation_id = QH_TRY(Decoder<Uuid>::decode(value));
      break;
  }
  return {};
}

}  // namespace

Result<OperationContext> Decoder<OperationContext>::decode(const json& j) {
  OperationContext out;
  if (j.is_object()) {
    bool seen[4] = {false, false, false, false};
    for (const auto& [key, value] : j.items()) {
      for (size_t i = 0; i < 4; ++i) {
        if (key == kFields[i]) {
          QH_TRY_STATUS(read_field(i, value, out));
          seen[i] = true;
        }
      }
    }
    // Absence is checked after the keys are read, so a bad value is reported before a missing
    // field.
    for (size_t i = 0; i < 4; ++i) {
      if (!seen[i]) return Err(missing_field(kFields[i]));
    }
    return out;
  }
  if (j.is_array()) {
    for (size_t i = 0; i < 4; ++i) {
      // With three elements, the pass with i = 3 fails and reports length 3.
      if (i >= j.size()) return Err(invalid_length(i, "struct OperationContext with 4 elements"));
      QH_TRY_STATUS(read_field(i, j[i], out));
    }
    // Checked last: five elements with a wrong userId fail on the userId, not on the length.
    if (j.size() > 4) return Err(invalid_length(j.size(), "fewer elements in array"));
    return out;
  }
  return Err(invalid_type(j, kRecordName));
}

}  // namespace qh::decode
