// Developer command: transcribes a 16 kHz mono WAV file with a Whisper model file or a Parakeet
// model directory, printing the text (and the Whisper segments). Parakeet runs as the program runs
// it for a dictation's final pass: the TERMs bias the decoder, the two transcripts go through the
// program's medical reconciliation, and the text gets the program's spacing clean-up.
//
//   qh-transcribe-wav whisper MODEL.bin AUDIO.wav [LANGUAGE]
//   qh-transcribe-wav parakeet MODEL_DIR AUDIO.wav [TERM...]
#include <cstdio>
#include <string>
#include <vector>

#include "audio_toolkit/text.hpp"
#include "audio_toolkit/unicode.hpp"
#include "engines/whisper/backend.hpp"
#include "managers/medical_parakeet.hpp"
#include "managers/transcription.hpp"
#include "recognition_assets.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s whisper|parakeet MODEL AUDIO.wav [LANGUAGE | TERM...]\n", argv[0]);
    return 2;
  }
  const std::string engine = argv[1];
  auto samples = qh::test::read_wav_16k_mono(argv[3]);
  if (!samples) {
    std::fprintf(stderr, "%s\n", samples.error().c_str());
    return 1;
  }
  if (engine == "whisper") {
    qh::whisper::WhisperBackend backend;
    if (auto loaded = backend.load_model(argv[2]); !loaded) {
      std::fprintf(stderr, "%s\n", loaded.error().c_str());
      return 1;
    }
    qh::whisper::WhisperDecodeOptions options;
    if (argc > 4) options.language = argv[4];
    auto result = backend.transcribe(std::move(*samples), options);
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().c_str());
      return 1;
    }
    for (const auto& s : result->segments.value_or(std::vector<qh::whisper::RecognitionSegment>{})) {
      std::printf("[%.2f --> %.2f] %s\n", s.start, s.end, s.text.c_str());
    }
    std::printf("%s\n", result->text.c_str());
    return 0;
  }
  if (engine == "parakeet") {
    auto model =
        qh::medical_parakeet::MedicalParakeetModel::load(argv[2], qh::transcription::builtin_medical_reconciler());
    if (!model) {
      std::fprintf(stderr, "%s\n", model.error().c_str());
      return 1;
    }
    std::vector<std::string> terms(argv + 4, argv + argc);
    auto text = (*model)->transcribe(std::move(*samples), terms, true);
    if (!text) {
      std::fprintf(stderr, "%s\n", text.error().c_str());
      return 1;
    }
    const std::string cleaned = qh::audio_toolkit::clean_transcript_spacing(*text);
    std::printf("%s\n", std::string(qh::audio_toolkit::unicode::trim_white_space(cleaned)).c_str());
    return 0;
  }
  std::fprintf(stderr, "unknown engine %s\n", engine.c_str());
  return 2;
}
