/*
 * Creates the long-lived managers one after another and returns them in one struct, leaving their
 * registration to the caller. The order follows their dependencies: the model manager feeds the
 * catalog used by transcription, the password manager goes into the notes manager, and
 * transcription goes into the dictation managers. Each step that can fail is checked before the
 * next begins, so an error returns early and the local pointers to what was already built are
 * dropped.
 */
#include "wiring/managers.hpp"

#include "clipboard.hpp"
#include "commands/llm_sidecar.hpp"
#include "managers/audio.hpp"
#include "managers/cloud_dictation.hpp"
#include "managers/last_scribe_cache.hpp"
#include "managers/local_scribes.hpp"
#include "managers/model.hpp"
#include "managers/offline_password.hpp"
#include "managers/transcription.hpp"
#include "managers/user_session.hpp"
#include "managers/uzu_sidecar.hpp"
#include "platform/app_handle.hpp"
#include "settings.hpp"
#include "wiring/dictation_setup.hpp"
#include "wiring/settings_adapters.hpp"

namespace qh::wiring {

Result<Managers> create_managers(const AppHandle& app,
                                 const std::function<std::optional<std::string>(std::string_view)>& fail) {
  // Calling an empty std::function throws, hence the test first. For example, a `fail` that
  // returns "disk full" for "model" makes the whole creation return "Failed to initialize model
  // manager: disk full".
  auto injected = [&](std::string_view manager) -> std::optional<std::string> {
    return fail ? fail(manager) : std::nullopt;
  };
  // 7a
  if (auto cause = injected("recording")) return Err("Failed to initialize recording manager: " + *cause);
  // The constructor returns no Result, so the injected cause is the only error this step can
  // return.
  auto audio = std::make_shared<managers::audio::AudioRecordingManager>(app);
  // 7b
  auto models =
      injected("model") ? Result<std::shared_ptr<ModelManager>>(Err(*injected("model"))) : ModelManager::create(app);
  if (!models) return Err("Failed to initialize model manager: " + models.error());
  // 7c
  transcription::Services services;
  // Copies the shared pointer: the catalog and the returned struct refer to one model manager.
  services.catalog = std::make_shared<model::TranscriptionCatalog>(*models);
  // A callback, not a snapshot: each call reads the settings again, so changes made after start-up
  // are seen.
  services.read_settings = [app] { return settings::transcription_settings(settings::read_settings(app)); };
  // The error is wrapped in the full Result type because both arms of the conditional need a
  // common type. With an injected cause, the real creation does not run.
  auto transcription =
      injected("transcription")
          ? Result<std::shared_ptr<transcription::TranscriptionManager>>(Err(*injected("transcription")))
          : transcription::TranscriptionManager::create(app, services);
  if (!transcription) return Err("Failed to initialize transcription manager: " + transcription.error());
  // 7d
  auto passwords = std::make_shared<OfflinePasswordManager>();
  // 7e
  auto notes = injected("local scribes") ? Result<std::shared_ptr<LocalScribesManager>>(Err(*injected("local scribes")))
                                         : LocalScribesManager::create(app.app_data_dir(), passwords);
  // The notes manager received the same password manager object that the struct returns, so both
  // sides work on one state.
  if (!notes) return Err("Failed to initialize local scribes manager: " + notes.error());
  // 7f-7g
  auto dictation = injected("streaming") ? Result<dictation::DictationManagers>(
                                               Err("Failed to initialize streaming manager: " + *injected("streaming")))
                                         : dictation::create_dictation_managers(app, *transcription);
  // Passed on without a prefix: create_dictation_managers and the injected arm above both put
  // "Failed to initialize streaming manager: " in front already.
  if (!dictation) return Err(dictation.error());
  // 7h
  auto session = std::make_shared<UserSession>(std::make_shared<clipboard::PasteShortcut>(app));
  // 7i. Local AI: the chat-completions server's manager, unavailable on this platform, and the cell
  //     of the language-model sidecar's manager (filled on the pages' request).
  auto uzu = uzu_sidecar::UzuSidecarManager::new_unavailable(std::string(uzu_sidecar::kUnavailableOnThisPlatform));
  auto llm_sidecar = std::make_shared<commands::LlmSidecarCell>();
  // 7j
  auto last_scribe = std::make_shared<LastScribeCache>();
  // 7k
  auto cloud = std::make_shared<cloud_dictation::CloudDictationManager>();
  // 7l-7m (text insertion adds its workers in its place below)
  return Managers{.audio = audio,
                  .models = *models,
                  .transcription = *transcription,
                  .streaming = dictation->streaming,
                  .chunked = dictation->chunked,
                  .passwords = passwords,
                  .notes = *notes,
                  .session = session,
                  .uzu = uzu,
                  .llm_sidecar = llm_sidecar,
                  .last_scribe = last_scribe,
                  .cloud = cloud};
}

}  // namespace qh::wiring
