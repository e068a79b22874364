#pragma once

// A bounded single-producer, single-consumer queue of blocks of plain values, for real-time
// threads: the producer (for example a sound server's data callback) never locks, waits or
// allocates. Each block comes out as it went in; a block that does not fit is dropped whole and
// counted. The consumer polls.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

namespace qh {

template <class T>
class SpscBlockQueue {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  // Room for `capacity` values in at most `max_blocks` blocks.
  SpscBlockQueue(std::size_t capacity, std::size_t max_blocks) : values_(capacity + 1), lengths_(max_blocks + 1) {}

  // Producer side: queues the whole block, or drops it (counting its values) when it does not fit.
  bool push(std::span<const T> block) {
    const std::size_t nv = values_.size(), nl = lengths_.size();
    const std::size_t vhead = vhead_.load(std::memory_order_relaxed);
    const std::size_t lhead = lhead_.load(std::memory_order_relaxed);
    const std::size_t vroom = (vtail_.load(std::memory_order_acquire) + nv - vhead - 1) % nv;
    const std::size_t lroom = (ltail_.load(std::memory_order_acquire) + nl - lhead - 1) % nl;
    if (block.size() > vroom || lroom == 0) {
      dropped_.fetch_add(block.size(), std::memory_order_relaxed);
      return false;
    }
    const std::size_t first = std::min(block.size(), nv - vhead);
    std::copy_n(block.begin(), first, values_.begin() + static_cast<std::ptrdiff_t>(vhead));
    std::copy_n(block.begin() + static_cast<std::ptrdiff_t>(first), block.size() - first, values_.begin());
    vhead_.store((vhead + block.size()) % nv, std::memory_order_release);
    lengths_[lhead] = block.size();
    lhead_.store((lhead + 1) % nl, std::memory_order_release);  // publishes the block
    return true;
  }

  // Consumer side: appends the oldest block to `out`; false when nothing is queued.
  bool pop(std::vector<T>& out) {
    const std::size_t nv = values_.size(), nl = lengths_.size();
    const std::size_t ltail = ltail_.load(std::memory_order_relaxed);
    if (ltail == lhead_.load(std::memory_order_acquire)) return false;
    const std::size_t length = lengths_[ltail];
    const std::size_t vtail = vtail_.load(std::memory_order_relaxed);
    const std::size_t first = std::min(length, nv - vtail);
    out.insert(out.end(), values_.begin() + static_cast<std::ptrdiff_t>(vtail),
               values_.begin() + static_cast<std::ptrdiff_t>(vtail + first));
    out.insert(out.end(), values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(length - first));
    vtail_.store((vtail + length) % nv, std::memory_order_release);
    ltail_.store((ltail + 1) % nl, std::memory_order_release);
    return true;
  }

  // Consumer side: drops everything queued.
  void discard() {
    std::vector<T> scratch;
    while (pop(scratch)) scratch.clear();
  }

  // Consumer side: the number of values dropped since the last call.
  std::uint64_t take_dropped() { return dropped_.exchange(0, std::memory_order_relaxed); }

  std::size_t capacity() const { return values_.size() - 1; }

 private:
  std::vector<T> values_;
  std::vector<std::size_t> lengths_;
  std::atomic<std::size_t> vhead_{0}, vtail_{0};  // values: next written, next read
  std::atomic<std::size_t> lhead_{0}, ltail_{0};  // block lengths: next written, next read
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace qh
