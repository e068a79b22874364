#pragma once
// Pure text functions applied to recognised and generated text: spacing clean-up, repair of
// mis-encoded punctuation and the reconciliation of a plain and a medically biased transcript.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qh::audio_toolkit {

// Removes spaces before punctuation (keeping "3 , 4"), re-joins split contractions, trims.
std::string clean_transcript_spacing(std::string_view text);

// Replaces UTF-8 punctuation that was decoded as Windows-1252 or ISO-8859-1 by ASCII punctuation.
std::string repair_mojibake_punctuation(std::string_view text);

// The built-in medical vocabulary as reconciliation needs it: the lower-cased text of every
// catalog entry, and every lower-cased word of at least 4 bytes that occurs in one of them.
// Built once by the owner of the catalog and only read afterwards.
class MedicalTermCatalog {
 public:
  MedicalTermCatalog() = default;
  explicit MedicalTermCatalog(const std::vector<std::string>& entry_texts);

  const std::unordered_set<std::string>& terms() const { return terms_; }
  const std::unordered_set<std::string>& words() const { return words_; }

 private:
  std::unordered_set<std::string> terms_;
  std::unordered_set<std::string> words_;
};

// Keeps the baseline transcript and takes from the medical decode only local, well-supported
// corrections towards the given vocabulary terms. Every refusal yields the baseline unchanged.
std::string reconcile_medical_transcript(std::string_view baseline, std::string_view medical,
                                         const std::vector<std::string>& terms, const MedicalTermCatalog& catalog);

}  // namespace qh::audio_toolkit
