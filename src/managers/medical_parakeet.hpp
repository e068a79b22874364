#pragma once
// The medical Parakeet recognizer: a greedy TDT decode for the baseline text and, when a biasing
// term looks like a near miss in it, a vocabulary-biased re-decode merged into the baseline.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "engines/parakeet/model.hpp"
#include "managers/medical_parakeet_decode.hpp"

namespace qh::medical_parakeet {

// Merges the baseline text with the biased text of the same audio (the text-formatting
// subsystem's reconciliation).
using Reconciler = std::function<std::string(std::string_view baseline, std::string_view biased,
                                             const std::vector<std::string>& terms)>;

// "vocab.txt" files larger than this are refused before they are read.
inline constexpr std::uintmax_t kMaxVocabularyFileBytes = 64u << 20;

class MedicalParakeetModel {
 public:
  static Result<std::unique_ptr<MedicalParakeetModel>> load(const std::filesystem::path& dir, Reconciler reconciler);

  Result<std::string> transcribe(std::vector<float> samples, const std::vector<std::string>& terms, bool bias_enabled);

  const Vocabulary& vocabulary() const { return vocabulary_; }

 private:
  MedicalParakeetModel() = default;
  static Result<std::unique_ptr<MedicalParakeetModel>> load_unguarded(const std::filesystem::path& dir,
                                                                      Reconciler reconciler);
  std::unique_ptr<parakeet::ParakeetModel> model_;
  Vocabulary vocabulary_;
  Reconciler reconciler_;
};

}  // namespace qh::medical_parakeet
