/*
 * Builds the streaming and chunked transcription managers of a dictation and publishes them in the
 * application state. Creation comes first, so a failure leaves nothing registered.
 */
#include "dictation_setup.hpp"

#include "dictation_services.hpp"
#include "managers/audio.hpp"

namespace qh::dictation {

Result<DictationManagers> create_dictation_managers(const AppHandle& app,
                                                    std::shared_ptr<transcription::TranscriptionManager> transcription) {
  DictationManagers m;
  m.streaming = std::make_shared<managers::streaming::StreamingManager>(app);
  // Without a transcription manager the chunked manager is created with a null recognizer.
  std::shared_ptr<ChunkRecognizer> recognizer =
      transcription ? make_transcription_recognizer(app, std::move(transcription)) : nullptr;
  auto chunked = managers::chunked_transcription::ChunkedTranscriptionManager::create(app, recognizer);
  if (!chunked) return Err("Failed to initialize streaming manager: " + chunked.error());
  m.chunked = *chunked;
  return m;
}

void register_dictation_managers(const AppHandle& app, const DictationManagers& m) {
  app.manage(m.streaming);
  app.manage(m.chunked);
  // The same object is registered a second time under the interface that audio capture looks up.
  app.manage<managers::audio::ChunkedAudioSink>(m.chunked);
}

}  // namespace qh::dictation
