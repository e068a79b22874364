/*
 * Connects the dictation's recognizer interface to the transcription manager and the settings
 * store. Options are read from the store on request and then handed back in by the caller with the
 * samples, so a settings change does not affect calls that carry earlier options. The manager is
 * held weakly: each call locks it for its own duration, and once it is gone, transcription returns
 * an error while the question about joint recognition answers no.
 */
#include "wiring/dictation_setup.hpp"

#include "platform/app_handle.hpp"
#include "platform/key_value_store.hpp"
#include "settings.hpp"
#include "wiring/settings_adapters.hpp"

namespace qh::dictation {

namespace {

// Recognition of speech windows by the loaded local model.
class TranscriptionManagerRecognizer final : public ChunkRecognizer {
 public:
  TranscriptionManagerRecognizer(std::weak_ptr<transcription::TranscriptionManager> manager,
                                 settings::SettingsStoreAccess store)
      : manager_(std::move(manager)), store_(std::move(store)) {}
  transcription::RecognitionOptions recognition_options() override {
    return transcription::recognition_options(settings::transcription_settings(settings::read_settings(store_)));
  }
  Result<std::optional<std::string>> transcribe(std::vector<float> samples,
                                                const transcription::RecognitionOptions& options, bool may_unload,
                                                const std::function<bool()>& still_wanted) override {
    auto manager = manager_.lock();
    // The local shared pointer keeps the manager alive until the call returns, even if its other
    // owners let go meanwhile.
    if (!manager) return Err(std::string("Speech recognition is unavailable"));
    return manager->transcribe(std::move(samples), options, may_unload, still_wanted);
  }
  bool recognises_together(const transcription::RecognitionOptions& options) override {
    auto manager = manager_.lock();
    return manager && manager->recognises_together(options);
  }
  Result<std::optional<std::vector<std::string>>> transcribe_together(
      std::vector<std::vector<float>> windows, const transcription::RecognitionOptions& options,
      const std::function<bool()>& still_wanted) override {
    auto manager = manager_.lock();
    if (!manager) return Err(std::string("Speech recognition is unavailable"));
    return manager->transcribe_together(std::move(windows), options, still_wanted);
  }

 private:
  std::weak_ptr<transcription::TranscriptionManager> manager_;
  settings::SettingsStoreAccess store_;
};

}  // namespace

std::shared_ptr<ChunkRecognizer> make_transcription_recognizer(
    const AppHandle& app, std::shared_ptr<transcription::TranscriptionManager> manager) {
  // The stores are looked up once, here, and not at each read of the settings.
  settings::SettingsStoreAccess store{app.state<platform::KeyValueStores>(), app.app_data_dir()};
  // The constructor turns the shared pointer into a weak one, so the recognizer by itself does not
  // keep the manager alive.
  return std::make_shared<TranscriptionManagerRecognizer>(manager, store);
}

}  // namespace qh::dictation
