/*
 * Cuts a mono float stream into frames of equal length, converting the sample rate on the way when
 * the two rates differ. Samples gather into blocks of 1024, each full block passes through soxr
 * into a scratch buffer, and its output fills a frame buffer that goes to the handler once it is
 * full. With equal rates there is no soxr handle and samples go straight to the frame buffer.
 * Partial blocks and frames carry over from push to push until finishing pads them with zeros.
 */
#include "audio_toolkit/audio/resampler.hpp"

#include <soxr.h>

#include <cmath>
#include <limits>
#include <utility>

namespace qh::audio_toolkit::audio {

std::uint64_t frame_size_for(double seconds, std::uint32_t output_rate) {
  const double v = std::round(seconds * static_cast<double>(output_rate));
  if (std::isnan(v) || v <= 0.0) return 0;
  // The 64-bit maximum becomes 2^64 as a double, so this catches each value that the cast below
  // could not represent. In the normal range, 0.03 s at 16000 Hz gives 480.
  if (v >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(v);
}

Result<StreamResampler> StreamResampler::create(std::uint32_t input_rate, std::uint32_t output_rate,
                                                std::chrono::nanoseconds frame_duration) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(frame_duration);
  const double seconds =
      static_cast<double>(secs.count()) + static_cast<double>((frame_duration - secs).count()) / 1'000'000'000.0;
  const std::uint64_t frame_size = frame_size_for(seconds, output_rate);
  // A zero size must not get past here: append_output would take zero samples on each pass and
  // never end.
  if (frame_size == 0) return std::unexpected(std::string("frame duration too short"));

  StreamResampler r;
  r.frame_size_ = static_cast<std::size_t>(frame_size);
  if (input_rate != output_rate) {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    r.resampler_ = soxr_create(static_cast<double>(input_rate), static_cast<double>(output_rate), 1, &error, &io,
                               &quality, nullptr);
    if (error != nullptr || r.resampler_ == nullptr) return std::unexpected(std::string("Failed to create resampler"));
    // Room for one block's output plus whatever the filter still holds.
    r.output_scratch_.resize(static_cast<std::size_t>(
        std::ceil(static_cast<double>(kBlockSize) * output_rate / input_rate) + 2 * kBlockSize));
    r.input_block_.reserve(kBlockSize);
  }
  r.frame_buffer_.reserve(r.frame_size_);
  return r;
}

// The member initialisers have already set the handle to null, so the assignment finds nothing to
// delete.
StreamResampler::StreamResampler(StreamResampler&& other) noexcept { *this = std::move(other); }

StreamResampler& StreamResampler::operator=(StreamResampler&& other) noexcept {
  if (this != &other) {
    if (resampler_ != nullptr) soxr_delete(resampler_);
    input_block_ = std::move(other.input_block_);
    frame_buffer_ = std::move(other.frame_buffer_);
    output_scratch_ = std::move(other.output_scratch_);
    // Leaves the source with a null handle, so that only one object deletes it.
    resampler_ = std::exchange(other.resampler_, nullptr);
    frame_size_ = other.frame_size_;
  }
  return *this;
}

StreamResampler::~StreamResampler() {
  if (resampler_ != nullptr) soxr_delete(resampler_);
}

// With 480-sample frames, 300 buffered and 400 arriving, 180 complete a frame and 220 stay for the
// next call. The handler gets a view of the buffer that is cleared right after, so it must copy
// what it wants to keep.
void StreamResampler::append_output(std::span<const float> out, const FrameHandler& on_frame) {
  std::size_t i = 0;
  while (i < out.size()) {
    const std::size_t take = std::min(frame_size_ - frame_buffer_.size(), out.size() - i);
    frame_buffer_.insert(frame_buffer_.end(), out.begin() + static_cast<std::ptrdiff_t>(i),
                         out.begin() + static_cast<std::ptrdiff_t>(i + take));
    i += take;
    if (frame_buffer_.size() == frame_size_) {
      on_frame(frame_buffer_);
      frame_buffer_.clear();
    }
  }
}

void StreamResampler::run_block(const FrameHandler& on_frame) {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  const soxr_error_t error = soxr_process(resampler_, input_block_.data(), input_block_.size(), &consumed,
                                          output_scratch_.data(), output_scratch_.size(), &produced);
  // Cleared before the error check, so a failed block is not retried and the next one starts
  // empty.
  input_block_.clear();
  if (error != nullptr) return;  // the block's audio is lost; the stream goes on
  append_output(std::span<const float>(output_scratch_.data(), produced), on_frame);
}

void StreamResampler::push_impl(std::span<const float> samples, const FrameHandler& on_frame) {
  if (resampler_ == nullptr) {
    append_output(samples, on_frame);
    return;
  }
  std::size_t i = 0;
  while (i < samples.size()) {
    const std::size_t take = std::min(kBlockSize - input_block_.size(), samples.size() - i);
    input_block_.insert(input_block_.end(), samples.begin() + static_cast<std::ptrdiff_t>(i),
                        samples.begin() + static_cast<std::ptrdiff_t>(i + take));
    i += take;
    if (input_block_.size() == kBlockSize) run_block(on_frame);
  }
}

void StreamResampler::finish_impl(const FrameHandler& on_frame) {
  // The input goes first because its output can complete the pending frame or start another, which
  // the second step then flushes.
  if (resampler_ != nullptr && !input_block_.empty()) {
    input_block_.resize(kBlockSize, 0.0f);
    run_block(on_frame);
  }
  if (!frame_buffer_.empty()) {
    frame_buffer_.resize(frame_size_, 0.0f);
    on_frame(frame_buffer_);
    frame_buffer_.clear();
  }
}

}  // namespace qh::audio_toolkit::audio
