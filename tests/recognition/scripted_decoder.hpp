#pragma once
// A decoder-joint step driven by a script: the logits depend on the frame index (frame t of the
// encoder holds the value t) and on the tokens so far; the state counts emitted tokens.
#include <functional>
#include <utility>
#include <vector>

#include "engines/parakeet/decoder.hpp"
#include "managers/medical_parakeet_decode.hpp"

namespace qh::test {

struct StepRecord {
  std::size_t frame;
  std::vector<std::int32_t> tokens;
  parakeet::DecoderState state;
};

class ScriptedDecoder : public parakeet::DecoderJoint {
 public:
  using Script = std::function<std::vector<float>(std::size_t frame, const std::vector<std::int32_t>& tokens)>;
  explicit ScriptedDecoder(Script script) : script_(std::move(script)) {}

  Result<parakeet::DecoderStep> run_decoder_joint(std::span<const float> frame, const std::vector<std::int32_t>& tokens,
                                                  const parakeet::DecoderState& state) override {
    const auto t = static_cast<std::size_t>(frame[0]);
    if (record) steps.push_back({t, tokens, state});
    ++calls;
    parakeet::DecoderStep step;
    step.logits.values = script_(t, tokens);
    step.logits.shape = {1, static_cast<std::int64_t>(step.logits.values.size())};
    step.state = state;
    step.state.first.values.at(0) = static_cast<float>(tokens.size() + 1);
    return step;
  }

  static parakeet::DecoderState zero_state() {
    parakeet::DecoderState s;
    s.first.shape = {1, 1, 1};
    s.first.values = {0.0f};
    s.second.shape = {1, 1, 1};
    s.second.values = {0.0f};
    return s;
  }

  static parakeet::EncoderFrames frames(std::size_t count) {
    parakeet::EncoderFrames enc;
    enc.frames = count;
    enc.channels = 1;
    for (std::size_t t = 0; t < count; ++t) enc.values.push_back(static_cast<float>(t));
    return enc;
  }

  bool record = true;
  std::size_t calls = 0;
  std::vector<StepRecord> steps;

 private:
  Script script_;
};

// Logits of V tokens and 5 durations: every token at `floor`, the chosen token and duration high.
inline std::vector<float> pick(std::size_t vocab_size, std::size_t token, std::size_t duration, float floor = -20.0f) {
  std::vector<float> v(vocab_size + 5, floor);
  v[token] = 10.0f;
  v[vocab_size + duration] = 10.0f;
  return v;
}

}  // namespace qh::test
