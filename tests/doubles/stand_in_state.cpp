/*
 * Keeps small state files private to their owner: the folder has to exist before a write, and a
 * file is read back whole or replaced through a ".part" neighbour, so a reader meets the old text
 * or the new one.
 */
#include "stand_in_state.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qh::doubles {

void make_private_folder(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  // Set explicitly because create_directories leaves the mode of an existing folder alone; parents
  // made on the way keep their default mode.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
}

std::optional<std::string> read_text_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_private_file(const std::filesystem::path& file, const std::string& text) {
  const std::filesystem::path part = file.string() + ".part";
#ifdef _WIN32
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + part.string());
  }
  std::filesystem::rename(part, file);
#else
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + part.string() + ": " + std::strerror(errno));
  // The mode given to open counts only for a new file, so a leftover ".part" is narrowed here
  // before any text goes in.
  bool ok = ::fchmod(fd, 0600) == 0;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so the name never moves to data still unwritten; `ok` stands last so
  // that sync and close run even after a failed write.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(part.c_str(), file.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(part.c_str());
    throw std::runtime_error("cannot write " + file.string() + ": " + why);
  }
#endif
}

}  // namespace qh::doubles
