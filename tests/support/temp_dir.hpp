#pragma once

#include <filesystem>
#include <string>

namespace qh::test {

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// A fresh private directory under the system temporary directory, removed with its contents.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qh-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace qh::test
