/*
 * Wraps the POSIX calls for examining, creating, restricting and renaming paths, and turns each
 * failure into a fault that carries the step and errno. Examination goes through lstat, so a link
 * is reported as a link. A hold is a locked descriptor whose lifetime is that of its PathHold
 * object.
 */
#include "core/private_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qh {

namespace {

PathKind kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return PathKind::Link;
  if (S_ISDIR(mode)) return PathKind::Directory;
  if (S_ISREG(mode)) return PathKind::File;
  return PathKind::Other;
}

}  // namespace

FileResult<PathStatus> examine_nofollow(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT becomes the default status, whose kind is Missing; a path that runs through a
    // plain file gives ENOTDIR and stays a fault.
    if (errno == ENOENT) return PathStatus{};
    return file_fault(FileFault::Step::Open, errno, path);
  }
  PathStatus status;
  status.kind = kind_of(st.st_mode);
  status.size = static_cast<std::uint64_t>(st.st_size);
  status.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  status.owned_by_user = st.st_uid == ::geteuid();
  // Mode 0750 gives 0750 & 077 = 050, so others may enter, while the two write bits (022) are
  // clear, so they may not write.
  status.others_may_enter = (st.st_mode & 077) != 0;
  status.others_may_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return status;
}

FileResult<FileIdentity> identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return file_fault(FileFault::Step::Open, errno, {});
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

FileResult<void> make_owner_only(const std::filesystem::path& path, PathKind kind) {
  // fchmodat cannot refuse a link on Linux; a link is found first, as the callers examine first.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return file_fault(FileFault::Step::Open, errno, path);
  if (S_ISLNK(st.st_mode)) return file_fault(FileFault::Step::Open, ELOOP, path);
  if (::chmod(path.c_str(), kind == PathKind::Directory ? 0700 : 0600) != 0) {
    return file_fault(FileFault::Step::Write, errno, path);
  }
  return {};
}

FileResult<void> make_private_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return file_fault(FileFault::Step::Open, errno, path);
  return {};
}

FileResult<void> remove_directory(const std::filesystem::path& path) {
  if (::rmdir(path.c_str()) != 0) return file_fault(FileFault::Step::Remove, errno, path);
  return {};
}

FileResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The kernel checks for an existing target and renames in one step, so nothing can appear at the
  // target between a check and the rename.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return file_fault(FileFault::Step::Replace, errno, to);
  }
  return {};
}

// The hold is an exclusive flock on a descriptor of the path; the descriptor is not inherited by
// children, which would otherwise keep the hold after this process ended.
FileResult<std::optional<PathHold>> PathHold::take(const std::filesystem::path& path, Target target) {
  const int fd = target == Target::Directory ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                             : ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return file_fault(FileFault::Step::Open, errno, path);
  // From here the object owns the descriptor, so the early returns below close it, after errno has
  // been read into the fault.
  PathHold hold(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // LOCK_NB makes flock answer at once; EWOULDBLOCK means another descriptor has the lock, which
    // is an empty answer and not a fault.
    if (errno == EWOULDBLOCK) return std::optional<PathHold>();
    return file_fault(FileFault::Step::Lock, errno, path);
  }
  // The move leaves the local object without a handle; otherwise its destructor would close the
  // descriptor and drop the lock just taken.
  return std::optional<PathHold>(std::move(hold));
}

void PathHold::release() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
  // Forgetting the handle makes a second release do nothing, where it could otherwise close an
  // unrelated file that has since been given the same number.
  handle_ = kNone;
}

}  // namespace qh
