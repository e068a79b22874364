#pragma once
// The memory of one Markdown parse. The parser asks for a block or two per byte of hostile input
// and frees them all at the end; the arena hands them out from a few large chunks by moving a
// pointer, reuses what the parser frees on the way, and drops every block at once when it goes.
// Chunks come straight from the system and go back to it when the arena goes, so a large parse
// leaves no scattered free memory behind; finished arenas keep up to kArenaCacheBytes of chunks
// for the next one, so that small notes do not fault their pages in on every conversion.
// An arena serves one thread at a time; arenas on different threads are independent.

#include <cstddef>
#include <cstdint>

namespace qh::markdown_clipboard {

inline constexpr std::size_t kArenaCacheBytes = std::size_t{4} << 20;

namespace arena_detail {
struct Chunk;
struct FreeBlock;
}  // namespace arena_detail

class MarkdownArena {
 public:
  MarkdownArena() = default;
  ~MarkdownArena();
  MarkdownArena(const MarkdownArena&) = delete;
  MarkdownArena& operator=(const MarkdownArena&) = delete;

  // `bytes` zeroed bytes, aligned for any type. Never null: when the system refuses a chunk the
  // process aborts, as the parser's own allocator does.
  void* allocate(std::size_t bytes);
  // A block that holds the first `bytes` of `block` (all of it when it grows; the bytes added are
  // not zeroed). Grows in place when `block` is the last one handed out; `block` may be null.
  void* reallocate(void* block, std::size_t bytes);
  // Gives a block back for reuse by this arena; null is ignored.
  void release(void* block);
  // `bytes` zeroed bytes that stay this arena's: each call hands out the same block again (grown
  // when needed), so what the previous call handed out is gone.
  void* scratch(std::size_t bytes);

  // The bytes of the chunks this arena holds.
  std::size_t reserved_bytes() const { return reserved_; }

 private:
  using Chunk = arena_detail::Chunk;
  using FreeBlock = arena_detail::FreeBlock;
  static constexpr std::size_t small_classes = 64;  // exact sizes, 16 bytes apart, up to 1 KB
  static constexpr std::size_t large_bins = 64;     // a power of two of size each

  void keep_free(void* block, std::size_t total);
  void* take_free(std::size_t total);
  char* carve(std::size_t bytes, bool zeroed);
  void* bump(std::size_t total, bool zeroed);
  void* from_run(std::size_t total);
  void* dedicated(std::size_t total);
  Chunk* new_chunk(std::size_t min_bytes, bool own_block);

  Chunk* chunks_ = nullptr;  // every chunk, the newest first
  Chunk* current_ = nullptr;
  std::size_t reserved_ = 0;
  void* last_ = nullptr;  // the block handed out last from the current chunk, while it is its end
  void* scratch_ = nullptr;
  FreeBlock* small_free_[small_classes] = {};
  std::uint64_t small_kept_ = 0;  // a bit for each small size with a free block
  char* run_next_[small_classes] = {};
  char* run_end_[small_classes] = {};
  FreeBlock* large_free_[large_bins] = {};
};

// The bytes that all arenas hold from the system at this moment, chunks kept for the next arena
// included.
std::size_t arena_system_bytes();

}  // namespace qh::markdown_clipboard
