#pragma once
// A Parakeet token-and-duration transducer exported as three ONNX networks ("nemo128",
// "encoder-model", "decoder_joint-model"), run through ONNX Runtime's C API.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "engines/parakeet/decoder.hpp"

struct OrtSession;

namespace qh::parakeet {

// Texts of the model's errors.
namespace errors {
inline constexpr const char* kOrt = "ORT error";
inline constexpr const char* kIo = "I/O error";
inline constexpr const char* kShape = "Array shape error: the tensor does not have the expected shape";
std::string input_not_found(const std::string& name);
std::string output_not_found(const std::string& name);
std::string tensor_shape(const std::string& name);
}  // namespace errors

struct FloatArray {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

struct Int64Array {
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> values;
};

struct PreprocessorOutput {
  FloatArray features;
  Int64Array lengths;
};

struct EncoderOutput {
  FloatArray outputs;  // (batch, frames, channels)
  Int64Array lengths;
};

class Session;  // one ONNX Runtime session with its declared inputs and outputs

class ParakeetModel : public DecoderJoint {
 public:
  // Builds the three sessions from a model directory and reads the model's vocabulary.
  static Result<std::unique_ptr<ParakeetModel>> create(const std::filesystem::path& dir, bool quantized);
  ~ParakeetModel() override;

  // One session for one network ("{}.int8.onnx" preferred with the quantized flag).
  static Result<std::unique_ptr<Session>> init_session(const std::filesystem::path& dir, const std::string& name,
                                                       bool quantized);

  Result<PreprocessorOutput> run_preprocessor(std::span<const float> waveform);
  Result<EncoderOutput> run_encoder(const FloatArray& features, const Int64Array& lengths);
  Result<DecoderState> initial_decoder_state() const;
  Result<DecoderStep> run_decoder_joint(std::span<const float> frame, const std::vector<std::int32_t>& tokens,
                                        const DecoderState& state) override;

  const std::vector<std::string>& vocabulary() const { return vocabulary_; }
  std::int32_t blank_id() const { return blank_id_; }

 private:
  ParakeetModel() = default;
  // The zero state's shape (layers, 1, width) for a declared state input, within the bounds.
  Result<std::array<std::int64_t, 3>> state_shape(const std::string& name) const;
  std::unique_ptr<Session> encoder_;
  std::unique_ptr<Session> decoder_joint_;
  std::unique_ptr<Session> preprocessor_;
  std::vector<std::string> vocabulary_;
  std::size_t vocab_size_ = 0;
  std::int32_t blank_id_ = 0;
};

// The model's own reading of "vocab.txt": fields split at single spaces, the second field the
// id; lines that do not fit are skipped. Fails on a missing "<blk>" or an id above the limit.
struct ModelVocabulary {
  std::vector<std::string> pieces;
  std::int32_t blank_id = 0;
};
Result<ModelVocabulary> parse_model_vocabulary(std::string_view text);

// Checks a model directory before it is taken into use: each of the three networks is a regular
// file (quantized or plain) and "vocab.txt" is a vocabulary the model can read.
Result<void> check_model_directory(const std::filesystem::path& dir);

}  // namespace qh::parakeet
