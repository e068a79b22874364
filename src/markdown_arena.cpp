#include "markdown_arena.hpp"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define QH_ARENA_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QH_ARENA_POISON 1
#endif
#endif
#if defined(QH_ARENA_POISON)
#include <sanitizer/asan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

namespace qh::markdown_clipboard {

namespace {

// The only platform calls of the arena: zeroed pages from the system and back. Elsewhere the C
// heap stands in.
#if defined(_WIN32)
void* pages_from_system(std::size_t bytes) {
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}
void pages_to_system(void* pages, std::size_t) { VirtualFree(pages, 0, MEM_RELEASE); }
#elif defined(__unix__) || defined(__APPLE__)
void* pages_from_system(std::size_t bytes) {
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : pages;
}
void pages_to_system(void* pages, std::size_t bytes) { munmap(pages, bytes); }
#else
void* pages_from_system(std::size_t bytes) { return std::calloc(1, bytes); }
void pages_to_system(void* pages, std::size_t) { std::free(pages); }
#endif

constexpr std::size_t alignment = 16;
constexpr std::size_t header_bytes = sizeof(std::size_t);
// A block's header holds its whole size (header included, a multiple of the alignment); this bit
// marks a block that has a chunk of its own.
constexpr std::size_t own_chunk_bit = 1;
// Blocks from this size on get a chunk of their own, which goes back to the system as soon as the
// block is released.
constexpr std::size_t own_chunk_above = std::size_t{64} << 10;
// Small blocks handed out by allocate() come from runs of their own size, so that the parser's
// lists of one kind of record (delimiters, brackets, nodes) lie close together.
constexpr std::size_t run_bytes = std::size_t{16} << 10;
constexpr std::size_t first_chunk_bytes = std::size_t{512} << 10;
constexpr std::size_t largest_chunk_bytes = std::size_t{8} << 20;
// Chunks are whole multiples of this (the Windows allocation granularity; a multiple of any page).
constexpr std::size_t chunk_granule = std::size_t{64} << 10;

constexpr std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

[[noreturn]] void out_of_memory() {
  std::fputs("[markdown] the system refused memory for the parse, aborting\n", stderr);
  std::abort();
}

// The whole size of a block that holds `bytes`.
std::size_t block_size(std::size_t bytes) {
  if (bytes > std::numeric_limits<std::size_t>::max() / 2) out_of_memory();
  return round_up(std::max<std::size_t>(bytes, 1) + header_bytes, alignment);
}

// Under AddressSanitizer what the arena has not handed out is unreadable, as in the C heap, so
// that an access past a block's end or to a released block is reported; headers stay readable.
// Nothing elsewhere.
void usable([[maybe_unused]] void* at, [[maybe_unused]] std::size_t bytes) {
#if defined(QH_ARENA_POISON)
  ASAN_UNPOISON_MEMORY_REGION(at, bytes);
#endif
}
void unusable([[maybe_unused]] void* at, [[maybe_unused]] std::size_t bytes) {
#if defined(QH_ARENA_POISON)
  ASAN_POISON_MEMORY_REGION(at, bytes);
#endif
}

std::size_t header_of(void* block) { return *reinterpret_cast<std::size_t*>(static_cast<char*>(block) - header_bytes); }

// Writes the header that stands at `at` and returns its block, unreadable until handed out.
void* block_at(char* at, std::size_t header) {
  usable(at, header_bytes);
  *reinterpret_cast<std::size_t*>(at) = header;
  return at + header_bytes;
}

// A block handed out with `bytes` readable (the bytes after them up to its end are not).
void* hand_out(void* block, std::size_t bytes) {
  unusable(block, (header_of(block) & ~own_chunk_bit) - header_bytes);
  usable(block, bytes);
  return block;
}

std::atomic<std::size_t> system_bytes{0};

}  // namespace

// A chunk's bookkeeping stands at its start; blocks follow it, each header just before an aligned
// block. Bytes from `zero_from` on have never been written.
namespace arena_detail {

struct alignas(alignment) Chunk {
  Chunk* prev;
  Chunk* next;
  std::size_t size;
  std::size_t used;
  std::size_t zero_from;
  bool own_block;

  char* base() { return reinterpret_cast<char*>(this); }
};

// Where a chunk's first block's header stands: the block is the first aligned place after the
// bookkeeping.
constexpr std::size_t first_block = round_up(sizeof(Chunk) + header_bytes, alignment) - header_bytes;

struct FreeBlock {
  FreeBlock* next;
};

}  // namespace arena_detail

namespace {

using arena_detail::Chunk;
using arena_detail::first_block;

Chunk* chunk_from_system(std::size_t bytes) {
  void* pages = pages_from_system(bytes);
  if (pages == nullptr) out_of_memory();
  system_bytes.fetch_add(bytes, std::memory_order_relaxed);
  auto* chunk = new (pages) Chunk{nullptr, nullptr, bytes, first_block, first_block, false};
  unusable(chunk->base() + first_block, bytes - first_block);
  return chunk;
}

void chunk_to_system(Chunk* chunk) {
  const std::size_t bytes = chunk->size;
  usable(chunk, bytes);
  pages_to_system(chunk, bytes);
  system_bytes.fetch_sub(bytes, std::memory_order_relaxed);
}

// Chunks that finished arenas left for the next ones, kArenaCacheBytes at most.
struct ChunkCache {
  std::mutex mutex;
  Chunk* first = nullptr;
  std::size_t bytes = 0;
};

ChunkCache& chunk_cache() {
  static ChunkCache* cache = new ChunkCache;  // outlives every arena, on every thread
  return *cache;
}

}  // namespace

MarkdownArena::~MarkdownArena() {
  ChunkCache& cache = chunk_cache();
  std::unique_lock lock(cache.mutex);
  for (Chunk* chunk = chunks_; chunk != nullptr;) {
    Chunk* next = chunk->next;
    if (!chunk->own_block && cache.bytes + chunk->size <= kArenaCacheBytes) {
      chunk->used = first_block;
      unusable(chunk->base() + first_block, chunk->size - first_block);
      chunk->prev = nullptr;
      chunk->next = cache.first;
      cache.first = chunk;
      cache.bytes += chunk->size;
    } else {
      chunk_to_system(chunk);
    }
    chunk = next;
  }
}

arena_detail::Chunk* MarkdownArena::new_chunk(std::size_t min_bytes, bool own_block) {
  Chunk* chunk = nullptr;
  if (own_block) {
    chunk = chunk_from_system(round_up(min_bytes, chunk_granule));
    chunk->own_block = true;
  } else {
    ChunkCache& cache = chunk_cache();
    std::unique_lock lock(cache.mutex);
    if (cache.first != nullptr) {
      chunk = cache.first;
      cache.first = chunk->next;
      cache.bytes -= chunk->size;
    }
  }
  if (chunk == nullptr) {
    // Each new chunk as large as all before it, up to a bound: few chunks for a large parse.
    const std::size_t wanted = std::clamp(reserved_, first_chunk_bytes, largest_chunk_bytes);
    chunk = chunk_from_system(round_up(std::max(wanted, min_bytes), chunk_granule));
  }
  chunk->prev = nullptr;
  chunk->next = chunks_;
  if (chunks_ != nullptr) chunks_->prev = chunk;
  chunks_ = chunk;
  reserved_ += chunk->size;
  return chunk;
}

void* MarkdownArena::dedicated(std::size_t total) {
  Chunk* chunk = new_chunk(first_block + total, true);
  // The whole chunk is the block's: it can grow in place up to the chunk's end.
  const std::size_t whole = (chunk->size - first_block) / alignment * alignment;
  chunk->used = first_block + whole;
  return block_at(chunk->base() + first_block, whole | own_chunk_bit);
}

char* MarkdownArena::carve(std::size_t bytes, bool zeroed) {
  if (current_ == nullptr || current_->used + bytes > current_->size) {
    current_ = new_chunk(first_block + bytes, false);
  }
  char* at = current_->base() + current_->used;
  // Only the bytes below the chunk's high-water mark can hold old data.
  if (zeroed && current_->used < current_->zero_from) {
    const std::size_t dirty = std::min(bytes, current_->zero_from - current_->used);
    usable(at, dirty);
    std::memset(at, 0, dirty);
    unusable(at, dirty);
  }
  current_->used += bytes;
  current_->zero_from = std::max(current_->zero_from, current_->used);
  last_ = nullptr;
  return at;
}

void* MarkdownArena::bump(std::size_t total, bool zeroed) {
  void* block = block_at(carve(total, zeroed), total);
  last_ = block;
  return block;
}

void* MarkdownArena::from_run(std::size_t total) {
  const std::size_t index = total / alignment - 1;
  if (static_cast<std::size_t>(run_end_[index] - run_next_[index]) < total) {
    run_next_[index] = carve(run_bytes, true);
    run_end_[index] = run_next_[index] + run_bytes / total * total;
  }
  char* at = run_next_[index];
  run_next_[index] += total;
  return block_at(at, total);
}

void MarkdownArena::keep_free(void* block, std::size_t total) {
  usable(block, sizeof(FreeBlock));
  auto* free_block = static_cast<FreeBlock*>(block);
  if (total / alignment <= small_classes) {
    const std::size_t index = total / alignment - 1;
    free_block->next = small_free_[index];
    small_free_[index] = free_block;
    small_kept_ |= std::uint64_t{1} << index;
  } else {
    FreeBlock*& list = large_free_[static_cast<std::size_t>(std::bit_width(total)) - 1];
    free_block->next = list;
    list = free_block;
  }
  unusable(block, total - header_bytes);
}

void* MarkdownArena::take_free(std::size_t total) {
  if (total / alignment <= small_classes) {
    // A block of this size, else the front of the smallest larger one, the rest kept apart.
    const std::size_t wanted = total / alignment - 1;
    const std::uint64_t larger_or_equal = small_kept_ >> wanted;
    if (larger_or_equal == 0) return nullptr;
    const std::size_t index = wanted + static_cast<std::size_t>(std::countr_zero(larger_or_equal));
    FreeBlock* block = small_free_[index];
    usable(block, sizeof(FreeBlock));
    small_free_[index] = block->next;
    if (block->next == nullptr) small_kept_ &= ~(std::uint64_t{1} << index);
    if (index != wanted) {
      const std::size_t rest_total = (index - wanted) * alignment;
      block_at(reinterpret_cast<char*>(block) - header_bytes, total);
      keep_free(block_at(reinterpret_cast<char*>(block) - header_bytes + total, rest_total), rest_total);
    }
    return block;
  }
  // The head of the block's own bin if it is large enough, else any block of the next bin up.
  const std::size_t bin = static_cast<std::size_t>(std::bit_width(total)) - 1;
  FreeBlock** list = nullptr;
  if (large_free_[bin] != nullptr && header_of(large_free_[bin]) >= total) {
    list = &large_free_[bin];
  } else if (bin + 1 < large_bins) {
    list = &large_free_[bin + 1];
  }
  if (list == nullptr || *list == nullptr) return nullptr;
  FreeBlock* block = *list;
  usable(block, sizeof(FreeBlock));
  *list = block->next;
  return block;
}

void* MarkdownArena::allocate(std::size_t bytes) {
  const std::size_t total = block_size(bytes);
  if (total >= own_chunk_above) return hand_out(dedicated(total), bytes);  // fresh pages: zero already
  if (void* block = take_free(total)) return std::memset(hand_out(block, bytes), 0, bytes);
  if (total / alignment <= small_classes) return hand_out(from_run(total), bytes);
  return hand_out(bump(total, true), bytes);
}

void* MarkdownArena::reallocate(void* block, std::size_t bytes) {
  if (block == nullptr) return allocate(bytes);
  const std::size_t header = header_of(block);
  const std::size_t total = header & ~own_chunk_bit;
  if (bytes <= total - header_bytes) {
    usable(block, bytes);
    return block;
  }
  const std::size_t grown = block_size(bytes);
  if (block == last_ && current_->used - total + grown <= current_->size) {
    current_->used += grown - total;
    current_->zero_from = std::max(current_->zero_from, current_->used);
    block_at(static_cast<char*>(block) - header_bytes, grown);
    return hand_out(block, bytes);
  }
  void* moved = grown >= own_chunk_above ? dedicated(grown) : take_free(grown);
  if (moved == nullptr) moved = bump(grown, false);
  hand_out(moved, bytes);
  usable(block, total - header_bytes);
  std::memcpy(moved, block, total - header_bytes);
  release(block);
  return moved;
}

void MarkdownArena::release(void* block) {
  if (block == nullptr) return;
  const std::size_t header = header_of(block);
  if ((header & own_chunk_bit) != 0) {
    auto* chunk = reinterpret_cast<Chunk*>(static_cast<char*>(block) - header_bytes - first_block);
    (chunk->prev != nullptr ? chunk->prev->next : chunks_) = chunk->next;
    if (chunk->next != nullptr) chunk->next->prev = chunk->prev;
    reserved_ -= chunk->size;
    chunk_to_system(chunk);
    return;
  }
  if (block == last_) {
    current_->used -= header;
    last_ = nullptr;
    unusable(static_cast<char*>(block) - header_bytes, header);
    return;
  }
  keep_free(block, header);
}

void* MarkdownArena::scratch(std::size_t bytes) {
  scratch_ = reallocate(scratch_, bytes);
  return std::memset(scratch_, 0, bytes);
}

std::size_t arena_system_bytes() { return system_bytes.load(std::memory_order_relaxed); }

}  // namespace qh::markdown_clipboard
