/*
 * Reads, writes and opens files on plain descriptors, with errno carried out in a FileFault or as
 * a bare number. Both whole-file writers go through the same helper, which creates, fills, syncs
 * and closes a new file and unlinks it when a later step fails. Atomic replacement runs that
 * helper on a temporary file and then renames it over the target, so the target's name leads to
 * either the old content or the complete new one.
 */
#include "core/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace qh {

namespace {

// Creates `path` (which must not exist), writes `data`, syncs and closes it. On failure the file is
// removed again.
FileResult<void> create_and_fill(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  // O_EXCL makes creation fail when anything has the name, even a dangling link, so the unlinks
  // below remove only a file that this call created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return file_fault(FileFault::Step::Open, errno, path);
  if (const int e = write_all(fd, data); e != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return file_fault(FileFault::Step::Write, e, path);
  }
  if (::fsync(fd) != 0) {
    // errno is saved first because close and unlink may overwrite it.
    const int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return file_fault(FileFault::Step::Sync, e, path);
  }
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return file_fault(FileFault::Step::Sync, e, path);
  }
  return {};
}

}  // namespace

int write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes no bytes sets no errno, so it is reported as EIO; looping on it might
    // never end.
    if (n <= 0) return n < 0 ? errno : EIO;
    // A write may take only part of the data; the next round continues after the bytes already
    // taken.
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

std::string FileFault::reason() const { return std::strerror(code); }

FileResult<void> write_file_atomically(const std::filesystem::path& target, std::string_view data,
                                       const AtomicWriteOptions& options) {
  std::filesystem::path tmp = options.temporary;
  if (tmp.empty()) {
    tmp = target;
    tmp += ".tmp";
  }
  ::unlink(tmp.c_str());
  // The helper syncs before the rename below, so the new name is not given to content that has yet
  // to be flushed.
  if (auto created = create_and_fill(tmp, data, options.mode); !created) return created;
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return file_fault(FileFault::Step::Replace, e, target);
  }
  return {};
}

FileResult<void> write_new_file(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  return create_and_fill(path, data, mode);
}

FileResult<std::string> read_file_nofollow(const std::filesystem::path& path, std::optional<std::size_t> max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return file_fault(FileFault::Step::Open, errno, path);
  std::string data;
  char buf[4096];
  while (!max_bytes || data.size() <= *max_bytes) {
    std::size_t want = sizeof buf;
    // One byte over the limit is asked for, so the caller can tell a full file from an oversized
    // one: with a limit of 10, at most 11 bytes are read, and holding 11 ends the loop.
    if (max_bytes) want = std::min(want, *max_bytes + 1 - data.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return file_fault(FileFault::Step::Read, e, path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

FileResult<int> open_file_nofollow(const std::filesystem::path& path, OpenMode how, mode_t mode) {
  int flags = O_NOFOLLOW | O_CLOEXEC;
  switch (how) {
    case OpenMode::Read:
      flags |= O_RDONLY;
      break;
    case OpenMode::Update:
      flags |= O_RDWR | O_CREAT;
      break;
    case OpenMode::Truncate:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case OpenMode::Append:
      flags |= O_WRONLY | O_CREAT | O_APPEND;
      break;
    case OpenMode::Overwrite:
      // With O_NONBLOCK, opening a pipe that has no reader fails at once instead of waiting;
      // O_NOCTTY keeps a terminal from becoming the process's controlling one.
      flags |= O_WRONLY | O_NOCTTY | O_NONBLOCK;
      break;
    case OpenMode::CreateNew:
      flags |= O_WRONLY | O_CREAT | O_EXCL;
      break;
  }
  const int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return file_fault(FileFault::Step::Open, errno, path);
  return fd;
}

int close_file(int fd) { return ::close(fd) == 0 ? 0 : errno; }

int sync_file(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

bool is_regular_file(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

FileResult<void> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return file_fault(FileFault::Step::Remove, errno, path);
  return {};
}

std::string utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  // The result is 16 characters for a four-digit year, which fits the buffer with its null.
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace qh
