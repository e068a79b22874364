#pragma once
// Removal of temporary recording data and of a user's local data files. A missing path is
// success, links are never followed or deleted, a path of the wrong kind is refused rather than
// deleted, temporary recordings are overwritten before they are deleted (`secure`), and every
// failure is collected into one error ("; "-joined) while the rest of the clean-up goes on.
//
// The spill folders of microphone recordings ("quillharbor_chunks_*") sit in the shared temporary
// folder, where anyone can create a name with that prefix: only plain folders owned by this user
// and closed to others are removed; anything else is refused and left alone. A folder that a living
// process holds (`audio_toolkit::audio::HeldDirectory`) is in use and stays.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace qh {
class AppHandle;
}

namespace qh::cleanup {

inline constexpr std::string_view kChunkDirPrefix = "quillharbor_chunks_";

// Removes a directory tree; the first failure inside it stops the walk and is returned.
Status remove_dir_recursive_safely(const std::filesystem::path& path, bool secure);
// Deletes one file.
Status remove_file_safely(const std::filesystem::path& path, bool secure);

void push_cleanup_error(const Status& status, std::vector<std::string>& errors);
Status combine_cleanup_errors(const std::vector<std::string>& errors);

// The spill folders in `temp_root` (the system temporary folder when none).
Status cleanup_temp_chunk_dirs(const std::optional<std::filesystem::path>& temp_root = std::nullopt);
// Start-up and quit: the spill folders and every user's "tmp" folder.
Status cleanup_temporary_files(const std::filesystem::path& app_data_dir,
                               const std::optional<std::filesystem::path>& temp_root = std::nullopt);
Status cleanup_temporary_files(const AppHandle& app);

// <app data>/users/<user id>, or "Invalid user ID".
Result<std::filesystem::path> user_data_dir(const std::filesystem::path& app_data_dir, std::string_view user_id);
Status cleanup_user_temp_dir(const std::filesystem::path& app_data_dir, std::string_view user_id);
// "history.db" (with "-wal", "-shm"), "recordings" and "tmp" of the user.
Status delete_user_data_files(const std::filesystem::path& app_data_dir, std::string_view user_id);

}  // namespace qh::cleanup
