/*
 * Loads a vocabulary and its networks from one directory and turns audio samples into text.
 * Samples pass through the preprocessor and encoder into a greedy decode; if some terms resemble
 * parts of that text, a second, biased decode runs over the same frames and the reconciler merges
 * both. Once the greedy text exists it is the fallback, so an error from the biased search is
 * logged and does not fail the call.
 */
#include "managers/medical_parakeet.hpp"

#include <cstring>
#include <fstream>
#include <new>
#include <sstream>

#include "core/log.hpp"
#include "managers/medical_beam_search.hpp"

namespace qh::medical_parakeet {
namespace {

constexpr const char* kLogTarget = "managers::medical_parakeet";

Result<std::string> read_vocabulary_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // Messages carry only the file name, not the full path.
  if (ec) return std::unexpected("Could not read " + path.filename().string() + ": " + ec.message());
  // Tested before the stream is opened, so an oversized file never reaches memory.
  if (size > kMaxVocabularyFileBytes) {
    return std::unexpected("Parakeet vocabulary file is too large (" + std::to_string(size) + " bytes)");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("Could not read " + path.filename().string() + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

Result<std::unique_ptr<MedicalParakeetModel>> MedicalParakeetModel::load(const std::filesystem::path& dir,
                                                                         Reconciler reconciler) {
  // The networks come from outside: one that asks for more memory than the machine has fails
  // the load instead of ending the program.
  try {
    return load_unguarded(dir, std::move(reconciler));
  } catch (const std::bad_alloc&) {
    return std::unexpected("Not enough memory to load the Parakeet model from " + dir.filename().string());
  }
}

Result<std::unique_ptr<MedicalParakeetModel>> MedicalParakeetModel::load_unguarded(const std::filesystem::path& dir,
                                                                                   Reconciler reconciler) {
  // The vocabulary is read and parsed before the networks are created, so a bad text file fails
  // early. The networks and the vocabulary must belong together: each decoder step is later
  // checked against the vocabulary's size.
  const auto text = QH_TRY(read_vocabulary_file(dir / "vocab.txt"));
  auto vocabulary = QH_TRY(parse_vocabulary(text));
  auto recognizer = std::unique_ptr<MedicalParakeetModel>(new MedicalParakeetModel());
  recognizer->model_ = QH_TRY(parakeet::ParakeetModel::create(dir, true));
  // The decoders rely on a blank to pass over frames without writing a token.
  if (vocabulary.blank_id < 0) return std::unexpected("Missing blank token");
  recognizer->vocabulary_ = std::move(vocabulary);
  recognizer->reconciler_ = std::move(reconciler);
  return recognizer;
}

Result<std::string> MedicalParakeetModel::transcribe(std::vector<float> samples, const std::vector<std::string>& terms,
                                                     bool bias_enabled) {
  auto pre = QH_TRY(model_->run_preprocessor(samples));
  samples.clear();
  auto enc = QH_TRY(model_->run_encoder(pre.features, pre.lengths));
  if (enc.lengths.values.empty()) return std::unexpected("Missing encoded length");
  // Number of valid frames for the first batch item, which may be smaller than the frame extent of
  // the output.
  const std::int64_t length = enc.lengths.values.front();
  if (enc.outputs.shape[0] < 1) return std::unexpected("Encoder returned no output");
  parakeet::EncoderFrames frames;
  frames.frames = static_cast<std::size_t>(enc.outputs.shape[1]);
  frames.channels = static_cast<std::size_t>(enc.outputs.shape[2]);
  // Values are stored batch by batch, so cutting the vector to frames * channels keeps the first
  // item.
  enc.outputs.values.resize(frames.frames * frames.channels);  // batch item 0
  frames.values = std::move(enc.outputs.values);
  // The length bounds each later frame access; a length equal to the frame count is allowed.
  if (length < 0 || static_cast<std::size_t>(length) > frames.frames) {
    return std::unexpected("Invalid encoder length");
  }
  const auto L = static_cast<std::size_t>(length);

  const auto initial = QH_TRY(model_->initial_decoder_state());
  const auto baseline = QH_TRY(greedy_decode(*model_, vocabulary_, frames, L, initial));
  if (!bias_enabled || terms.empty()) return baseline.text;

  // Keeps just the terms that look misheard in the baseline; with none, the costlier second decode
  // is skipped.
  const auto selected = select_biasing_terms(baseline.text, terms);
  if (selected.empty()) return baseline.text;

  const auto trie = TermTrie::build(selected);
  const auto biased = biased_beam_search(*model_, vocabulary_, frames, L, trie, baseline);
  if (!biased) {
    QH_WARN(kLogTarget, "Medical decoding unavailable; retaining baseline: {}", biased.error());
    return baseline.text;
  }
  // Without a reconciler the biased text is dropped and the baseline returned.
  return reconciler_ ? reconciler_(baseline.text, *biased, selected) : baseline.text;
}

}  // namespace qh::medical_parakeet
