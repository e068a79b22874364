// libFuzzer targets for the readers of downloaded model files. Built by scripts/fuzz-model-files
// with clang, one binary per target: the target is chosen with -DQH_FUZZ_TARGET=<name>.
//   whisper_file  the Whisper model file check, on a valid tiny model's header region as seed
//   vocab         both readings of a Parakeet "vocab.txt"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "engines/parakeet/model.hpp"
#include "engines/whisper/model_file.hpp"
#include "managers/medical_parakeet_decode.hpp"

namespace {

// Aborts (a finding for the fuzzer) when an invariant does not hold.
void require(bool condition) {
  if (!condition) std::abort();
}

void fuzz_whisper_file(std::span<const unsigned char> in) {
  const auto checked = qh::whisper::check_model_bytes(in);
  require(checked.has_value() || checked.error().starts_with("invalid Whisper model file: "));
}

void fuzz_vocab(std::span<const unsigned char> in) {
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  if (const auto vocabulary = qh::medical_parakeet::parse_vocabulary(text)) {
    require(!vocabulary->pieces.empty());
    require(vocabulary->blank_id < static_cast<std::int64_t>(vocabulary->pieces.size()));
  }
  if (const auto vocabulary = qh::parakeet::parse_model_vocabulary(text)) {
    require(vocabulary->blank_id >= 0 && static_cast<std::size_t>(vocabulary->blank_id) < vocabulary->pieces.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  QH_FUZZ_TARGET(std::span<const unsigned char>(data, size));
  return 0;
}
