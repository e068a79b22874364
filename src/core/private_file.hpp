#pragma once

// Small file helpers shared by the modules that keep private files: whole-file replacement through
// a temporary file, creation of a file that must not exist yet, and reading without following links.
// core/private_file.cpp on POSIX systems; platform/windows/private_file.cpp in the Windows build,
// where a mode without group or other bits means an owner-only access list.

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
  enum class Step { Open, Read, Write, Sync, Replace };
  Step step;
  int code;
  std::filesystem::path path;

  // The OS text for `code` (as strerror gives it).
  std::string reason() const;
};

template <class T>
using FileResult = std::expected<T, FileFault>;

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

// The current UTC time as "YYYYMMDDTHHMMSSZ", for names of files kept aside.
std::string utc_stamp();

}  // namespace qh
