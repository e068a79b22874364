#pragma once
// Band levels (0..1) of a mono signal, one set per analysis window, for the overlay's spectrum.

#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace qh::audio_toolkit::audio {

class SpectrumMeter {
 public:
  SpectrumMeter(std::uint32_t sample_rate, std::size_t window_size, std::size_t band_count, float low_hz,
                float high_hz);
  SpectrumMeter(SpectrumMeter&&) noexcept;
  SpectrumMeter& operator=(SpectrumMeter&&) noexcept;
  ~SpectrumMeter();

  // The standard meter of the capture sources: 512-sample windows, 16 bands, 80 Hz to 4000 Hz.
  static SpectrumMeter standard(std::uint32_t sample_rate) {
    return SpectrumMeter(sample_rate, 512, 16, 80.0f, 4000.0f);
  }

  // Adds samples; when a window is complete, returns its band levels and discards the rest.
  std::optional<std::vector<float>> feed(std::span<const float> samples);
  // Discards a partly filled window.
  void reset() { pending_.clear(); }

  const std::vector<std::pair<std::size_t, std::size_t>>& bands() const { return bands_; }

 private:
  struct Plan;
  std::vector<float> window_;
  std::vector<std::pair<std::size_t, std::size_t>> bands_;
  std::vector<std::complex<float>> spectrum_;
  std::vector<std::complex<float>> input_;
  std::vector<float> pending_;
  std::unique_ptr<Plan> fft_;
  std::size_t window_size_;
  std::size_t band_count_;
};

}  // namespace qh::audio_toolkit::audio
