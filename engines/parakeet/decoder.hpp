#pragma once
// The decoder-joint step of a token-and-duration transducer, as the decoders see it: tensors,
// recurrent state and the one operation they call. `ParakeetModel` implements it over ONNX
// Runtime; tests drive the decoders with scripted steps.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace qh::parakeet {

// A 32-bit float array with three axes.
struct StateTensor {
  std::array<std::int64_t, 3> shape{0, 0, 0};
  std::vector<float> values;
  bool operator==(const StateTensor&) const = default;
};

// The two recurrent state tensors of the decoder network ("input_states_1"/"_2").
struct DecoderState {
  StateTensor first;
  StateTensor second;
  bool operator==(const DecoderState&) const = default;
};

// The decoder's "outputs" tensor with the batch axis removed.
struct DecoderLogits {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
  bool standard_layout = true;
};

struct DecoderStep {
  DecoderLogits logits;
  DecoderState state;
};

class DecoderJoint {
 public:
  virtual ~DecoderJoint() = default;
  // One decoder-and-joint step on one encoder frame. The target is the last token, or the blank
  // id when `tokens` is empty.
  virtual Result<DecoderStep> run_decoder_joint(std::span<const float> frame, const std::vector<std::int32_t>& tokens,
                                                const DecoderState& state) = 0;
};

// Encoder output of one utterance: frames x channels, row-major.
struct EncoderFrames {
  std::size_t frames = 0;
  std::size_t channels = 0;
  std::vector<float> values;
  std::span<const float> frame(std::size_t t) const {
    return std::span<const float>(values).subspan(t * channels, channels);
  }
};

}  // namespace qh::parakeet
