// The Windows build's private files (core/private_file.hpp): the same guarantees as the POSIX
// code through the Win32 file API.
//
// - A mode without group or other bits (0600, the default) creates the file with an owner-only
//   DACL (platform/windows/owner_only_security.hpp); any other mode lets the file inherit its
//   directory's access list, as an ordinary file does.
// - Creation never follows a link: CREATE_NEW fails on anything at the path, a link included, and
//   FILE_FLAG_OPEN_REPARSE_POINT opens the link itself. Reading refuses a symbolic link or a
//   junction at the path with ELOOP, as O_NOFOLLOW does.
// - Syncing is FlushFileBuffers; the replacement is MoveFileExW with MOVEFILE_REPLACE_EXISTING and
//   MOVEFILE_WRITE_THROUGH, which carries the temporary's access list over to the target.
// - FileFault::code keeps the C library's error numbers (ENOENT, EEXIST, ...), which callers compare
//   against: Win32 errors are mapped to the nearest one.

#include <windows.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>

#include "core/private_file.hpp"
#include "platform/windows/owner_only_security.hpp"

namespace qh {

namespace {

using platform::windows::OwnerOnlySecurity;

int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    default:
      return EIO;
  }
}

std::unexpected<FileFault> fault(FileFault::Step step, int code, const std::filesystem::path& path) {
  return std::unexpected(FileFault{step, code, path});
}

std::unexpected<FileFault> last_fault(FileFault::Step step, const std::filesystem::path& path) {
  return fault(step, errno_of(::GetLastError()), path);
}

// Writes all of `data`; answers 0 or the Win32 error.
DWORD write_handle(HANDLE file, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, data.data() + done, want, &written, nullptr)) return ::GetLastError();
    if (written == 0) return ERROR_WRITE_FAULT;
    done += written;
  }
  return 0;
}

// Creates `path` (which must not exist), writes `data`, flushes and closes it. On failure the
// file is removed again.
FileResult<void> create_and_fill(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  OwnerOnlySecurity owner_only;
  SECURITY_ATTRIBUTES* security = nullptr;
  if ((mode & 077) == 0) {
    security = owner_only.attributes();
    if (security == nullptr) return fault(FileFault::Step::Open, errno_of(owner_only.error()), path);
  }
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_fault(FileFault::Step::Open, path);
  if (const DWORD e = write_handle(file, data); e != 0) {
    ::CloseHandle(file);
    ::DeleteFileW(path.c_str());
    return fault(FileFault::Step::Write, errno_of(e), path);
  }
  if (!::FlushFileBuffers(file)) {
    const DWORD e = ::GetLastError();
    ::CloseHandle(file);
    ::DeleteFileW(path.c_str());
    return fault(FileFault::Step::Sync, errno_of(e), path);
  }
  if (!::CloseHandle(file)) {
    const DWORD e = ::GetLastError();
    ::DeleteFileW(path.c_str());
    return fault(FileFault::Step::Sync, errno_of(e), path);
  }
  return {};
}

// A symbolic link, a junction or another reparse point that names something else.
bool is_link(HANDLE file) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(file, FileAttributeTagInfo, &info, sizeof info)) return false;
  return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(info.ReparseTag);
}

}  // namespace

int write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const unsigned want = static_cast<unsigned>(std::min<std::size_t>(data.size() - done, 1u << 30));
    const int n = ::_write(fd, data.data() + done, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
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
  ::DeleteFileW(tmp.c_str());
  if (auto created = create_and_fill(tmp, data, options.mode); !created) return created;
  if (!::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD e = ::GetLastError();
    ::DeleteFileW(tmp.c_str());
    return fault(FileFault::Step::Replace, errno_of(e), target);
  }
  return {};
}

FileResult<void> write_new_file(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  return create_and_fill(path, data, mode);
}

FileResult<std::string> read_file_nofollow(const std::filesystem::path& path, std::optional<std::size_t> max_bytes) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_fault(FileFault::Step::Open, path);
  if (is_link(file)) {
    ::CloseHandle(file);
    return fault(FileFault::Step::Open, ELOOP, path);
  }
  std::string data;
  char buf[4096];
  while (!max_bytes || data.size() <= *max_bytes) {
    DWORD want = sizeof buf;
    if (max_bytes) want = static_cast<DWORD>(std::min<std::size_t>(want, *max_bytes + 1 - data.size()));
    DWORD n = 0;
    if (!::ReadFile(file, buf, want, &n, nullptr)) {
      const DWORD e = ::GetLastError();
      ::CloseHandle(file);
      return fault(FileFault::Step::Read, errno_of(e), path);
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  ::CloseHandle(file);
  return data;
}

std::string utc_stamp() {
  SYSTEMTIME now{};
  ::GetSystemTime(&now);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u%02u%02uT%02u%02u%02uZ", now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
                now.wSecond);
  return buf;
}

}  // namespace qh
