/*
 * Plays whole sounds on the active render endpoints, blocking the caller until the endpoint's
 * buffer has drained. A device opens streams, and play_to_end sets up a new audio client for each
 * sound, so a stream keeps just its endpoint between calls. The sound is converted in full by
 * mix_for_endpoint before playback starts, then copied piece by piece into the endpoint's buffer
 * as the engine frees room.
 */
#include "platform/windows/wasapi_render.hpp"

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <objbase.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "platform/windows/com_ptr.hpp"
#include "platform/windows/wasapi_endpoints.hpp"

namespace qh::platform::windows {

namespace {

constexpr REFERENCE_TIME kBufferDuration = 2'000'000;  // 200 ms ahead of the engine
// The engine must take frames at least this often; a device that stops taking any fails the sound.
constexpr auto kStalledAfter = std::chrono::seconds(2);

// One frame of `mixed` as the endpoint's samples.
void write_frames(const float* mixed, std::size_t samples, audio::SampleFormat format, BYTE* out) {
  if (format == audio::SampleFormat::F32) {
    std::memcpy(out, mixed, samples * sizeof(float));
    return;
  }
  auto* pcm = reinterpret_cast<std::int16_t*>(out);
  // Formats other than F32 are written as 16-bit integers. The mix is clamped to -1..1, which
  // keeps the product within ±32767; 0.5 gives 16383.5 and is rounded to 16384.
  for (std::size_t i = 0; i < samples; ++i) pcm[i] = static_cast<std::int16_t>(std::lround(mixed[i] * 32767.0f));
}

class WasapiOutputStream final : public audio::OutputStream {
 public:
  explicit WasapiOutputStream(ComPtr<IMMDevice> device) : device_(std::move(device)) {}

  Result<void> play_to_end(const audio::Sound& sound, float volume, float speed) override {
    if (sound.channels == 0 || sound.sample_rate == 0) return Err("The sound has no channels or no rate.");
    // Written as a negated comparison so that NaN is refused as well as zero and negative speeds.
    if (!(speed > 0.0f)) return Err("The playback speed must be above zero.");
    // Declared before the COM pointers below, so it is destroyed after them and they are released
    // while COM is still entered.
    const ComThread com;
    ComPtr<IAudioClient> client;
    if (const HRESULT hr = device_->Activate(kIAudioClientId, CLSCTX_ALL, nullptr, client.out_void()); FAILED(hr)) {
      return failed("Activate", hr);
    }
    WAVEFORMATEX* format = nullptr;
    if (const HRESULT hr = client->GetMixFormat(&format); FAILED(hr)) return failed("GetMixFormat", hr);
    const auto sample = sample_format(*format);
    const std::uint16_t channels = format->nChannels;
    const std::uint32_t rate = format->nSamplesPerSec;
    // For an unknown sample format Initialize is skipped and hr stays S_OK, so that the format
    // block is freed at one place before either error is returned.
    HRESULT hr = sample ? client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, kBufferDuration, 0, format, nullptr) : S_OK;
    ::CoTaskMemFree(format);
    if (!sample) return Err("The device's mix format is not one the program writes.");
    if (FAILED(hr)) return failed("Initialize", hr);
    UINT32 buffer_frames = 0;
    if (hr = client->GetBufferSize(&buffer_frames); FAILED(hr)) return failed("GetBufferSize", hr);
    ComPtr<IAudioRenderClient> render;
    if (hr = client->GetService(kIAudioRenderClientId, render.out_void()); FAILED(hr)) return failed("GetService", hr);

    const std::vector<float> mixed = mix_for_endpoint(sound, channels, rate, volume, speed);
    // Counted in frames, as `written` is; only the offsets into `mixed` are multiplied by the
    // channels.
    const std::size_t total = mixed.size() / channels;
    std::size_t written = 0;
    bool started = false;
    UINT32 last_padding = 0;
    auto last_progress = std::chrono::steady_clock::now();
    for (;;) {
      UINT32 padding = 0;
      if (hr = client->GetCurrentPadding(&padding); FAILED(hr)) break;
      // Padding is what the engine has yet to take, so the sound is over only when everything is
      // written and padding is 0. An empty sound leaves here on the first pass, without the client
      // being started.
      if (written == total && padding == 0) break;
      // With a buffer of 9600 frames and 7200 still queued, 2400 may be written now; asking
      // GetBuffer for more than the room would fail.
      const std::size_t room = buffer_frames - padding;
      const std::size_t frames = std::min(room, total - written);
      if (frames > 0) {
        BYTE* data = nullptr;
        if (hr = render->GetBuffer(static_cast<UINT32>(frames), &data); FAILED(hr)) break;
        write_frames(mixed.data() + written * channels, frames * channels, *sample, data);
        if (hr = render->ReleaseBuffer(static_cast<UINT32>(frames), 0); FAILED(hr)) break;
        written += frames;
      }
      // Start follows the first fill, so the engine finds sound waiting instead of beginning with
      // silence.
      if (!started) {
        if (hr = client->Start(); FAILED(hr)) break;
        started = true;
      }
      const auto now = std::chrono::steady_clock::now();
      // Once all frames are written, or while the buffer is full, nothing is written and a falling
      // padding is the sole sign that the device still runs. If neither happens for longer than
      // kStalledAfter, the loop would otherwise never end.
      if (frames > 0 || padding < last_padding) {
        last_progress = now;
      } else if (now - last_progress > kStalledAfter) {
        client->Stop();
        return Err("The playback device stopped taking sound.");
      }
      last_padding = padding;
      // The pause is short against the 200 ms buffer, which leaves many chances to refill it
      // before it runs dry.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Both the normal end and the failures that break out of the loop arrive here. Stop's result
    // is dropped so that hr still tells which of them it was.
    if (started) client->Stop();
    if (FAILED(hr)) return failed("Playback", hr);
    return {};
  }

 private:
  ComPtr<IMMDevice> device_;
};

class WasapiRenderDevice final : public audio::Device {
 public:
  WasapiRenderDevice(ComPtr<IMMDevice> device, std::string name) : device_(std::move(device)), name_(std::move(name)) {}

  Result<std::string> name() const override { return name_; }
  bool supports_input() const override { return false; }
  bool supports_output() const override { return true; }
  Result<std::vector<audio::SupportedInputConfig>> supported_input_configs() const override {
    return std::vector<audio::SupportedInputConfig>{};
  }
  Result<std::unique_ptr<audio::InputStream>> build_input_stream(const audio::StreamConfig&, audio::InputDataCallback,
                                                                 audio::StreamErrorCallback) override {
    return Err("The device does not support input");
  }
  Result<std::unique_ptr<audio::OutputStream>> open_output_stream() override {
    // A reference is added before the raw pointer is wrapped a second time, so the stream has its
    // own and may outlive this device.
    device_->AddRef();
    return std::unique_ptr<audio::OutputStream>(std::make_unique<WasapiOutputStream>(ComPtr<IMMDevice>(device_.get())));
  }

 private:
  ComPtr<IMMDevice> device_;
  std::string name_;
};

}  // namespace

std::vector<float> mix_for_endpoint(const audio::Sound& sound, std::uint16_t channels, std::uint32_t sample_rate,
                                    float volume, float speed) {
  std::vector<float> out;
  if (sound.channels == 0 || channels == 0 || sample_rate == 0 || !(speed > 0.0f)) return out;
  // Integer division drops an incomplete frame at the end of the samples.
  const std::size_t in_frames = sound.samples.size() / sound.channels;
  if (in_frames == 0) return out;
  // Source frames advanced per output frame; linear interpolation between neighbours.
  const double step = static_cast<double>(sound.sample_rate) * speed / sample_rate;
  // Positions run from 0 to at most the last source frame. Five source frames at step 2 give
  // floor(4 / 2) + 1 = 3 output frames, at 0, 2 and 4.
  const auto out_frames = static_cast<std::size_t>(std::floor(static_cast<double>(in_frames - 1) / step)) + 1;
  out.resize(out_frames * channels);
  // A negative volume is silence; one above 1 amplifies, and the clamp below cuts the peaks.
  const float gain = std::max(0.0f, volume);
  for (std::size_t f = 0; f < out_frames; ++f) {
    const double at = static_cast<double>(f) * step;
    const auto i = static_cast<std::size_t>(at);
    // The neighbour stops at the last frame, so interpolation there stays inside the samples. At
    // position 1.5, i is 1, j is 2 and t is 0.5, which turns 0.2 and 0.6 into 0.4.
    const std::size_t j = std::min(i + 1, in_frames - 1);
    const auto t = static_cast<float>(at - static_cast<double>(i));
    for (std::uint16_t c = 0; c < channels; ++c) {
      float value = 0.0f;
      // Stereo on a six-channel endpoint fills channels 0 and 1 and leaves 2 to 5 at zero. Source
      // channels beyond the endpoint's are dropped, not mixed in.
      if (sound.channels == 1 || c < sound.channels) {
        const std::uint16_t from = sound.channels == 1 ? 0 : c;
        const float a = sound.samples[i * sound.channels + from];
        const float b = sound.samples[j * sound.channels + from];
        value = std::clamp((a + (b - a) * t) * gain, -1.0f, 1.0f);
      }
      out[f * channels + c] = value;
    }
  }
  return out;
}

Result<std::vector<audio::DevicePtr>> wasapi_render_devices() {
  auto endpoints = active_endpoints(eRender);
  if (!endpoints) return Err(endpoints.error());
  std::vector<audio::DevicePtr> out;
  // The order of active_endpoints is kept, since callers take the front of the list as the
  // default.
  for (Endpoint& e : *endpoints)
    out.push_back(std::make_shared<WasapiRenderDevice>(std::move(e.device), std::move(e.name)));
  return out;
}

}  // namespace qh::platform::windows
