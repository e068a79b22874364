/*
 * Turns a mono signal into one smoothed level between 0 and 1 for each frequency band. The
 * constructor works out the window curve and each band's range of FFT bins once; feed gathers
 * samples in pending_ until a window is full, removes the mean, transforms the window and averages
 * the power in each band. input_ and spectrum_ are scratch space reused by each full window, so
 * calls on one meter must not overlap.
 */
#include "audio_toolkit/audio/visualizer.hpp"

#include <kiss_fft.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qh::audio_toolkit::audio {

struct SpectrumMeter::Plan {
  kiss_fft_cfg cfg = nullptr;
  explicit Plan(std::size_t n) : cfg(kiss_fft_alloc(static_cast<int>(n), 0, nullptr, nullptr)) {}
  ~Plan() { kiss_fft_free(cfg); }
};

namespace {
std::size_t to_bin(float v) {
  if (!(v > 0.0f)) return 0;  // negative and not-a-number give 0
  return static_cast<std::size_t>(v);
}
}  // namespace

SpectrumMeter::SpectrumMeter(std::uint32_t sample_rate, std::size_t window_size, std::size_t band_count, float low_hz,
                             float high_hz)
    : fft_(std::make_unique<Plan>(window_size)), window_size_(window_size), band_count_(band_count) {
  const auto n = static_cast<float>(window_size);
  window_.resize(window_size);
  for (std::size_t i = 0; i < window_size; ++i) {
    window_[i] = (1.0f - std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / n)) * 0.5f;
  }
  const float rate = static_cast<float>(sample_rate);
  const float nyquist = rate * 0.5f;
  const float lo = std::min(low_hz, nyquist);
  const float hi = std::min(high_hz, nyquist);
  const float range = hi - lo;
  const std::size_t half = window_size / 2;
  const auto b = static_cast<float>(band_count);
  for (std::size_t i = 0; i < band_count; ++i) {
    const float f0 = static_cast<float>(i) / b;
    const float f1 = static_cast<float>(i + 1) / b;
    // Squaring the fraction makes low bands narrow and high ones wide: with 80 to 4000 Hz and 16
    // bands, the band at i = 8 begins at 0.25 * 3920 + 80 = 1060 Hz.
    const float low_edge = f0 * f0 * range + lo;
    const float high_edge = f1 * f1 * range + lo;
    const std::size_t b0 = to_bin(low_edge * n / rate);
    const std::size_t b1 = to_bin(high_edge * n / rate);
    const std::size_t start = std::min(b0, half);
    // A band gets at least one bin while it starts below half: at 48 kHz with 512 samples and 16
    // bands from 80 to 4000 Hz, band 1 has both edges in bin 1 and becomes [1, 2).
    const std::size_t end = std::min(b1 > b0 ? b1 : b0 + 1, half);
    bands_.emplace_back(start, end);
  }
  spectrum_.assign(window_size, {0.0f, 0.0f});
  input_.assign(window_size, {0.0f, 0.0f});
  pending_.reserve(2 * window_size);
}

SpectrumMeter::SpectrumMeter(SpectrumMeter&&) noexcept = default;
SpectrumMeter& SpectrumMeter::operator=(SpectrumMeter&&) noexcept = default;
SpectrumMeter::~SpectrumMeter() = default;

std::optional<std::vector<float>> SpectrumMeter::feed(std::span<const float> samples) {
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  if (pending_.size() < window_size_) return std::nullopt;

  const auto n = static_cast<float>(window_size_);
  float sum = 0.0f;
  for (std::size_t i = 0; i < window_size_; ++i) sum += pending_[i];
  const float mean = sum / n;
  for (std::size_t i = 0; i < window_size_; ++i) input_[i] = {(pending_[i] - mean) * window_[i], 0.0f};
  // The casts rely on kiss_fft_cpx being two floats, real part first, like std::complex<float>.
  kiss_fft(fft_->cfg, reinterpret_cast<const kiss_fft_cpx*>(input_.data()),
           reinterpret_cast<kiss_fft_cpx*>(spectrum_.data()));

  std::vector<float> levels(band_count_, 0.0f);
  const std::size_t half = window_size_ / 2;
  for (std::size_t i = 0; i < band_count_; ++i) {
    const auto [start, end] = bands_[i];
    if (!(start < end && end <= half)) continue;
    float power = 0.0f;
    for (std::size_t j = start; j < end; ++j) {
      const float mag = std::hypot(spectrum_[j].real(), spectrum_[j].imag());
      power += mag * mag;
    }
    power /= static_cast<float>(end - start);
    const float db = power > 1e-12f ? 20.0f * std::log10(std::sqrt(power) / n) : -80.0f;
    // -55 dB maps to 0 and -8 dB to 1; -31.5 dB gives 0.5, which the next line lifts to about
    // 0.74.
    float level = std::clamp((db + 55.0f) / 47.0f, 0.0f, 1.0f);
    level = std::clamp(std::pow(level * 1.3f, 0.7f), 0.0f, 1.0f);
    levels[i] = level;
  }
  // Works in place, so levels[i - 1] is already smoothed for inner bands while levels[i + 1] is
  // not; the first and last band keep their values.
  for (std::size_t i = 1; i + 1 < band_count_; ++i) {
    levels[i] = 0.15f * levels[i - 1] + 0.7f * levels[i] + 0.15f * levels[i + 1];
  }
  pending_.clear();
  return levels;
}

}  // namespace qh::audio_toolkit::audio
