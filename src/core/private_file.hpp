#pragma once

// Small file helpers shared by the modules that keep private files: whole-file replacement through
// a temporary file, creation of a file that must not exist yet, reading without following links,
// and descriptors of files opened without following links.
// core/private_file.cpp on POSIX systems; platform/windows/private_file.cpp in the Windows build,
// where a mode without group or other bits means an owner-only access list and a descriptor is
// one of the C runtime's (its _write and _close take it).

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qh {

// Why a file operation failed: the step, the C library's error number (ENOENT, EEXIST, ...; the
// Windows build maps its system errors to them) and the file the step worked on.
// Callers turn it into their own user-facing text.
struct FileFault {
  enum class Step { Open, Read, Write, Sync, Replace, Remove, Lock };
  Step step;
  int code;
  std::filesystem::path path;

  // The OS text for `code` (as strerror gives it).
  std::string reason() const;
};

template <class T>
using FileResult = std::expected<T, FileFault>;

// The failed answer of a file operation.
inline std::unexpected<FileFault> file_fault(FileFault::Step step, int code, const std::filesystem::path& path) {
  return std::unexpected(FileFault{step, code, path});
}

struct AtomicWriteOptions {
  mode_t mode = 0600;
  // The temporary file, in the target's directory; empty means the target's path plus ".tmp".
  std::filesystem::path temporary;
};

// Replaces `target` as a whole: any stale temporary is removed, a fresh one is created (never
// following a link), written in full, synced and renamed over the target. On failure the temporary
// is removed and the target is left as it was. Faults of the Open, Write and Sync steps name the
// temporary; a Replace fault names the target.
FileResult<void> write_file_atomically(const std::filesystem::path& target, std::string_view data,
                                       const AtomicWriteOptions& options = {});

// Creates `path`, which must not exist yet (Open fault with EEXIST otherwise), writes `data` in
// full and syncs it. A file that could not be written completely is removed again.
FileResult<void> write_new_file(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Reads the whole file without following a link at `path`. With `max_bytes`, reading stops once
// more than that many bytes are held (the answer then holds max_bytes + 1 bytes), so a caller can
// refuse an oversized file without reading all of it.
FileResult<std::string> read_file_nofollow(const std::filesystem::path& path,
                                           std::optional<std::size_t> max_bytes = std::nullopt);

// Writes all of `data` to an open file; answers 0 or the OS error number.
int write_all(int fd, std::string_view data);

// How `open_file_nofollow` opens a file.
enum class OpenMode {
  Read,       // an existing file, for reading
  Update,     // reading and writing; created when missing, kept as it is otherwise
  Truncate,   // writing from the start; created when missing, emptied otherwise
  Append,     // writing at the end; created when missing
  Overwrite,  // writing over an existing file from its start, never created nor emptied (without
              // waiting for a reader, should the path be a pipe or a device)
  CreateNew,  // writing a file that must not exist yet (an Open fault with EEXIST otherwise)
};

// Opens `path` without following a link at it (an Open fault with ELOOP for a link); the
// descriptor is not inherited by child processes. A file this creates gets `mode`; an existing
// file keeps its own. Close the descriptor with `close_file`.
FileResult<int> open_file_nofollow(const std::filesystem::path& path, OpenMode how, mode_t mode = 0600);

// Closes a descriptor; answers 0 or the OS error number (what was written may not have reached
// the disk).
int close_file(int fd);

// Writes what the system still holds of an open file to the disk; answers 0 or the OS error number.
int sync_file(int fd);

// Whether an open descriptor is a regular file (not a directory, a device or a pipe).
bool is_regular_file(int fd);

// Removes the file (or the link itself) at `path`; a Remove fault otherwise (ENOENT when nothing
// is there).
FileResult<void> remove_file(const std::filesystem::path& path);

// The current UTC time as "YYYYMMDDTHHMMSSZ", for names of files kept aside.
std::string utc_stamp();

}  // namespace qh
