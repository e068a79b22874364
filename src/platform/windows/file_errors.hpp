#pragma once

// The C library's error number (ENOENT, EEXIST, ...) nearest to a Win32 error: the file helpers of
// the core answer those on every system (core/private_file.hpp).

#include <cstdint>

#include "core/private_file.hpp"

namespace qh::platform::windows {

int errno_of(std::uint32_t error);

// The fault of `step` for the calling thread's last Win32 error.
std::unexpected<FileFault> last_file_fault(FileFault::Step step, const std::filesystem::path& path);

// Whether an open file handle is a symbolic link, a junction or another reparse point that names
// something else (opened with FILE_FLAG_OPEN_REPARSE_POINT, it is the link itself).
bool is_link_handle(void* handle);

}  // namespace qh::platform::windows
