// The Windows side of platform/mapped_file.hpp: the file is opened by its wide path (any
// characters), checked to be a file on disk (not a folder, pipe or device) and mapped as one
// read-only view. The view keeps the file open; its handles are closed at once. Other programs
// may read or delete the file meanwhile, not write it.
#include "platform/mapped_file.hpp"

#include <windows.h>

#include "platform/windows/wide.hpp"

namespace qh::platform {

namespace {

// Closes a handle when the scope ends.
struct HandleGuard {
  HANDLE handle;
  ~HandleGuard() {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};

std::unexpected<std::string> last_error() { return Err(windows::error_text(::GetLastError())); }

}  // namespace

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  // Backup semantics let a folder open too, so that it is refused below as what it is.
  const HandleGuard file{::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (file.handle == INVALID_HANDLE_VALUE) return last_error();
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file.handle) != FILE_TYPE_DISK) return Err("not a regular file");
  if (!::GetFileInformationByHandle(file.handle, &info)) return last_error();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Err("not a regular file");
  const auto size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size == 0) return MappedFile();  // a mapping of nothing cannot be made
  const HandleGuard mapping{::CreateFileMappingW(file.handle, nullptr, PAGE_READONLY, 0, 0, nullptr)};
  if (mapping.handle == nullptr) return last_error();
  void* view = ::MapViewOfFile(mapping.handle, FILE_MAP_READ, 0, 0, 0);
  if (view == nullptr) return last_error();
  return MappedFile(view, static_cast<std::size_t>(size));
}

void MappedFile::release() {
  if (data_ != nullptr) ::UnmapViewOfFile(data_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace qh::platform
