#include "support/temp_dir.hpp"

#ifdef _WIN32
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "core/os_process.hpp"
#include "core/private_dir.hpp"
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
    auto made = make_private_directory(candidate);
    if (made) {
      path_ = candidate;
      return;
    }
    if (made.error().code != EEXIST) break;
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
