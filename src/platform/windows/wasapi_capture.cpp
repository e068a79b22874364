/*
 * Records from WASAPI endpoints in shared mode by polling. A device activates a new audio client
 * for each query or stream, and building a stream checks the requested format against the client's
 * mix format before initializing it. The stream then owns the client and a thread that hands
 * packets to the data callback once play() has started the client. The first capture failure goes
 * to the error callback and ends that thread for good.
 */
#include "platform/windows/wasapi_capture.hpp"

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <objbase.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <tuple>

#include "platform/windows/com_ptr.hpp"
#include "platform/windows/wasapi_endpoints.hpp"
#include "platform/windows/wide.hpp"

namespace qh::platform::windows {

namespace {

// Control calls come from the owner's thread while drain() runs on thread_; the two share
// playing_, which is atomic for that reason. Both callbacks run on the drain thread.
class WasapiInputStream final : public audio::InputStream {
 public:
  WasapiInputStream(ComPtr<IAudioClient> client, ComPtr<IAudioCaptureClient> capture, std::size_t frame_bytes,
                    audio::InputDataCallback on_data, audio::StreamErrorCallback on_error)
      : client_(std::move(client)),
        capture_(std::move(capture)),
        frame_bytes_(frame_bytes),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {
    // Started in the constructor body, when every member drain() reads is already initialized. The
    // thread idles until play() sets playing_.
    thread_ = std::jthread([this](std::stop_token stop) { drain(stop); });
  }
  ~WasapiInputStream() override {
    // The thread has to be finished before the members it uses are destroyed. The stream must not
    // be destroyed from inside one of its callbacks, since they run on the very thread joined
    // here.
    thread_.request_stop();
    thread_.join();
    client_->Stop();
  }

  Result<void> play() override {
    // AUDCLNT_E_NOT_STOPPED means the client is already running, so a second play() counts as
    // success.
    if (const HRESULT hr = client_->Start(); FAILED(hr) && hr != AUDCLNT_E_NOT_STOPPED) return failed("Start", hr);
    playing_ = true;
    return {};
  }
  Result<void> pause() override {
    // Cleared before Stop() so that the drain thread begins no new round of reading. A round
    // already under way still delivers the packets it finds, so data can arrive shortly after
    // pause() is called.
    playing_ = false;
    if (const HRESULT hr = client_->Stop(); FAILED(hr)) return failed("Stop", hr);
    return {};
  }

 private:
  void drain(std::stop_token stop) {
    // The drain thread has a COM apartment of its own.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    while (!stop.stop_requested()) {
      UINT32 next = 0;
      // While paused, next stays 0 and hr is S_OK, so the round skips straight to the sleep.
      HRESULT hr = playing_ ? capture_->GetNextPacketSize(&next) : S_OK;
      while (SUCCEEDED(hr) && next > 0) {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        hr = capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
        if (FAILED(hr)) break;
        // A frame holds one sample for each channel: 480 frames of stereo 32-bit float at 8 bytes
        // each make 3840 bytes.
        const std::size_t bytes = frames * frame_bytes_;
        // With this flag the contents of data are to be ignored, so zeros of the same length are
        // delivered and the callback's timeline keeps its pace. Zero bytes are silence in both
        // float and 16-bit samples.
        if (flags & AUDCLNT_BUFFERFLAGS_SILENT) {
          silence_.assign(bytes, std::byte{0});
          on_data_(silence_);
        } else {
          // The span points into WASAPI's own buffer and is valid only until ReleaseBuffer below,
          // so the callback must copy whatever it keeps.
          on_data_(std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), bytes));
        }
        // Each successful GetBuffer needs its ReleaseBuffer before the next packet can be fetched.
        hr = capture_->ReleaseBuffer(frames);
        if (SUCCEEDED(hr)) hr = capture_->GetNextPacketSize(&next);
      }
      if (FAILED(hr)) {
        on_error_(error_text(static_cast<std::uint32_t>(hr)));
        break;
      }
      // Sets the polling pace, far shorter than the 200 ms buffer requested at Initialize. It also
      // bounds how long an idle thread takes to notice a stop request.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Only a successful CoInitializeEx may be balanced by CoUninitialize.
    if (SUCCEEDED(com)) ::CoUninitialize();
  }

  ComPtr<IAudioClient> client_;
  ComPtr<IAudioCaptureClient> capture_;
  std::size_t frame_bytes_;
  audio::InputDataCallback on_data_;
  audio::StreamErrorCallback on_error_;
  std::vector<std::byte> silence_;
  std::atomic<bool> playing_{false};
  std::jthread thread_;
};

class WasapiCaptureDevice final : public audio::Device {
 public:
  WasapiCaptureDevice(ComPtr<IMMDevice> device, std::string name)
      : device_(std::move(device)), name_(std::move(name)) {}

  Result<std::string> name() const override { return name_; }
  bool supports_input() const override { return true; }
  bool supports_output() const override { return false; }

  Result<std::vector<audio::SupportedInputConfig>> supported_input_configs() const override {
    auto client = activate();
    if (!client) return Err(client.error());
    auto mix = mix_format(*client);
    if (!mix) return Err(mix.error());
    const auto& [channels, rate, format] = *mix;
    // The one mix rate fills both rate fields, so the device offers a single configuration.
    return std::vector<audio::SupportedInputConfig>{{channels, rate, rate, format}};
  }

  Result<std::unique_ptr<audio::InputStream>> build_input_stream(const audio::StreamConfig& config,
                                                                 audio::InputDataCallback on_data,
                                                                 audio::StreamErrorCallback on_error) override {
    auto client = activate();
    if (!client) return Err(client.error());
    WAVEFORMATEX* format = nullptr;
    if (const HRESULT hr = (*client)->GetMixFormat(&format); FAILED(hr)) return failed("GetMixFormat", hr);
    const auto sample = sample_format(*format);
    // An unreadable mix format leaves sample empty, which never equals config.format and so counts
    // as a mismatch.
    const bool matches =
        sample == config.format && format->nChannels == config.channels && format->nSamplesPerSec == config.sample_rate;
    const std::size_t frame_bytes = format->nBlockAlign;
    // The duration is in units of 100 ns, so 2'000'000 asks for a 200 ms buffer. The result is
    // kept in hr and checked later so that format is freed on every path.
    HRESULT hr = matches ? (*client)->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 2'000'000, 0, format, nullptr) : S_OK;
    ::CoTaskMemFree(format);
    if (!matches) return Err("The stream's format is not the device's own.");
    if (FAILED(hr)) return failed("Initialize", hr);
    ComPtr<IAudioCaptureClient> capture;
    // The capture service can be had only from an initialized client, so this must follow
    // Initialize.
    if (hr = (*client)->GetService(kIAudioCaptureClientId, capture.out_void()); FAILED(hr))
      return failed("GetService", hr);
    return std::unique_ptr<audio::InputStream>(std::make_unique<WasapiInputStream>(
        std::move(*client), std::move(capture), frame_bytes, std::move(on_data), std::move(on_error)));
  }

  Result<std::unique_ptr<audio::OutputStream>> open_output_stream() override {
    return Err("The device " + name_ + " has no output.");
  }

 private:
  // Gives a new client on each call, because an audio client can be initialized only once and each
  // stream needs its own.
  Result<ComPtr<IAudioClient>> activate() const {
    ComPtr<IAudioClient> client;
    if (const HRESULT hr = device_->Activate(kIAudioClientId, CLSCTX_ALL, nullptr, client.out_void()); FAILED(hr)) {
      return failed("Activate", hr);
    }
    return client;
  }

  static Result<std::tuple<std::uint16_t, std::uint32_t, audio::SampleFormat>> mix_format(
      const ComPtr<IAudioClient>& client) {
    WAVEFORMATEX* format = nullptr;
    if (const HRESULT hr = client->GetMixFormat(&format); FAILED(hr)) return failed("GetMixFormat", hr);
    const auto sample = sample_format(*format);
    // The values are copied out before format is freed. The F32 fallback only fills the tuple; an
    // empty sample returns an error below, so it never reaches the caller.
    const auto result = std::make_tuple(format->nChannels, static_cast<std::uint32_t>(format->nSamplesPerSec),
                                        sample.value_or(audio::SampleFormat::F32));
    ::CoTaskMemFree(format);
    if (!sample) return Err("The device's mix format is not one the program reads.");
    return result;
  }

  ComPtr<IMMDevice> device_;
  std::string name_;
};

}  // namespace

// Keeps the order of active_endpoints. Having no endpoints is a success with an empty list.
Result<std::vector<audio::DevicePtr>> wasapi_capture_devices() {
  auto endpoints = active_endpoints(eCapture);
  if (!endpoints) return Err(endpoints.error());
  std::vector<audio::DevicePtr> out;
  for (Endpoint& e : *endpoints)
    out.push_back(std::make_shared<WasapiCaptureDevice>(std::move(e.device), std::move(e.name)));
  return out;
}

}  // namespace qh::platform::windows
