/*
 * Maps a whole regular file read-only into memory and unmaps it again.
 */
#include "platform/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qh::platform {

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(std::strerror(errno));
  struct stat st {};
  Result<MappedFile> out = MappedFile();
  if (::fstat(fd, &st) != 0) {
    out = Err(std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    // Directories, pipes and devices are refused.
    out = Err("not a regular file");
  } else if (st.st_size > 0) {
    // mmap rejects a length of 0, so an empty file skips this branch and succeeds as an empty
    // MappedFile.
    const auto size = static_cast<std::size_t>(st.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    out = mapped == MAP_FAILED ? Result<MappedFile>(Err(std::strerror(errno))) : MappedFile(mapped, size);
  }
  ::close(fd);
  // The mapping outlives the closed descriptor.
  return out;
}

// Clearing the pointer makes a second call harmless.
void MappedFile::release() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace qh::platform
