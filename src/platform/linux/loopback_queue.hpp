#pragma once
// The packets of the loopback capture waiting for the capture thread, bounded by the buffer the
// client asked for. A block that finds the buffer full is dropped and counted; device positions go
// on counting through the gap (so the reader pads it with silence in its place) and the next packet
// kept carries the discontinuity flag.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "platform/audio.hpp"

namespace qh::platform::audio::pulse {

class LoopbackPacketQueue {
 public:
  struct Packet {
    std::vector<std::byte> data;
    std::uint32_t frames = 0;
    std::uint32_t flags = 0;
    std::uint64_t device_position = 0;
    std::uint64_t counter_position = 0;  // 100 ns units
  };

  // Empties the queue and starts the positions again at 0; the buffer holds `capacity_frames`.
  void reset(std::uint64_t capacity_frames) {
    packets_.clear();
    capacity_frames_ = capacity_frames;
    queued_frames_ = 0;
    position_ = 0;
    base_time_.reset();
    gap_ = false;
  }

  // One block of `frames` frames of `frame_bytes` each, arrived at `now` (100 ns units).
  void push(std::span<const std::byte> data, std::uint32_t frames, std::size_t frame_bytes, std::uint64_t rate,
            std::uint64_t now) {
    if (frames == 0 || rate == 0) return;
    // The first block after a reset fixes the time of position 0; later ones follow it.
    if (!base_time_) {
      const std::uint64_t span = frames * 10'000'000ull / rate;
      base_time_ = now > span ? now - span : 0;
    }
    const std::uint64_t position = position_;
    position_ += frames;
    if (queued_frames_ + frames > capacity_frames_) {
      dropped_frames_ += frames;
      gap_ = true;
      return;
    }
    const std::uint64_t stamp = *base_time_ + position * 10'000'000ull / rate;
    packets_.push_back(
        {std::vector<std::byte>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(frames * frame_bytes)), frames,
         gap_ ? kPacketDataDiscontinuity : 0u, position, stamp});
    queued_frames_ += frames;
    gap_ = false;
  }

  const Packet* front() const { return packets_.empty() ? nullptr : &packets_.front(); }
  void pop_front() {
    if (packets_.empty()) return;
    queued_frames_ -= packets_.front().frames;
    packets_.pop_front();
  }
  std::uint64_t queued_frames() const { return queued_frames_; }
  // Frames dropped since the queue was made (resets do not clear it).
  std::uint64_t dropped_frames() const { return dropped_frames_; }

 private:
  std::deque<Packet> packets_;
  std::uint64_t capacity_frames_ = 0;
  std::uint64_t queued_frames_ = 0;
  std::uint64_t position_ = 0;
  std::optional<std::uint64_t> base_time_;
  bool gap_ = false;
  std::uint64_t dropped_frames_ = 0;
};

}  // namespace qh::platform::audio::pulse
