// The Windows build's private folders and holds (core/private_dir.hpp) through the Win32 file and
// security API.
//
// - A path is examined through a handle opened with FILE_FLAG_OPEN_REPARSE_POINT (a link is the
//   link itself) and FILE_FLAG_BACKUP_SEMANTICS (a directory can be opened). Its owner is the
//   user's when it is the user's SID or the token's default owner (the Administrators group in an
//   elevated process). "Others" are every allowing entry of its access list for anyone but the
//   user and LocalSystem (which the system itself runs as); entries that only pass on to what is
//   made inside do not count.
// - Owner-only is the protected access list of platform/windows/owner_only_security.hpp.
// - A hold is a named event in the session's namespace whose name is the held file's identity
//   (volume serial number and file index): the first process to create it holds the file or
//   directory, and the system removes it when the last handle goes, also when the process dies.
//   Named after the identity, not the path, it still holds a directory that was renamed, and
//   takes nothing from the sharing of the directory itself (its files can be made, renamed and
//   removed as usual).

#include <windows.h>
#include <aclapi.h>
#include <io.h>

#include <cerrno>
#include <cwchar>

#include "core/private_dir.hpp"
#include "platform/windows/file_errors.hpp"
#include "platform/windows/owner_only_security.hpp"

namespace qh {

namespace {

using platform::windows::errno_of;
using platform::windows::is_link_handle;
using platform::windows::last_file_fault;
using platform::windows::OwnerOnlySecurity;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kNoFollow = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) ::CloseHandle(handle_);
  }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

HANDLE open_nofollow(const std::filesystem::path& path, DWORD access) {
  return ::CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, kNoFollow, nullptr);
}

FileIdentity identity_from(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

// Every access right that changes the file, its attributes, its access list or what a directory
// holds.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                     FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

bool same_sid(PSID sid, const std::vector<std::uint8_t>& other) {
  return !other.empty() && ::EqualSid(sid, const_cast<std::uint8_t*>(other.data()));
}

// The owner and the others' access from the handle's security descriptor.
void read_security(HANDLE handle, PathStatus& status) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    status.others_may_enter = status.others_may_write = true;  // nothing known: assume the worst
    return;
  }
  const auto user = platform::windows::current_user_sid();
  status.owned_by_user =
      owner != nullptr && (same_sid(owner, user) || same_sid(owner, platform::windows::current_default_owner_sid()));
  if (dacl == nullptr) {
    status.others_may_enter = status.others_may_write = true;  // no list: everyone may do anything
  } else {
    std::uint8_t system[SECURITY_MAX_SID_SIZE];
    DWORD system_size = sizeof system;
    const bool have_system = ::CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &system_size);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!::GetAce(dacl, i, &ace)) continue;
      const auto* header = static_cast<const ACE_HEADER*>(ace);
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
      const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
      PSID sid = const_cast<DWORD*>(&allowed->SidStart);
      if (same_sid(sid, user) || (have_system && ::EqualSid(sid, system))) continue;
      if (allowed->Mask != 0) status.others_may_enter = true;
      if ((allowed->Mask & kWriteRights) != 0) status.others_may_write = true;
    }
  }
  ::LocalFree(descriptor);
}

}  // namespace

FileResult<PathStatus> examine_nofollow(const std::filesystem::path& path) {
  bool security_readable = true;
  HANDLE raw = open_nofollow(path, READ_CONTROL | FILE_READ_ATTRIBUTES);
  if (raw == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) {
    // Someone else's file may keep its access list from us; what it is can still be read.
    security_readable = false;
    raw = open_nofollow(path, FILE_READ_ATTRIBUTES);
  }
  if (raw == INVALID_HANDLE_VALUE) {
    const int code = errno_of(::GetLastError());
    if (code == ENOENT) return PathStatus{};
    return file_fault(FileFault::Step::Open, code, path);
  }
  Handle handle(raw);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info)) return last_file_fault(FileFault::Step::Open, path);
  PathStatus status;
  if (is_link_handle(handle.get())) {
    status.kind = PathKind::Link;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    status.kind = PathKind::Directory;
  } else {
    status.kind = ::GetFileType(handle.get()) == FILE_TYPE_DISK ? PathKind::File : PathKind::Other;
  }
  status.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  status.identity = identity_from(info);
  if (security_readable) {
    read_security(handle.get(), status);
  } else {
    status.others_may_enter = status.others_may_write = true;
  }
  return status;
}

FileResult<FileIdentity> identity_of(int fd) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  BY_HANDLE_FILE_INFORMATION info{};
  if (handle == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(handle, &info)) {
    return file_fault(FileFault::Step::Open, handle == INVALID_HANDLE_VALUE ? EBADF : errno_of(::GetLastError()), {});
  }
  return identity_from(info);
}

FileResult<void> make_owner_only(const std::filesystem::path& path, PathKind kind) {
  Handle handle(open_nofollow(path, READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES));
  if (!handle.valid()) return last_file_fault(FileFault::Step::Open, path);
  if (is_link_handle(handle.get())) return file_fault(FileFault::Step::Open, ELOOP, path);
  OwnerOnlySecurity owner_only(kind == PathKind::Directory ? OwnerOnlySecurity::For::Directory
                                                           : OwnerOnlySecurity::For::File);
  ACL* dacl = owner_only.dacl();
  if (dacl == nullptr) return file_fault(FileFault::Step::Write, errno_of(owner_only.error()), path);
  const DWORD rc =
      ::SetSecurityInfo(handle.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                        nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return file_fault(FileFault::Step::Write, errno_of(rc), path);
  return {};
}

FileResult<void> make_private_directory(const std::filesystem::path& path) {
  OwnerOnlySecurity owner_only(OwnerOnlySecurity::For::Directory);
  SECURITY_ATTRIBUTES* security = owner_only.attributes();
  if (security == nullptr) return file_fault(FileFault::Step::Open, errno_of(owner_only.error()), path);
  if (!::CreateDirectoryW(path.c_str(), security)) return last_file_fault(FileFault::Step::Open, path);
  return {};
}

FileResult<void> remove_directory(const std::filesystem::path& path) {
  if (!::RemoveDirectoryW(path.c_str())) return last_file_fault(FileFault::Step::Remove, path);
  return {};
}

FileResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH))
    return last_file_fault(FileFault::Step::Replace, to);
  return {};
}

FileResult<std::optional<PathHold>> PathHold::take(const std::filesystem::path& path, Target target) {
  FileIdentity identity;
  {
    OwnerOnlySecurity owner_only;
    SECURITY_ATTRIBUTES* security = nullptr;
    if (target == Target::File) {
      security = owner_only.attributes();
      if (security == nullptr) return file_fault(FileFault::Step::Open, errno_of(owner_only.error()), path);
    }
    Handle handle(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, security,
                                target == Target::File ? OPEN_ALWAYS : OPEN_EXISTING, kNoFollow, nullptr));
    if (!handle.valid()) return last_file_fault(FileFault::Step::Open, path);
    if (is_link_handle(handle.get())) return file_fault(FileFault::Step::Open, ELOOP, path);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle.get(), &info)) return last_file_fault(FileFault::Step::Open, path);
    const bool directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (directory != (target == Target::Directory)) {
      return file_fault(FileFault::Step::Open, directory ? EISDIR : ENOTDIR, path);
    }
    identity = identity_from(info);
  }
  wchar_t name[96];
  std::swprintf(name, sizeof name / sizeof name[0], L"Local\\quillharbor-hold-%016llx-%016llx",
                static_cast<unsigned long long>(identity.device), static_cast<unsigned long long>(identity.index));
  const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, name);
  const DWORD error = ::GetLastError();
  if (event == nullptr) {
    // Another user's process made the name first: it holds the path.
    if (error == ERROR_ACCESS_DENIED) return std::optional<PathHold>();
    return file_fault(FileFault::Step::Lock, errno_of(error), path);
  }
  if (error == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(event);
    return std::optional<PathHold>();
  }
  return std::optional<PathHold>(PathHold(reinterpret_cast<std::intptr_t>(event)));
}

void PathHold::release() {
  if (handle_ != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNone;
}

}  // namespace qh
