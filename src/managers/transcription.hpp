#pragma once
// The single owner of the loaded local speech model: loads one model at a time from the model
// catalog, unloads it on request, when idle or right after a final recognition, announces every
// change with "model-state-changed", and turns 16 kHz mono samples into text.
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "audio_toolkit/medical_vocabulary.hpp"
#include "audio_toolkit/text.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "engines/whisper/backend.hpp"
#include "managers/medical_parakeet.hpp"
#include "platform/app_handle.hpp"

namespace qh::transcription {

// The engine of a catalog entry.
enum class EngineType { Whisper, Parakeet, Quillharbor, Uzu };

// What the manager reads of a catalog entry.
struct ModelEntry {
  std::string id;
  std::string name;
  bool is_downloaded = false;
  EngineType engine_type = EngineType::Whisper;
};

// The model catalog as the manager uses it (the model manager provides it).
class ModelCatalog {
 public:
  virtual ~ModelCatalog() = default;
  virtual std::optional<ModelEntry> get_model_info(const std::string& id) const = 0;
  // The location of a complete downloaded model, or the catalog's error text.
  virtual Result<std::filesystem::path> get_model_path(const std::string& id) const = 0;
};

// The settings fields the manager reads, taken afresh from the settings store at every use.
struct TranscriptionSettings {
  std::string selected_model;
  std::string selected_language = "auto";
  bool translate_to_english = false;
  std::vector<std::string> custom_words;
  std::string medical_specialty = "general";
  // From `model_unload_timeout`: "immediately" unloads after each final recognition; the timed
  // values give the idle limit; "never" gives neither.
  bool unload_immediately = false;
  std::optional<std::chrono::milliseconds> idle_limit;
};

struct RecognitionOptions {
  std::string model_id;
  std::string language;
  medical_vocabulary::BiasingTerms biasing_terms;
  bool translate = false;
};

// What the manager needs from its neighbours.
struct Services {
  std::shared_ptr<ModelCatalog> catalog;
  std::function<TranscriptionSettings()> read_settings;
  // Text clean-up applied to every recognised text; the text-formatting function when empty.
  std::function<std::string(std::string_view)> clean_transcript_spacing;
  // Merge of the baseline and the vocabulary-biased Parakeet text; the text-formatting
  // reconciliation over the built-in catalog when empty.
  medical_parakeet::Reconciler reconcile_medical_transcript;
  Clock* clock = &SystemClock::instance();
};

struct CloudRecognizer {};
using LoadedRecognizer = std::variant<std::unique_ptr<whisper::WhisperBackend>,
                                      std::unique_ptr<medical_parakeet::MedicalParakeetModel>, CloudRecognizer>;

// The built-in catalog as the medical reconciliation reads it (built once).
const audio_toolkit::MedicalTermCatalog& medical_term_catalog();
// The reconciliation of Parakeet's plain and vocabulary-biased transcripts that the program runs:
// the text-formatting reconciliation over the built-in catalog.
medical_parakeet::Reconciler builtin_medical_reconciler();

std::optional<std::string> build_whisper_prompt(const medical_vocabulary::BiasingTerms& terms);
RecognitionOptions recognition_options(const TranscriptionSettings& settings);

class TranscriptionManager {
 public:
  static constexpr std::chrono::seconds kWatchInterval{10};

  // Starts the idle watcher and loads the selected model (a failed load leaves it empty).
  // Fails only when the watcher thread cannot be started.
  static Result<std::shared_ptr<TranscriptionManager>> create(AppHandle app, Services services);
  ~TranscriptionManager();

  Status load_model(const std::string& model_id);
  void unload_model();
  bool is_model_loaded() const;
  std::optional<std::string> current_model_id() const;

  // Text, no text (the caller stopped wanting the result), or an error text.
  Result<std::optional<std::string>> transcribe(std::vector<float> samples, const RecognitionOptions& options,
                                                bool final_pass, const std::function<bool()>& still_wanted);
  // Whether the model of `options` is loaded and recognises several windows in one pass (Whisper).
  bool recognises_together(const RecognitionOptions& options) const;
  // Several windows in one pass of the loaded Whisper model, one text per window in order; the
  // same cleaning as `transcribe` for each, and the same unloading after it.
  Result<std::optional<std::vector<std::string>>> transcribe_together(std::vector<std::vector<float>> windows,
                                                                      const RecognitionOptions& options,
                                                                      const std::function<bool()>& still_wanted);

  RecognitionOptions recognition_options(const TranscriptionSettings& settings) const {
    return transcription::recognition_options(settings);
  }

  // Asks the idle watcher to end at its next wake-up (the destructor waits for it).
  void begin_shutdown();
  // Asks the idle watcher to end and waits for its thread (the destructor does the same).
  void shutdown();

 private:
  TranscriptionManager(AppHandle app, Services services);
  Status run_loading_steps(const std::string& model_id);
  void run_unloading_steps();
  void run_idle_watcher();
  void wait_for_next_watch();
  void emit_state(const char* event_type, const std::optional<std::string>& model_id,
                  const std::optional<std::string>& model_name, const std::optional<std::string>& error) const;
  std::uint64_t now_ms() const;

  AppHandle app_;
  Services services_;
  std::mutex load_lock_;
  // The loaded recognizer and the id of its model change together, under this one lock.
  struct Slot {
    std::optional<LoadedRecognizer> recognizer;
    std::optional<std::string> model_id;
  };
  mutable std::mutex slot_mutex_;
  Slot slot_;
  std::atomic<std::uint64_t> last_use_{0};
  std::atomic<bool> shutdown_{false};
  std::mutex watcher_wake_mutex_;
  std::condition_variable watcher_wake_;
  std::mutex watcher_mutex_;
  std::optional<std::thread> watcher_;
};

}  // namespace qh::transcription
