#pragma once
// Rolling chunk storage of one microphone recording: kept audio spills to raw 32-bit float files
// ("chunk_0000.raw", ...) in a fresh "quillharbor_chunks_<uuid>" directory of the temporary folder.
// The directory is created private to the user (0700) and every file 0600, opened without
// following links, because the files hold patient speech. It is held (see `HeldDirectory`) for as
// long as the recording keeps it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/private_dir.hpp"
#include "core/result.hpp"

namespace qh::audio_toolkit::audio {

// A private directory that this process holds for as long as the object lives: an exclusive hold
// of the directory itself (core/private_dir.hpp), dropped with the object or when the process
// ends, however it ends. Start-up and sign-out clear the recording folders that this user's processes left in the
// shared temporary folder; a folder some living process holds is not left over and stays.
class HeldDirectory {
 public:
  HeldDirectory() = default;

  // Creates `dir` as `create_private_directory` does, held before it carries its name: it is made
  // under a hidden name beside it, locked, and then renamed (never over an existing path), so no
  // other process can find it unheld.
  static Result<HeldDirectory> create(const std::filesystem::path& dir);
  // Takes the hold of an existing directory (never through a link); none when a living process
  // holds it.
  static Result<std::optional<HeldDirectory>> take(const std::filesystem::path& dir);

  bool held() const { return hold_.held(); }
  void release() { hold_.release(); }

 private:
  explicit HeldDirectory(PathHold hold) : hold_(std::move(hold)) {}
  PathHold hold_;
};

class ChunkStore {
 public:
  // `temp_root` defaults to the system's temporary directory.
  explicit ChunkStore(std::optional<std::filesystem::path> temp_root = std::nullopt)
      : temp_root_(std::move(temp_root)) {}

  // Starts a recording: removes the previous files and directory and creates a new directory.
  void prepare();
  // Writes one chunk file; on failure nothing is listed and the counter stays.
  Result<void> spill(std::span<const float> samples);
  // Appends the samples of every listed file, in creation order (unreadable files are skipped).
  void read_all(std::vector<float>& out) const;
  // Deletes the files and the directory; the counter is left alone.
  void clear();

  const std::vector<std::filesystem::path>& files() const { return files_; }
  const std::optional<std::filesystem::path>& directory() const { return directory_; }
  std::uint32_t chunk_counter() const { return chunk_counter_; }

  static std::string file_name(std::uint32_t counter);

 private:
  std::vector<std::filesystem::path> files_;
  std::optional<std::filesystem::path> directory_;
  HeldDirectory held_;
  std::uint32_t chunk_counter_ = 0;
  std::optional<std::filesystem::path> temp_root_;
};

// Creates `dir` (not its parents) as a private directory: mode 0700, owned by this user, not a link.
Result<void> create_private_directory(const std::filesystem::path& dir);
// Opens `path` for writing (created 0600 or truncated) without following a link; close the
// descriptor with `close_file` (core/private_file.hpp).
Result<int> open_private_file_for_write(const std::filesystem::path& path);

}  // namespace qh::audio_toolkit::audio
