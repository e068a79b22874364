#pragma once
// Start-up of the dictation sessions: the streaming and chunked managers (in this order, at their
// start-up steps) and their registration as shared objects. The neighbours' adapters that the
// dictation looks up (ports/dictation_services.hpp) are registered by their owners.

#include <memory>

#include "core/result.hpp"
#include "managers/chunked_transcription.hpp"
#include "managers/streaming.hpp"
#include "managers/transcription.hpp"
#include "platform/app_handle.hpp"
#include "ports/dictation_services.hpp"

namespace qh::dictation {

struct DictationManagers {
  std::shared_ptr<managers::streaming::StreamingManager> streaming;
  std::shared_ptr<managers::chunked_transcription::ChunkedTranscriptionManager> chunked;
};

// Fails with "Failed to initialize streaming manager: {cause}" when the chunked manager's inference
// worker cannot start.
Result<DictationManagers> create_dictation_managers(const AppHandle& app,
                                                    std::shared_ptr<transcription::TranscriptionManager> transcription);

// Recognition of speech windows by the loaded local model of `manager`; the options come from the
// settings of the store at each session start.
std::shared_ptr<ChunkRecognizer> make_transcription_recognizer(
    const AppHandle& app, std::shared_ptr<transcription::TranscriptionManager> manager);

// Registers both managers (the chunked one also as the audio manager's chunked sink).
void register_dictation_managers(const AppHandle& app, const DictationManagers& managers);

}  // namespace qh::dictation
