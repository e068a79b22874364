#pragma once
// A whole file mapped read-only into memory, for readers that walk a large file in place (the
// Whisper engine checks and loads its model from one mapping). Backends: linux/mapped_file.cpp
// (mmap) and windows/mapped_file.cpp (a file mapping over the file opened by its wide path, so a
// path with any characters opens).
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

#include "core/result.hpp"

namespace qh::platform {

class MappedFile {
 public:
  // Maps the regular file at `path`. The error says why it could not be read: the system's text,
  // or "not a regular file". An empty file maps to no bytes.
  static Result<MappedFile> open(const std::filesystem::path& path);

  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile& operator=(MappedFile&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() { release(); }

  std::span<const unsigned char> bytes() const { return {static_cast<const unsigned char*>(data_), size_}; }

 private:
  MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
  void release();  // unmaps, in the backend

  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace qh::platform
