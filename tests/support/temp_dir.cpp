#include "support/temp_dir.hpp"

#ifdef _WIN32
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "core/os_process.hpp"
#include "platform/windows/owner_only_security.hpp"
#else
#include <stdlib.h>
#endif

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qh::test {

#ifdef _WIN32
// What mkdtemp does: a new directory with a random name that nobody else may enter (an owner-only
// access list), tried again under another name if the first is taken.
TempDir::TempDir(const std::string& prefix) {
  platform::windows::OwnerOnlySecurity owner_only(platform::windows::OwnerOnlySecurity::For::Directory);
  if (owner_only.attributes() == nullptr) {
    throw std::runtime_error("no owner-only access list for a temporary directory");
  }
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint8_t random[6];
    if (!platform::os_random_bytes(random, sizeof random)) throw std::runtime_error("no random bytes");
    std::string name = prefix;
    for (const std::uint8_t b : random) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", b);
      name += hex;
    }
    const auto candidate = base / name;
    if (::CreateDirectoryW(candidate.c_str(), owner_only.attributes())) {
      path_ = candidate;
      return;
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("cannot create a temporary directory");
}
#else
TempDir::TempDir(const std::string& prefix) {
  std::string templ = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}
#endif

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace qh::test
