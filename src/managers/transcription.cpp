/*
 * Keeps at most one speech recognizer in memory and runs windows of samples through it. A
 * single-window recognition compares the slot's model id with the id in its options, loads that
 * model when they differ, decodes while holding the slot lock, then cleans and trims the text. The
 * recognizer and its id change together under that lock, so a status query waits for a decode in
 * progress. A watcher thread wakes at intervals and unloads the model once the last recognition
 * lies further back than the idle limit. It works on the manager through a plain pointer, so
 * teardown has to end it first.
 */
#include "managers/transcription.hpp"

#include <system_error>
#include <unordered_set>

#include "audio_toolkit/text.hpp"
#include "audio_toolkit/unicode.hpp"
#include "core/log.hpp"

namespace qh::transcription {

namespace unicode = audio_toolkit::unicode;

namespace {

constexpr const char* kLogTarget = "managers::transcription";
// Compared with std::string sizes, so it bounds bytes and not letters: in UTF-8 an accented letter
// uses up two of them.
constexpr std::size_t kMaxPromptBytes = 220;
constexpr float kNoSpeechThreshold = 0.2f;

// Merges several lambdas into one callable so that std::visit picks the branch by the type held. A
// new alternative in LoadedRecognizer without a lambda of its own then fails to compile instead of
// being passed over.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Walks the prompt terms in their given order and keeps those that also stand, spelled exactly
// alike, among the decoder terms. When nothing is left it answers no prompt at all rather than an
// empty one.
std::optional<std::string> build_whisper_prompt(const medical_vocabulary::BiasingTerms& terms) {
  const std::unordered_set<std::string> decoder(terms.decoder_terms.begin(), terms.decoder_terms.end());
  std::string prompt;
  std::unordered_set<std::string> seen;
  for (const auto& term : terms.prompt_terms) {
    if (!decoder.contains(term)) continue;
    // Duplicates are found without regard to case, and the first spelling wins: "Aspirin" followed
    // by "aspirin" adds one entry.
    if (!seen.insert(unicode::to_lower(term)).second) continue;
    // The two bytes of the separator are counted for the first term as well, which may therefore
    // have 218 bytes at most. With 210 bytes collected, a term of 8 still fits (210 + 2 + 8 = 220)
    // and one of 9 ends the loop. Stopping here instead of skipping means that a later, shorter
    // term never takes the place of an earlier one.
    if (prompt.size() + 2 + term.size() > kMaxPromptBytes) break;
    if (!prompt.empty()) prompt += ", ";
    prompt += term;
  }
  if (prompt.empty()) return std::nullopt;
  return prompt;
}

RecognitionOptions recognition_options(const TranscriptionSettings& settings) {
  return RecognitionOptions{
      .model_id = settings.selected_model,
      .language = settings.selected_language,
      .biasing_terms = medical_vocabulary::biasing_terms_for(settings.medical_specialty, settings.selected_language,
                                                             settings.custom_words),
      .translate = settings.translate_to_english,
  };
}

const audio_toolkit::MedicalTermCatalog& medical_term_catalog() {
  // A function-local static is built by the first call, even when several threads arrive at once,
  // and later calls share it. The reference may therefore be kept while the program runs.
  static const audio_toolkit::MedicalTermCatalog catalog(medical_vocabulary::catalog_entry_texts());
  return catalog;
}

medical_parakeet::Reconciler builtin_medical_reconciler() {
  // Captures nothing and asks for the catalog when it runs, so making the reconciler does not yet
  // build the catalog.
  return [](std::string_view baseline, std::string_view biased, const std::vector<std::string>& terms) {
    return audio_toolkit::reconcile_medical_transcript(baseline, biased, terms, medical_term_catalog());
  };
}

TranscriptionManager::TranscriptionManager(AppHandle app, Services services)
    : app_(std::move(app)), services_(std::move(services)) {
  if (!services_.clean_transcript_spacing) services_.clean_transcript_spacing = audio_toolkit::clean_transcript_spacing;
  if (!services_.reconcile_medical_transcript) services_.reconcile_medical_transcript = builtin_medical_reconciler();
  // Idle time counts from construction. Left at zero, the first round of the watcher would measure
  // the time since the epoch and unload a model that was only just loaded.
  last_use_ = now_ms();
}

Result<std::shared_ptr<TranscriptionManager>> TranscriptionManager::create(AppHandle app, Services services) {
  // The constructor is private, which rules out std::make_shared here.
  auto manager = std::shared_ptr<TranscriptionManager>(new TranscriptionManager(std::move(app), std::move(services)));
  try {
    std::lock_guard lock(manager->watcher_mutex_);
    // The thread gets a plain pointer on purpose: a shared_ptr held by the thread would keep the
    // manager alive, and the destructor that ends the thread would not run.
    manager->watcher_.emplace([raw = manager.get()] { raw->run_idle_watcher(); });
  } catch (const std::system_error& e) {
    return Err(std::string("Could not start the idle watcher: ") + e.what());
  }
  // The load result is dropped so that start-up succeeds without a usable model; `transcribe`
  // tries to load again when text is wanted.
  const auto settings = manager->services_.read_settings();
  (void)manager->load_model(settings.selected_model);
  return manager;
}

TranscriptionManager::~TranscriptionManager() {
  QH_DEBUG(kLogTarget, "Shutting down TranscriptionManager");
  shutdown();
}

// May be called more than once. The thread handle is swapped out under the lock, so one caller
// gets it to join and a later call, such as the one from the destructor, finds nothing left to do.
void TranscriptionManager::shutdown() {
  begin_shutdown();
  std::optional<std::thread> watcher;
  {
    std::lock_guard lock(watcher_mutex_);
    watcher.swap(watcher_);
  }
  if (watcher && watcher->joinable()) {
    // A thread cannot join itself; std::thread::join would throw when shutdown runs on the watcher
    // thread.
    if (watcher->get_id() == std::this_thread::get_id()) {
      watcher->detach();
    } else {
      watcher->join();
      QH_DEBUG(kLogTarget, "Idle watcher thread joined successfully");
    }
  }
}

void TranscriptionManager::begin_shutdown() {
  {
    std::lock_guard lock(watcher_wake_mutex_);
    // Set under the wake mutex although it is atomic. Otherwise the change could fall between the
    // watcher's check of the flag and its going to sleep, the notification would be lost, and
    // joining would take up to a whole interval.
    shutdown_ = true;
  }
  watcher_wake_.notify_all();
}

void TranscriptionManager::wait_for_next_watch() {
  // On the system clock the wait ends early when the manager shuts down, so that shutting down
  // never waits for a whole interval; a test clock is driven by hand.
  if (services_.clock == &SystemClock::instance()) {
    std::unique_lock lock(watcher_wake_mutex_);
    // The predicate is checked before sleeping, so a shutdown that was already requested returns
    // at once, and a spurious wake-up goes back to waiting.
    watcher_wake_.wait_for(lock, kWatchInterval, [this] { return shutdown_.load(); });
    return;
  }
  services_.clock->sleep_for(kWatchInterval);
}

std::uint64_t TranscriptionManager::now_ms() const {
  const auto since_epoch = services_.clock->system_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // number: -1 would become 18446744073709551615.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void TranscriptionManager::emit_state(const char* event_type, const std::optional<std::string>& model_id,
                                      const std::optional<std::string>& model_name,
                                      const std::optional<std::string>& error) const {
  // Absent values are sent as null instead of being left out, so listeners find the same four keys
  // in every event.
  ojson payload = ojson::object();
  payload["event_type"] = event_type;
  payload["model_id"] = model_id ? ojson(*model_id) : ojson(nullptr);
  payload["model_name"] = model_name ? ojson(*model_name) : ojson(nullptr);
  payload["error"] = error ? ojson(*error) : ojson(nullptr);
  try {
    app_.emit("model-state-changed", payload);
  } catch (...) {
    // A failed emission is ignored.
  }
}

Status TranscriptionManager::load_model(const std::string& model_id) {
  // Keeps explicit loads and unloads from overlapping. The steps take slot_mutex_ inside this
  // lock, so code that needs both must take them in the same order.
  std::lock_guard lock(load_lock_);
  return run_loading_steps(model_id);
}

void TranscriptionManager::unload_model() {
  std::lock_guard lock(load_lock_);
  run_unloading_steps();
}

bool TranscriptionManager::is_model_loaded() const {
  std::lock_guard lock(slot_mutex_);
  return slot_.recognizer.has_value();
}

std::optional<std::string> TranscriptionManager::current_model_id() const {
  std::lock_guard lock(slot_mutex_);
  return slot_.model_id;
}

// Builds the new recognizer completely before touching the slot. A failed load therefore leaves
// the previous model in use, at the price of both being in memory for a moment.
Status TranscriptionManager::run_loading_steps(const std::string& model_id) {
  const auto start = services_.clock->steady_now();
  QH_DEBUG(kLogTarget, "Starting to load model: {}", model_id);
  emit_state("loading_started", model_id, std::nullopt, std::nullopt);

  const auto entry = services_.catalog->get_model_info(model_id);
  if (!entry) return Err("Model not found: " + model_id);
  if (entry->engine_type != EngineType::Quillharbor && !entry->is_downloaded) {
    emit_state("loading_failed", model_id, entry->name, std::string("Model not downloaded"));
    return Err("Model not downloaded");
  }

  // Holds no model. Entries that skip the branch below keep this placeholder: the slot then counts
  // as loaded, but `transcribe` answers an error for it.
  LoadedRecognizer recognizer = CloudRecognizer{};
  if (entry->engine_type != EngineType::Quillharbor) {
    const auto path = QH_TRY(services_.catalog->get_model_path(model_id));
    // Collects the error of whichever engine was tried, so that the event and the returned error
    // carry the same text.
    std::optional<std::string> failure;
    switch (entry->engine_type) {
      case EngineType::Whisper: {
        auto backend = std::make_unique<whisper::WhisperBackend>();
        if (auto loaded = backend->load_model(path); !loaded) {
          failure = "Failed to load whisper model " + model_id + ": " + loaded.error();
        } else {
          recognizer = std::move(backend);
        }
        break;
      }
      case EngineType::Parakeet: {
        auto loaded = medical_parakeet::MedicalParakeetModel::load(path, services_.reconcile_medical_transcript);
        if (!loaded) {
          failure = "Failed to load parakeet model " + model_id + ": " + loaded.error();
        } else {
          recognizer = std::move(*loaded);
        }
        break;
      }
      case EngineType::Uzu:
        failure = entry->name +
                  " is a Uzu LLM model, not a transcription model. Use it for Privacy Mode AI note generation, not "
                  "transcription.";
        break;
      case EngineType::Quillharbor:
        break;
    }
    if (failure) {
      emit_state("loading_failed", model_id, entry->name, failure);
      return Err(*failure);
    }
  }

  std::optional<LoadedRecognizer> previous;
  {
    std::lock_guard lock(slot_mutex_);
    previous.swap(slot_.recognizer);
    slot_.recognizer = std::move(recognizer);
    slot_.model_id = model_id;
  }
  previous.reset();  // the old model is freed outside the lock

  emit_state("loading_completed", model_id, entry->name, std::nullopt);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(services_.clock->steady_now() - start);
  QH_DEBUG(kLogTarget, "Successfully loaded transcription model: {} (took {}ms)", model_id, took.count());
  return {};
}

// Takes slot_mutex_ itself, so callers must have released it. The event is sent even when the slot
// was already empty.
void TranscriptionManager::run_unloading_steps() {
  const auto start = services_.clock->steady_now();
  QH_DEBUG(kLogTarget, "Starting to unload model");
  {
    std::lock_guard lock(slot_mutex_);
    if (slot_.recognizer) {
      if (auto* backend = std::get_if<std::unique_ptr<whisper::WhisperBackend>>(&*slot_.recognizer)) {
        (*backend)->unload();
      }
    }
    slot_.recognizer.reset();
    slot_.model_id.reset();
  }
  emit_state("unloaded_manually", std::nullopt, std::nullopt, std::nullopt);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(services_.clock->steady_now() - start);
  QH_DEBUG(kLogTarget, "Model unloaded manually (took {}ms)", took.count());
}

// `still_wanted` is asked before a load, after the settings are read and after the decode; an
// empty function counts as yes. A decode that has begun is not interrupted, its text is only
// thrown away.
Result<std::optional<std::string>> TranscriptionManager::transcribe(std::vector<float> samples,
                                                                    const RecognitionOptions& options, bool final_pass,
                                                                    const std::function<bool()>& still_wanted) {
  last_use_ = now_ms();
  const auto start = services_.clock->steady_now();
  QH_DEBUG(kLogTarget, "Audio vector length: {}", samples.size());
  if (samples.empty()) {
    QH_DEBUG(kLogTarget, "Empty audio vector");
    // An empty text, not a missing one: a missing value tells the caller that the result was no
    // longer wanted.
    return std::optional<std::string>(std::string());
  }
  const auto wanted = [&] { return !still_wanted || still_wanted(); };

  bool ready = false;
  {
    // Released before loading, because the loading steps lock the same non-recursive mutex to swap
    // the model in.
    std::lock_guard lock(slot_mutex_);
    ready = slot_.recognizer.has_value() && slot_.model_id == options.model_id;
  }
  if (!ready) {
    QH_INFO(kLogTarget, "Model not loaded, attempting to load: {}", options.model_id);
    if (!wanted()) return std::optional<std::string>();
    if (auto loaded = run_loading_steps(options.model_id); !loaded) {
      return Err("Failed to auto-load model '" + options.model_id + "': " + loaded.error() +
                 ". Please check that the model is downloaded and try again.");
    }
  }

  const auto settings = services_.read_settings();
  if (!wanted()) return std::optional<std::string>();

  Result<std::string> text = Err(std::string());
  {
    // Held for the whole decode so that no load or unload can free the recognizer while it works.
    std::lock_guard lock(slot_mutex_);
    // The slot is checked again because another thread may have emptied it since the lock was last
    // held.
    if (!slot_.recognizer) {
      text = Err("Model failed to load after auto-load attempt. Please check your model settings.");
    } else {
      text = std::visit(
          Overloaded{[](CloudRecognizer&) -> Result<std::string> {
                       return Err("Select an installed local speech model for transcription");
                     },
                     [&](std::unique_ptr<whisper::WhisperBackend>& backend) -> Result<std::string> {
                       whisper::WhisperDecodeOptions decode;
                       // With "auto" the language stays unset in the decode options.
                       if (options.language != "auto") decode.language = options.language;
                       decode.initial_prompt = build_whisper_prompt(options.biasing_terms);
                       decode.translate = options.translate;
                       decode.no_speech_thold = kNoSpeechThreshold;
                       // Moving the samples is fine here because std::visit runs exactly one
                       // branch.
                       auto result = backend->transcribe(std::move(samples), decode);
                       if (!result) return Err("Whisper transcription failed: " + result.error());
                       return std::move(result->text);
                     },
                     [&](std::unique_ptr<medical_parakeet::MedicalParakeetModel>& model) -> Result<std::string> {
                       auto result =
                           model->transcribe(std::move(samples), options.biasing_terms.decoder_terms, final_pass);
                       if (!result) return Err("Parakeet transcription failed: " + result.error());
                       return std::move(*result);
                     }},
          *slot_.recognizer);
    }
  }
  if (!text) return Err(text.error());
  if (!wanted()) return std::optional<std::string>();

  std::string cleaned = services_.clean_transcript_spacing ? services_.clean_transcript_spacing(*text) : *text;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(services_.clock->steady_now() - start);
  QH_DEBUG(kLogTarget, "\ntook {}ms{}", took.count(), options.translate ? " (translated)" : "");

  // Windows before the final one leave the model loaded for the next. The slot lock is already
  // free at this point, as the unloading steps need.
  if (final_pass && settings.unload_immediately) {
    QH_INFO(kLogTarget, "⚡ Immediately unloading model after transcription");
    run_unloading_steps();
  }
  // The trimmed view points into `cleaned`, so it is copied into a string of its own before that
  // local goes away.
  return std::optional<std::string>(std::string(unicode::trim_white_space(cleaned)));
}

// The answer can be outdated once the lock is released, which is why `transcribe_together` makes
// the same checks again.
bool TranscriptionManager::recognises_together(const RecognitionOptions& options) const {
  std::lock_guard lock(slot_mutex_);
  return slot_.recognizer && slot_.model_id == options.model_id &&
         std::holds_alternative<std::unique_ptr<whisper::WhisperBackend>>(*slot_.recognizer);
}

// Unlike `transcribe` this loads nothing: with an empty slot, another model or another engine, the
// error that `texts` starts with is returned. There is no final-pass flag either, so the immediate
// unload setting applies after each successful call.
Result<std::optional<std::vector<std::string>>> TranscriptionManager::transcribe_together(
    std::vector<std::vector<float>> windows, const RecognitionOptions& options,
    const std::function<bool()>& still_wanted) {
  last_use_ = now_ms();
  const auto wanted = [&] { return !still_wanted || still_wanted(); };
  const auto settings = services_.read_settings();
  if (!wanted()) return std::optional<std::vector<std::string>>();
  Result<std::vector<std::string>> texts = Err(std::string("The loaded model recognises one window at a time"));
  {
    std::lock_guard lock(slot_mutex_);
    if (slot_.recognizer && slot_.model_id == options.model_id) {
      if (auto* backend = std::get_if<std::unique_ptr<whisper::WhisperBackend>>(&*slot_.recognizer)) {
        whisper::WhisperDecodeOptions decode;
        if (options.language != "auto") decode.language = options.language;
        decode.initial_prompt = build_whisper_prompt(options.biasing_terms);
        decode.translate = options.translate;
        decode.no_speech_thold = kNoSpeechThreshold;
        texts = (*backend)->transcribe_windows(windows, decode);
        if (!texts) texts = Err("Whisper transcription failed: " + texts.error());
      }
    }
  }
  if (!texts) return Err(texts.error());
  if (!wanted()) return std::optional<std::vector<std::string>>();
  for (auto& text : *texts) {
    if (services_.clean_transcript_spacing) text = services_.clean_transcript_spacing(text);
    text = std::string(unicode::trim_white_space(text));
  }
  if (settings.unload_immediately) {
    QH_INFO(kLogTarget, "\u26a1 Immediately unloading model after transcription");
    run_unloading_steps();
  }
  return std::optional<std::vector<std::string>>(std::move(*texts));
}

void TranscriptionManager::run_idle_watcher() {
  while (!shutdown_) {
    wait_for_next_watch();
    if (shutdown_) break;
    // Read again in each round, so a changed idle limit takes effect at the next wake-up without
    // restarting the thread.
    const auto settings = services_.read_settings();
    if (!settings.idle_limit) continue;
    const std::uint64_t now = now_ms();
    const std::uint64_t last = last_use_;
    // The system clock may have been set back since the last use; the unsigned difference would
    // then wrap round to a huge idle time and unload a model in use.
    const std::uint64_t idle = now > last ? now - last : 0;
    // The limit must be exceeded, not just reached: with 300000 ms, a model idle for exactly
    // 300000 stays, and one still unused a round later, at about 310000, goes.
    if (idle > static_cast<std::uint64_t>(settings.idle_limit->count()) && is_model_loaded()) {
      const auto start = services_.clock->steady_now();
      QH_DEBUG(kLogTarget, "Starting to unload model due to inactivity");
      unload_model();
      // `unload_model` has already sent its own event, so listeners receive this one second.
      emit_state("unloaded_due_to_idle", std::nullopt, std::nullopt, std::nullopt);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(services_.clock->steady_now() - start);
      QH_DEBUG(kLogTarget, "Model unloaded due to inactivity (took {}ms)", took.count());
    }
  }
  QH_DEBUG(kLogTarget, "Idle watcher thread shutting down gracefully");
}

}  // namespace qh::transcription
