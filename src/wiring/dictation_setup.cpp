/*
 * Builds the two dictation managers and, in a separate later step, publishes them as shared state.
 * Creation gives the chunked manager its recognizer; registration asks that manager which one it
 * uses and publishes the same object.
 */
#include "wiring/dictation_setup.hpp"

#include "managers/audio.hpp"
#include "ports/dictation_services.hpp"

namespace qh::dictation {

Result<DictationManagers> create_dictation_managers(
    const AppHandle& app, std::shared_ptr<transcription::TranscriptionManager> transcription) {
  DictationManagers m;
  m.streaming = std::make_shared<managers::streaming::StreamingManager>(app);
  // A recognizer registered before start-up (a test double) is used; else the loaded local model.
  std::shared_ptr<ChunkRecognizer> recognizer = app.state<ChunkRecognizer>();
  // With neither a registered recognizer nor a transcription manager, the pointer stays null and
  // is passed on as such.
  if (!recognizer && transcription) recognizer = make_transcription_recognizer(app, std::move(transcription));
  auto chunked = managers::chunked_transcription::ChunkedTranscriptionManager::create(app, recognizer);
  if (!chunked) return Err("Failed to initialize streaming manager: " + chunked.error());
  m.chunked = *chunked;
  return m;
}

void register_dictation_managers(const AppHandle& app, const DictationManagers& m) {
  app.manage(m.streaming);
  app.manage(m.chunked);
  if (auto recognizer = m.chunked->recognizer_in_use()) app.manage<ChunkRecognizer>(recognizer);
  // The same object under a second type, so that a lookup by the sink interface reaches it.
  app.manage<managers::audio::ChunkedAudioSink>(m.chunked);
}

}  // namespace qh::dictation
