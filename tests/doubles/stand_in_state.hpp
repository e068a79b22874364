#pragma once
// What the stand-ins keep between runs of a first user's program (the identity provider's signing
// key and sessions, the cloud database's documents): private files in a private folder.

#include <filesystem>
#include <optional>
#include <string>

namespace qh::doubles {

// Makes `folder` (and its parents) and leaves it readable by its owner only (0700).
void make_private_folder(const std::filesystem::path& folder);

// The text of `file`, or nullopt when there is none. Throws when it exists but cannot be read.
std::optional<std::string> read_text_file(const std::filesystem::path& file);

// Replaces `file` with `text` as a whole (a temporary file renamed over it), readable by its owner
// only (0600). Throws when the write fails; the old text then stays.
void write_private_file(const std::filesystem::path& file, const std::string& text);

}  // namespace qh::doubles
