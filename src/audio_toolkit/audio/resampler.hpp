#pragma once
// Turns a mono stream at the device's rate into fixed-length frames at a target rate.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/result.hpp"

struct soxr;

namespace qh::audio_toolkit::audio {

class StreamResampler {
 public:
  using FrameHandler = std::function<void(std::span<const float>)>;
  static constexpr std::size_t kBlockSize = 1024;

  // Frame size = the frame duration at the output rate, rounded half away from zero.
  // Errors: "frame duration too short", "Failed to create resampler".
  static Result<StreamResampler> create(std::uint32_t input_rate, std::uint32_t output_rate,
                                        std::chrono::nanoseconds frame_duration);

  StreamResampler(StreamResampler&& other) noexcept;
  StreamResampler& operator=(StreamResampler&& other) noexcept;
  StreamResampler(const StreamResampler&) = delete;
  StreamResampler& operator=(const StreamResampler&) = delete;
  ~StreamResampler();

  // Consumes every sample; calls `on_frame` once per completed frame, in order.
  template <class F>
  void push(std::span<const float> samples, F&& on_frame) {
    push_impl(samples, FrameHandler(std::forward<F>(on_frame)));
  }
  // Flushes the pending input (padded with zeros to a full block) and the pending frame (padded
  // with zeros to a full frame); both buffers are empty afterwards.
  template <class F>
  void finish(F&& on_frame) {
    finish_impl(FrameHandler(std::forward<F>(on_frame)));
  }

  std::size_t frame_size() const { return frame_size_; }
  bool resampling() const { return resampler_ != nullptr; }

 private:
  StreamResampler() = default;
  void push_impl(std::span<const float> samples, const FrameHandler& on_frame);
  void finish_impl(const FrameHandler& on_frame);
  void run_block(const FrameHandler& on_frame);
  void append_output(std::span<const float> out, const FrameHandler& on_frame);

  std::vector<float> input_block_;
  std::vector<float> frame_buffer_;
  std::vector<float> output_scratch_;
  soxr* resampler_ = nullptr;
  std::size_t frame_size_ = 0;
};

// round(seconds × rate) half away from zero, saturated to the unsigned 64-bit range.
std::uint64_t frame_size_for(double seconds, std::uint32_t output_rate);

}  // namespace qh::audio_toolkit::audio
