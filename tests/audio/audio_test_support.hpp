#pragma once
// Shared pieces of the audio tests: a simulated audio host installed for one test, waiting for a
// condition that another thread makes true, speech made with espeak-ng, and byte helpers.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "audio_toolkit/audio/resampler.hpp"
#include "platform/audio.hpp"
#include "platform/sim/sim_audio.hpp"
#include "support/wait_until.hpp"

namespace qh::test::audio {

namespace pa = qh::platform::audio;
namespace sim = qh::platform::audio::sim;

// The notice a visit shows when its microphone goes away.
inline constexpr const char* kDisconnected =
    "Microphone disconnected. Your visit is paused; finish it to save the captured audio.";

template <class T>
std::vector<std::byte> bytes_of(std::initializer_list<T> values) {
  std::vector<std::byte> out(values.size() * sizeof(T));
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

// Installs a fresh simulated host for the lifetime of the object.
class SimHostScope {
 public:
  SimHostScope() : host_(std::make_shared<sim::SimHost>()) { pa::set_host(host_); }
  ~SimHostScope() { pa::set_host(nullptr); }
  sim::SimHost& host() { return *host_; }
  std::shared_ptr<sim::SimDevice> add_input(const std::string& name, std::vector<pa::SupportedInputConfig> configs = {
                                                                         {1, 16000, 16000, pa::SampleFormat::F32}}) {
    auto d = std::make_shared<sim::SimDevice>(name, true, false, std::move(configs));
    host_->add_device(d);
    return d;
  }
  std::shared_ptr<sim::SimDevice> add_output(const std::string& name) {
    auto d = std::make_shared<sim::SimDevice>(name, false, true);
    host_->add_device(d);
    return d;
  }

 private:
  std::shared_ptr<sim::SimHost> host_;
};

// Speech from espeak-ng, as 16 kHz mono floats; empty when espeak-ng is missing.
inline std::vector<float> espeak_speech_16k(const std::filesystem::path& dir, const std::string& text) {
  const auto wav = dir / "speech.wav";
  const std::string cmd = "espeak-ng -s 150 -w '" + wav.string() + "' '" + text + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  auto signal = sim::SimSignal::from_wav(wav);
  if (!signal) return {};
  auto resampler =
      qh::audio_toolkit::audio::StreamResampler::create(signal->sample_rate, 16000, std::chrono::milliseconds(30));
  std::vector<float> out;
  auto keep = [&](std::span<const float> f) { out.insert(out.end(), f.begin(), f.end()); };
  resampler->push(signal->samples, keep);
  resampler->finish(keep);
  return out;
}

}  // namespace qh::test::audio
