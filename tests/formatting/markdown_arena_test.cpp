// The arena the Markdown parser allocates from: its blocks keep what was written to them through
// growth and reuse, come zeroed however their memory was used before, and the chunks of a finished
// arena go back to the system beyond the few megabytes kept for the next one. Conversions that run
// on reused memory give what a first conversion gives.

#include "markdown_arena.hpp"
#include "markdown_clipboard.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace qh::markdown_clipboard {
namespace {

bool all_bytes_are(const void* block, std::size_t bytes, unsigned char value) {
  const auto* p = static_cast<const unsigned char*>(block);
  for (std::size_t i = 0; i < bytes; ++i) {
    if (p[i] != value) return false;
  }
  return true;
}

std::string repeated(std::string_view unit, std::size_t bytes) {
  std::string s;
  while (s.size() + unit.size() <= bytes) s += unit;
  return s;
}

// A block that is no longer the last one handed out cannot grow where it is: it moves, keeps its
// bytes, and the block after it is left alone.
TEST(MarkdownArena, GrowingABlockThatIsNotTheLastMovesItAndKeepsBoth) {
  MarkdownArena arena;
  auto* first = static_cast<unsigned char*>(arena.allocate(40));
  std::memset(first, 0x11, 40);
  auto* second = static_cast<unsigned char*>(arena.allocate(40));
  std::memset(second, 0x22, 40);
  auto* grown = static_cast<unsigned char*>(arena.reallocate(first, 4000));
  ASSERT_NE(grown, nullptr);
  EXPECT_TRUE(all_bytes_are(grown, 40, 0x11));
  std::memset(grown, 0x33, 4000);
  EXPECT_TRUE(all_bytes_are(second, 40, 0x22));
}

// The last block grows in place while its chunk has room, and keeps its bytes when it must move.
TEST(MarkdownArena, GrowingTheLastBlockKeepsItsBytes) {
  MarkdownArena arena;
  void* block = arena.allocate(8);
  std::memset(block, 0x5a, 8);
  std::size_t size = 8;
  for (std::size_t next = 24; next <= (std::size_t{4} << 20); next = next * 3 / 2) {
    auto* grown = static_cast<unsigned char*>(arena.reallocate(block, next));
    ASSERT_TRUE(all_bytes_are(grown, size, 0x5a)) << "grown from " << size << " to " << next;
    std::memset(grown + size, 0x5a, next - size);
    block = grown;
    size = next;
  }
}

// Every block is zeroed, whether it comes from fresh pages, from a block given back or from a
// chunk that an earlier arena wrote all over.
TEST(MarkdownArena, BlocksComeZeroedWhateverTheirMemoryHeldBefore) {
  const std::size_t sizes[] = {1, 16, 40, 168, 1000, 5000, 100'000};
  for (int round = 0; round < 2; ++round) {
    MarkdownArena arena;
    std::vector<void*> blocks;
    for (int i = 0; i < 2000; ++i) {
      const std::size_t bytes = sizes[static_cast<std::size_t>(i) % std::size(sizes)];
      void* block = arena.allocate(bytes);
      ASSERT_TRUE(all_bytes_are(block, bytes, 0)) << "round " << round << ", block " << i << " of " << bytes;
      std::memset(block, 0xff, bytes);
      blocks.push_back(block);
    }
    for (std::size_t i = 0; i < blocks.size(); i += 2) arena.release(blocks[i]);
    for (int i = 0; i < 1000; ++i) {
      const std::size_t bytes = sizes[static_cast<std::size_t>(i) % std::size(sizes)];
      ASSERT_TRUE(all_bytes_are(arena.allocate(bytes), bytes, 0)) << "reused block " << i << " of " << bytes;
    }
  }
}

// Random allocations, growths and releases: every live block keeps its own bytes, so no two blocks
// ever share memory, and every block is aligned for any type.
TEST(MarkdownArena, LiveBlocksNeverOverlap) {
  struct Live {
    unsigned char* block;
    std::size_t bytes;
    unsigned char fill;
  };
  std::mt19937 random(7);
  MarkdownArena arena;
  std::vector<Live> live;
  const auto check = [](const Live& l) { return all_bytes_are(l.block, l.bytes, l.fill); };
  for (int step = 0; step < 20'000; ++step) {
    const unsigned choice = random() % 10;
    const std::size_t bytes = random() % 8 == 0 ? 1 + random() % 200'000 : 1 + random() % 600;
    const auto fill = static_cast<unsigned char>(1 + step % 255);
    if (choice < 5 || live.empty()) {
      auto* block = static_cast<unsigned char*>(arena.allocate(bytes));
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u);
      std::memset(block, fill, bytes);
      live.push_back({block, bytes, fill});
    } else if (choice < 8) {
      Live& l = live[random() % live.size()];
      ASSERT_TRUE(check(l)) << "step " << step;
      auto* grown = static_cast<unsigned char*>(arena.reallocate(l.block, bytes));
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(grown) % alignof(std::max_align_t), 0u);
      ASSERT_TRUE(all_bytes_are(grown, std::min(bytes, l.bytes), l.fill)) << "step " << step;
      std::memset(grown, fill, bytes);
      l = {grown, bytes, fill};
    } else {
      const std::size_t at = random() % live.size();
      ASSERT_TRUE(check(live[at])) << "step " << step;
      arena.release(live[at].block);
      live[at] = live.back();
      live.pop_back();
    }
  }
  for (const Live& l : live) EXPECT_TRUE(check(l));
}

// What a finished arena held goes back to the system, except the chunks kept for the next one.
TEST(MarkdownArena, AFinishedArenaGivesItsChunksBack) {
  {
    MarkdownArena arena;
    for (int i = 0; i < 200'000; ++i) arena.allocate(168);
    void* large = arena.allocate(std::size_t{3} << 20);
    arena.reallocate(large, std::size_t{6} << 20);
    EXPECT_GT(arena.reserved_bytes(), std::size_t{30} << 20);
    EXPECT_GE(arena_system_bytes(), arena.reserved_bytes());
  }
  EXPECT_LE(arena_system_bytes(), kArenaCacheBytes);
}

TEST(MarkdownArena, ALargeConversionLeavesOnlyTheKeptChunks) {
  const auto rich = markdown_to_rich_text(repeated("*a* ", kMaxMarkdownBytes / 4));
  ASSERT_TRUE(rich.has_value());
  EXPECT_LE(arena_system_bytes(), kArenaCacheBytes);
}

// A conversion on chunks that earlier conversions filled gives what it gives on fresh ones.
TEST(MarkdownArena, ConversionsBackToBackAgree) {
  const std::string note =
      "## Plan\n\n**Subjective:**\nMild *chest* pain, ~~cough~~.\n\n- BP 128/82\n  - HR 76\n\n"
      "| Test | Result |\n|---|---|\n| K+ | 4.1 |\n\n> Review `ECG`.\n\n1. Aspirin\n2. Return\n\n---\n";
  const auto first = markdown_to_rich_text(note);
  ASSERT_TRUE(first.has_value());
  for (const std::string_view unit : {"*a* ", "[", "# heading\n", "| a | b |\n|---|---|\n| 1 | 2 |\n"}) {
    ASSERT_TRUE(markdown_to_rich_text(repeated(unit, 300'000)).has_value());
    EXPECT_EQ(markdown_to_rich_text(note), first) << "after a note of " << unit;
  }
}

}  // namespace
}  // namespace qh::markdown_clipboard
