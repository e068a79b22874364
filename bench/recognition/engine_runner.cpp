// Our Whisper engine as a program of its own, for timing it as a whole process beside
// whisper-cli: loads the model, transcribes a 16 kHz mono WAV file in English with the engine's
// decoding parameters and prints the text. The language is given, as whisper-cli is given it, so
// that neither side runs language detection.
//
//   qh-whisper-engine-runner MODEL.bin AUDIO.wav [LANGUAGE]   (default: en)
#include <cstdio>

#include "engines/whisper/backend.hpp"
#include "recognition_assets.hpp"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s MODEL.bin AUDIO.wav [LANGUAGE]\n", argv[0]);
    return 2;
  }
  auto samples = qh::test::read_wav_16k_mono(argv[2]);
  if (!samples) {
    std::fprintf(stderr, "%s\n", samples.error().c_str());
    return 1;
  }
  qh::whisper::WhisperBackend backend;
  if (auto loaded = backend.load_model(argv[1]); !loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return 1;
  }
  auto result = backend.transcribe(std::move(*samples),
                                   qh::whisper::WhisperDecodeOptions{.language = argc == 4 ? argv[3] : "en"});
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  std::printf("%s\n", result->text.c_str());
  return 0;
}
