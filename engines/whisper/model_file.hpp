#pragma once
// Checks a Whisper ggml model file before the library reads it: the library trusts the sizes in
// the file, so a truncated or malformed download must be refused here with a clear error.
#include <filesystem>
#include <span>

#include "core/result.hpp"
#include "platform/mapped_file.hpp"

namespace qh::whisper {

Result<void> check_model_file(const std::filesystem::path& path);

// The checked file, mapped: the library loads the model from the same bytes the check read.
Result<platform::MappedFile> read_model_file(const std::filesystem::path& path);

// The same check over the file's bytes.
Result<void> check_model_bytes(std::span<const unsigned char> data);

}  // namespace qh::whisper
