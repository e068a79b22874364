#pragma once

// What the modules that keep private folders and files need to know of a path and to do with it:
// examine it without following a link, take access away from everyone but the user, create a
// private folder, rename without replacing, and hold a folder or file against other processes.
// core/private_dir.cpp on POSIX systems; platform/windows/private_dir.cpp in the Windows build,
// where "private" means an access list that allows only the user (the same owner-only list that
// private files get) and the owner is the user's account.
// Faults are the FileFault of core/private_file.hpp.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/private_file.hpp"

namespace qh {

enum class PathKind { Missing, File, Directory, Link, Other };

// Which file a path or a descriptor reaches: the device (volume) and the file's number on it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct PathStatus {
  PathKind kind = PathKind::Missing;
  std::uint64_t size = 0;  // of a file
  FileIdentity identity;
  bool owned_by_user = false;     // the process's user owns it
  bool others_may_enter = false;  // anyone else has some access (a group or other bit)
  bool others_may_write = false;  // anyone else may change it (a group or other write bit)
};

// What is at `path`; a link there is examined itself, never followed. Nothing there (ENOENT) is
// kind Missing, not a fault; any other failure is an Open fault.
FileResult<PathStatus> examine_nofollow(const std::filesystem::path& path);

// The identity of the file an open descriptor (of `open_file_nofollow`) reaches.
FileResult<FileIdentity> identity_of(int fd);

// Takes every access away from anyone but the user: mode 0700 for a directory, 0600 otherwise.
// Never through a link (an Open fault with ELOOP).
FileResult<void> make_owner_only(const std::filesystem::path& path, PathKind kind);

// Creates the directory `path` (not its parents) private to the user: mode 0700. An Open fault
// with EEXIST when something is there already.
FileResult<void> make_private_directory(const std::filesystem::path& path);

// Removes the empty directory at `path` (a Remove fault otherwise).
FileResult<void> remove_directory(const std::filesystem::path& path);

// Renames `from` to `to` unless something is at `to` (a Replace fault with EEXIST then).
FileResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// An exclusive hold of a directory or a file across the processes of this machine, kept for as
// long as the object lives and dropped when the process ends, however it ends. Two holds of the
// same directory or file exclude each other, in one process or in two.
class PathHold {
 public:
  enum class Target {
    Directory,  // an existing directory
    File,       // a file, created (0600) when missing
  };

  PathHold() = default;
  PathHold(PathHold&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
  PathHold& operator=(PathHold&& other) noexcept {
    if (this != &other) {
      release();
      handle_ = std::exchange(other.handle_, kNone);
    }
    return *this;
  }
  PathHold(const PathHold&) = delete;
  PathHold& operator=(const PathHold&) = delete;
  ~PathHold() { release(); }

  // Takes the hold of `path` (never through a link: an Open fault with ELOOP); none when another
  // hold has it. An Open fault when the path cannot be opened, a Lock fault when the hold cannot
  // be asked for.
  static FileResult<std::optional<PathHold>> take(const std::filesystem::path& path, Target target);

  bool held() const { return handle_ != kNone; }
  void release();

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit PathHold(std::intptr_t handle) : handle_(handle) {}
  // The locked descriptor on POSIX systems; the handle of the hold's named object on Windows.
  std::intptr_t handle_ = kNone;
};

}  // namespace qh
