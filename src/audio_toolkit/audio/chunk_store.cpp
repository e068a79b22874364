#include "audio_toolkit/audio/chunk_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/uuid.hpp"

namespace qh::audio_toolkit::audio {

namespace fs = std::filesystem;

namespace {
constexpr const char* kLogTarget = "audio_toolkit::audio::recorder";

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}
}  // namespace

std::string ChunkStore::file_name(std::uint32_t counter) { return fmt::format("chunk_{:04}.raw", counter); }

Result<void> create_private_directory(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) return std::unexpected(errno_text(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(std::string("Temporary audio directory is not private"));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return std::unexpected(errno_text(errno));
  return {};
}

HeldDirectory& HeldDirectory::operator=(HeldDirectory&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void HeldDirectory::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {
// Opens a directory (never through a link) for its lock; the descriptor is not inherited by
// children, which would otherwise keep the folder held after this process ended.
Result<int> open_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(dir.string() + ": " + errno_text(errno));
  return fd;
}
}  // namespace

Result<HeldDirectory> HeldDirectory::create(const fs::path& dir) {
  const fs::path staging = dir.parent_path() / fmt::format(".{}", dir.filename().string());
  if (auto made = create_private_directory(staging); !made) return std::unexpected(made.error());
  auto fail = [&](std::string error) -> Result<HeldDirectory> {
    ::rmdir(staging.c_str());
    return std::unexpected(std::move(error));
  };
  auto fd = open_directory(staging);
  if (!fd) return fail(fd.error());
  HeldDirectory held(*fd);
  if (::flock(*fd, LOCK_EX | LOCK_NB) != 0) return fail(errno_text(errno));
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, dir.c_str(), RENAME_NOREPLACE) != 0) {
    return fail(dir.string() + ": " + errno_text(errno));
  }
  return held;
}

Result<std::optional<HeldDirectory>> HeldDirectory::take(const fs::path& dir) {
  auto fd = open_directory(dir);
  if (!fd) return std::unexpected(fd.error());
  HeldDirectory held(*fd);
  if (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<HeldDirectory>();
    return std::unexpected(dir.string() + ": " + errno_text(errno));
  }
  return std::optional<HeldDirectory>(std::move(held));
}

Result<int> open_private_file_for_write(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  return fd;
}

void ChunkStore::prepare() {
  for (const auto& f : files_) remove_quietly(f);
  if (directory_) remove_quietly(*directory_);
  std::error_code ec;
  const fs::path root = temp_root_ ? *temp_root_ : fs::temp_directory_path(ec);
  fs::path dir = root / ("quillharbor_chunks_" + Uuid::new_v4().to_string());
  fs::create_directories(root, ec);
  auto held = HeldDirectory::create(dir);  // a failure shows up at the first spill
  held_ = held ? std::move(*held) : HeldDirectory();
  directory_ = std::move(dir);
  files_.clear();
  chunk_counter_ = 0;
}

Result<void> ChunkStore::spill(std::span<const float> samples) {
  if (!directory_) return std::unexpected(std::string("No chunks directory"));
  const fs::path path = *directory_ / file_name(chunk_counter_);
  auto fd = open_private_file_for_write(path);
  if (!fd) return std::unexpected(fd.error());

  std::array<std::byte, 8192> buffer{};
  std::size_t used = 0;
  auto flush = [&]() -> bool {
    std::size_t off = 0;
    while (off < used) {
      const ssize_t n = ::write(*fd, buffer.data() + off, used - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      off += static_cast<std::size_t>(n);
    }
    used = 0;
    return true;
  };
  bool ok = true;
  for (float s : samples) {
    auto bits = std::bit_cast<std::uint32_t>(s);
    if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
    std::memcpy(buffer.data() + used, &bits, 4);
    used += 4;
    if (used == buffer.size() && !(ok = flush())) break;
  }
  if (ok) ok = flush();
  const int err = errno;
  if (::close(*fd) != 0 && ok) return std::unexpected(errno_text(errno));
  if (!ok) return std::unexpected(errno_text(err));

  files_.push_back(path);
  QH_DEBUG(kLogTarget, "Saved audio chunk {} ({} samples, {:.1}MB)", chunk_counter_, samples.size(),
           static_cast<double>(samples.size()) * 4.0 / 1'000'000.0);
  chunk_counter_ += 1;
  return {};
}

void ChunkStore::read_all(std::vector<float>& out) const {
  for (const auto& f : files_) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    std::vector<std::byte> bytes;
    std::array<std::byte, 65536> buf{};
    bool failed = false;
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      if (n == 0) break;
      bytes.insert(bytes.end(), buf.begin(), buf.begin() + n);
    }
    ::close(fd);
    if (failed) continue;
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      std::uint32_t bits = 0;
      std::memcpy(&bits, bytes.data() + i, 4);
      if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
      out.push_back(std::bit_cast<float>(bits));
    }
  }
}

void ChunkStore::clear() {
  for (const auto& f : files_) remove_quietly(f);
  if (directory_) remove_quietly(*directory_);
  held_.release();
  files_.clear();
  directory_.reset();
}

}  // namespace qh::audio_toolkit::audio
