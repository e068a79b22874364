#pragma once
// Unpacking of a downloaded gzip-compressed tar archive into a model directory. The archive comes
// from outside, so every entry is kept inside the destination: absolute paths, ".." components,
// links, devices and other special entries produce nothing, and the unpacked data has a size cap.
#include <cstdint>
#include <filesystem>

#include "core/result.hpp"

namespace qh::model {

struct ExtractLimits {
  // Bytes of file data the whole archive may unpack to.
  std::uint64_t max_total_bytes = std::uint64_t{16} << 30;
};

// A catalog archive may unpack to at most this many times the size the catalog gives for it
// (in MiB): a model's networks barely compress, so twice the size leaves room for any honest
// archive and stops a hostile one long before it fills the disk.
inline constexpr std::uint64_t kUnpackedSizeMargin = 2;
// The cap on the unpacked data of an archive the catalog lists with `catalog_size_mb`.
std::uint64_t unpacked_size_cap(std::uint64_t catalog_size_mb);

// Reads the archive through a 32 KiB buffer, entry by entry, into `destination` (which exists).
// Regular files and directories are created; permissions, owners and times are not applied.
// Fails with the reader's or the file system's error text.
Result<void> extract_archive_safely(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                    const ExtractLimits& limits = {});

}  // namespace qh::model
