/*
 * Keeps the older part of a recording on disk as little-endian 32-bit floats, so that memory holds
 * just the newest part. `prepare` sets up a fresh held directory, `spill` adds one file per call,
 * `read_all` joins the listed files again and `clear` removes them. `files_` is the record of what
 * was saved: a file enters it after a complete write and close, and reading and deletion both go
 * by that list. `prepare` has to come before `spill`, which fails when no directory is set.
 */
#include "audio_toolkit/audio/chunk_store.hpp"

#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/private_file.hpp"
#include "core/uuid.hpp"

namespace qh::audio_toolkit::audio {

namespace fs = std::filesystem;

namespace {
constexpr const char* kLogTarget = "audio_toolkit::audio::chunk_store";

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Uses the `error_code` form so that a failed removal does not throw. `fs::remove` deletes a
// directory only when it is empty, which is why callers remove the files first.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}
}  // namespace

// Counter 7 gives "chunk_0007.raw". Four digits is a minimum, so 10000 gives five; reading follows
// the list order and does not sort names.
std::string ChunkStore::file_name(std::uint32_t counter) { return fmt::format("chunk_{:04}.raw", counter); }

Result<void> create_private_directory(const fs::path& dir) {
  if (auto made = make_private_directory(dir); !made) return std::unexpected(errno_text(made.error().code));
  // Examined after creation, without following a link, so the checks below apply to what now
  // stands at the path and not just to the result of the call.
  auto st = examine_nofollow(dir);
  if (!st) return std::unexpected(errno_text(st.error().code));
  if (st->kind != PathKind::Directory || !st->owned_by_user) {
    return std::unexpected(std::string("Temporary audio directory is not private"));
  }
  if (st->others_may_enter) {
    if (auto made = make_owner_only(dir, PathKind::Directory); !made) {
      return std::unexpected(errno_text(made.error().code));
    }
  }
  return {};
}

Result<HeldDirectory> HeldDirectory::create(const fs::path& dir) {
  // The staging directory is a sibling of `dir`, with the same name behind a dot, so the later
  // rename stays within one parent.
  const fs::path staging = dir.parent_path() / fmt::format(".{}", dir.filename().string());
  if (auto made = create_private_directory(staging); !made) return std::unexpected(made.error());
  auto fail = [&](std::string error) -> Result<HeldDirectory> {
    (void)remove_directory(staging);
    return std::unexpected(std::move(error));
  };
  auto taken = PathHold::take(staging, PathHold::Target::Directory);
  if (!taken) {
    const FileFault& f = taken.error();
    return fail(f.step == FileFault::Step::Open ? staging.string() + ": " + errno_text(f.code) : errno_text(f.code));
  }
  // An empty result without an error means that someone else has the hold; it is reported with the
  // text of EWOULDBLOCK.
  if (!*taken) return fail(errno_text(EWOULDBLOCK));
  HeldDirectory held(std::move(**taken));
  if (auto renamed = rename_no_replace(staging, dir); !renamed) {
    return fail(dir.string() + ": " + errno_text(renamed.error().code));
  }
  return held;
}

// Has three outcomes: an error when the hold could not be tried, an empty optional when another
// holder has it, and otherwise the hold itself.
Result<std::optional<HeldDirectory>> HeldDirectory::take(const fs::path& dir) {
  auto taken = PathHold::take(dir, PathHold::Target::Directory);
  if (!taken) return std::unexpected(dir.string() + ": " + errno_text(taken.error().code));
  if (!*taken) return std::optional<HeldDirectory>();
  return std::optional<HeldDirectory>(HeldDirectory(std::move(**taken)));
}

Result<int> open_private_file_for_write(const fs::path& path) {
  auto fd = open_file_nofollow(path, OpenMode::Truncate, 0600);
  if (!fd) return std::unexpected(errno_text(fd.error().code));
  return *fd;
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
  // Set even when creation failed, so that `spill` goes on to open a file there and returns that
  // error instead of "No chunks directory".
  directory_ = std::move(dir);
  files_.clear();
  chunk_counter_ = 0;
}

Result<void> ChunkStore::spill(std::span<const float> samples) {
  if (!directory_) return std::unexpected(std::string("No chunks directory"));
  const fs::path path = *directory_ / file_name(chunk_counter_);
  auto fd = open_private_file_for_write(path);
  if (!fd) return std::unexpected(fd.error());

  std::array<char, 8192> buffer{};
  std::size_t used = 0;
  int err = 0;
  auto flush = [&]() -> bool {
    err = write_all(*fd, std::string_view(buffer.data(), used));
    used = 0;
    return err == 0;
  };
  bool ok = true;
  for (float s : samples) {
    auto bits = std::bit_cast<std::uint32_t>(s);
    if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
    std::memcpy(buffer.data() + used, &bits, 4);
    used += 4;
    // 8192 is a multiple of 4, so `used` lands exactly on the buffer size after 2048 samples. For
    // 5000 samples this flushes twice and leaves 904 samples, 3616 bytes, for the final flush.
    if (used == buffer.size() && !(ok = flush())) break;
  }
  if (ok) ok = flush();
  // The descriptor is closed whether or not the writes worked. A close error counts as a failed
  // spill, but an earlier write error is the one reported.
  if (const int closed = close_file(*fd); closed != 0 && ok) return std::unexpected(errno_text(closed));
  if (!ok) return std::unexpected(errno_text(err));

  // Listed only now, so `read_all` does not meet a half-written chunk. After a failure the counter
  // is unchanged, and the next spill truncates and reuses the same file.
  files_.push_back(path);
  QH_DEBUG(kLogTarget, "Saved audio chunk {} ({} samples, {:.1}MB)", chunk_counter_, samples.size(),
           static_cast<double>(samples.size()) * 4.0 / 1'000'000.0);
  chunk_counter_ += 1;
  return {};
}

void ChunkStore::read_all(std::vector<float>& out) const {
  for (const auto& f : files_) {
    auto read = read_file_nofollow(f);
    if (!read) continue;
    const std::string& bytes = *read;
    // Stops when fewer than four bytes remain, so a file of 10 bytes gives two samples and its
    // last two bytes are ignored.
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
  // Released after the removal, so the directory is still held while it is being deleted.
  held_.release();
  files_.clear();
  directory_.reset();
}

}  // namespace qh::audio_toolkit::audio
