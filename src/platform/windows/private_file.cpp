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
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>

#include "core/private_file.hpp"
#include "platform/windows/file_errors.hpp"
#include "platform/windows/owner_only_security.hpp"

namespace qh {

namespace platform::windows {

int errno_of(std::uint32_t error) {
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
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    default:
      return EIO;
  }
}

std::unexpected<FileFault> last_file_fault(FileFault::Step step, const std::filesystem::path& path) {
  return file_fault(step, errno_of(::GetLastError()), path);
}

bool is_link_handle(void* handle) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) return false;
  return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(info.ReparseTag);
}

}  // namespace platform::windows

namespace {

using platform::windows::errno_of;
using platform::windows::is_link_handle;
using platform::windows::last_file_fault;
using platform::windows::OwnerOnlySecurity;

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
    if (security == nullptr) return file_fault(FileFault::Step::Open, errno_of(owner_only.error()), path);
  }
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_file_fault(FileFault::Step::Open, path);
  if (const DWORD e = write_handle(file, data); e != 0) {
    ::CloseHandle(file);
    ::DeleteFileW(path.c_str());
    return file_fault(FileFault::Step::Write, errno_of(e), path);
  }
  if (!::FlushFileBuffers(file)) {
    const DWORD e = ::GetLastError();
    ::CloseHandle(file);
    ::DeleteFileW(path.c_str());
    return file_fault(FileFault::Step::Sync, errno_of(e), path);
  }
  if (!::CloseHandle(file)) {
    const DWORD e = ::GetLastError();
    ::DeleteFileW(path.c_str());
    return file_fault(FileFault::Step::Sync, errno_of(e), path);
  }
  return {};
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
    return file_fault(FileFault::Step::Replace, errno_of(e), target);
  }
  return {};
}

FileResult<void> write_new_file(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  return create_and_fill(path, data, mode);
}

FileResult<std::string> read_file_nofollow(const std::filesystem::path& path, std::optional<std::size_t> max_bytes) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_file_fault(FileFault::Step::Open, path);
  if (is_link_handle(file)) {
    ::CloseHandle(file);
    return file_fault(FileFault::Step::Open, ELOOP, path);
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
      return file_fault(FileFault::Step::Read, errno_of(e), path);
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  ::CloseHandle(file);
  return data;
}

FileResult<int> open_file_nofollow(const std::filesystem::path& path, OpenMode how, mode_t mode) {
  DWORD access = GENERIC_WRITE;
  DWORD disposition = OPEN_ALWAYS;
  int flags = _O_BINARY | _O_NOINHERIT;
  switch (how) {
    case OpenMode::Read:
      access = GENERIC_READ;
      disposition = OPEN_EXISTING;
      flags |= _O_RDONLY;
      break;
    case OpenMode::Update:
      access = GENERIC_READ | GENERIC_WRITE;
      flags |= _O_RDWR;
      break;
    case OpenMode::Truncate:
      flags |= _O_WRONLY;
      break;
    case OpenMode::Append:
      flags |= _O_WRONLY | _O_APPEND;
      break;
    case OpenMode::Overwrite:
      disposition = OPEN_EXISTING;
      flags |= _O_WRONLY;
      break;
    case OpenMode::CreateNew:
      disposition = CREATE_NEW;
      flags |= _O_WRONLY;
      break;
  }
  OwnerOnlySecurity owner_only;
  SECURITY_ATTRIBUTES* security = nullptr;
  if (disposition != OPEN_EXISTING && (mode & 077) == 0) {
    security = owner_only.attributes();
    if (security == nullptr) return file_fault(FileFault::Step::Open, errno_of(owner_only.error()), path);
  }
  // Shared as a POSIX descriptor is: others may read, write, rename or remove the file meanwhile.
  const HANDLE file =
      ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security, disposition,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_file_fault(FileFault::Step::Open, path);
  auto refuse = [&](int code) {
    ::CloseHandle(file);
    return file_fault(FileFault::Step::Open, code, path);
  };
  // A link at the path was opened itself: refused before anything is written to it.
  if (is_link_handle(file)) return refuse(ELOOP);
  if (how == OpenMode::Truncate) {
    FILE_END_OF_FILE_INFO end{};
    if (!::SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end))
      return refuse(errno_of(::GetLastError()));
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), flags);
  if (fd < 0) return refuse(EMFILE);
  return fd;
}

int close_file(int fd) { return ::_close(fd) == 0 ? 0 : errno; }

int sync_file(int fd) { return ::_commit(fd) == 0 ? 0 : errno; }

bool is_regular_file(int fd) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE || ::GetFileType(handle) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

FileResult<void> remove_file(const std::filesystem::path& path) {
  if (!::DeleteFileW(path.c_str())) return last_file_fault(FileFault::Step::Remove, path);
  return {};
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
