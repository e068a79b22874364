/*
 * Unpacks a gzip-compressed tar file into a directory one entry at a time, writing only regular
 * files and directories. Each entry's name goes through contained_path, which is purely lexical
 * and touches no disk; a refused name skips that entry, while a read, write or size failure ends
 * the whole run. The byte count is shared by all entries, so the limit applies to the archive as a
 * whole and not to each file. What earlier entries wrote stays in place after a failure.
 */
#include "managers/model_archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/private_file.hpp"

namespace qh::model {
namespace {

constexpr std::size_t kReadBuffer = 32 * 1024;

struct ReaderDeleter {
  // archive_read_free also closes the input, so each early return releases both the reader and the
  // file behind it.
  void operator()(struct archive* a) const { archive_read_free(a); }
};

std::string reader_error(struct archive* a) {
  // libarchive returns null when no error text was set, and building a std::string from null is
  // undefined.
  const char* text = archive_error_string(a);
  return text ? std::string(text) : std::string("unreadable archive");
}

// The entry's path as a relative path inside the destination, or none when it must be skipped:
// empty, absolute, with a root or drive, or with a ".." component.
std::optional<std::filesystem::path> contained_path(const std::filesystem::path& destination, const char* raw) {
  const std::filesystem::path path(raw);
  if (path.empty() || path.is_absolute() || path.has_root_name() || path.has_root_directory()) return std::nullopt;
  for (const auto& part : path) {
    // Refused even where it would cancel out, as in "a/../b".
    if (part == "..") return std::nullopt;
  }
  // A drive letter ("C:") at the start names another root on other systems.
  const auto first = path.begin()->string();
  if (first.size() >= 2 && first[1] == ':' && std::isalpha(static_cast<unsigned char>(first[0]))) return std::nullopt;
  const auto base = destination.lexically_normal();
  // Compared component by component, not as text: with the base "/m/x", a target "/m/xy/f" shares
  // the leading characters but differs at "xy" and is refused.
  const auto target = (destination / path).lexically_normal();
  auto b = base.begin();
  auto t = target.begin();
  for (; b != base.end(); ++b, ++t) {
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator of the base
    if (t == target.end() || *t != *b) return std::nullopt;
  }
  return path;
}

// libarchive opens a file by a path in the system's own form: wide text on Windows.
int open_archive_file(struct archive* a, const std::filesystem::path& file) {
  if constexpr (std::is_same_v<std::filesystem::path::value_type, wchar_t>) {
    return archive_read_open_filename_w(a, file.wstring().c_str(), kReadBuffer);
  } else {
    return archive_read_open_filename(a, file.string().c_str(), kReadBuffer);
  }
}

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) close_file(fd);
  }
};

}  // namespace

// A catalog size of 500 gives 500 * 2 * 1048576 = 1048576000 bytes.
std::uint64_t unpacked_size_cap(std::uint64_t catalog_size_mb) {
  return catalog_size_mb * kUnpackedSizeMargin * (std::uint64_t{1} << 20);
}

Result<void> extract_archive_safely(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                    const ExtractLimits& limits) {
  std::unique_ptr<struct archive, ReaderDeleter> reader(archive_read_new());
  if (!reader) return Err("could not create an archive reader");
  struct archive* a = reader.get();
  // With just these two enabled, libarchive does not try its other format parsers on the input.
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (open_archive_file(a, archive) != ARCHIVE_OK) return Err(reader_error(a));

  std::uint64_t unpacked = 0;
  // Written as a subtraction so that a huge size cannot overflow a sum. It needs unpacked <=
  // max_total_bytes, which holds because bytes are added only after this check. With a limit of
  // 100 and 90 unpacked, 10 more pass and 11 do not.
  auto over_cap = [&](std::uint64_t more) { return more > limits.max_total_bytes - unpacked; };
  const auto cap_error = [&] {
    return fmt::format("the archive unpacks to more than {} bytes", limits.max_total_bytes);
  };
  std::vector<char> buffer(kReadBuffer);
  while (true) {
    struct archive_entry* entry = nullptr;
    const int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) break;
    // The codes grow more negative with severity, so an entry that came with just a warning is
    // still handled.
    if (status < ARCHIVE_WARN) return Err(reader_error(a));
    const char* raw = archive_entry_pathname(entry);
    if (!raw) return Err("an archive entry has no readable path");
    const auto relative = contained_path(destination, raw);
    if (!relative) continue;
    const auto target = destination / *relative;

    std::error_code ec;
    // A tar may list "a/b.bin" with no entry for "a", so the parents are made here.
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return Err(fmt::format("{}: {}", target.parent_path().string(), ec.message()));

    // Hard links carry the type of their target; both kinds of link produce nothing.
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry)) continue;
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      std::filesystem::create_directories(target, ec);
      if (ec) return Err(fmt::format("{}: {}", target.string(), ec.message()));
      continue;
    }
    if (type != AE_IFREG) continue;

    // Refuses an entry by its declared size before the target is opened. The loop below still
    // counts the real bytes, which also covers entries that declare no size.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
        over_cap(static_cast<std::uint64_t>(archive_entry_size(entry)))) {
      return Err(cap_error());
    }
    auto opened = open_file_nofollow(target, OpenMode::Truncate, 0644);
    if (!opened) return Err(fmt::format("{}: {}", target.string(), std::strerror(opened.error().code)));
    // Closes the file at the end of this entry and on each error return from the loop.
    FdCloser out{*opened};
    while (true) {
      const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) return Err(reader_error(a));
      if (over_cap(static_cast<std::uint64_t>(n))) return Err(cap_error());
      unpacked += static_cast<std::uint64_t>(n);
      if (const int e = write_all(out.fd, std::string_view(buffer.data(), static_cast<std::size_t>(n))); e != 0) {
        return Err(fmt::format("{}: {}", target.string(), std::strerror(e)));
      }
    }
  }
  return {};
}

}  // namespace qh::model
