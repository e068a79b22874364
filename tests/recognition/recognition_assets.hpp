#pragma once
// Test assets made at test time: tiny models in the real file formats and spoken audio. The Windows
// build copies them from what the build machine made beforehand with the same generators
// (recognition_assets_prepared.cpp).
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace qh::test {

// Reads a 16-bit PCM or 32-bit float WAV file of one channel at 16 kHz as samples in -1..1.
Result<std::vector<float>> read_wav_16k_mono(const std::filesystem::path& path);

// Runs a generator script from tests/recognition/tools with Debian's Python.
Result<void> run_tool_script(const std::string& script, const std::vector<std::string>& args);

// Speaks `text` with espeak-ng and converts it with sox to 16 kHz mono 16-bit PCM.
Result<void> speak_to_wav(const std::string& text, const std::filesystem::path& wav);

// A tiny Whisper model (ggml file) with random weights.
Result<void> make_whisper_model(const std::filesystem::path& file);

// A tiny Parakeet model directory; `extra` are the generator's options.
Result<void> make_parakeet_model(const std::filesystem::path& dir, const std::vector<std::string>& extra = {});

}  // namespace qh::test
