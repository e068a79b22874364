/*
 * Wraps the WASAPI objects for loopback capture in the program's audio interfaces, each wrapper
 * owning its COM pointer. Control runs from the enumerator to the default render endpoint to an
 * activated client. That client needs initialize_loopback, get_capture_service and start in this
 * order, after which packets are taken with next_packet_size, get_buffer and release_buffer.
 * enter_com_thread must come before the enumerator is created, and leave_com_thread after the
 * wrappers are released.
 */
#include "platform/windows/wasapi_loopback.hpp"

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <objbase.h>

#include <cstring>

#include "platform/windows/com_ptr.hpp"
#include "platform/windows/wide.hpp"

namespace qh::platform::windows {

namespace {

using audio::LoopbackError;
using audio::LoopbackPacket;
using audio::LoopbackResult;

// The cast keeps the HRESULT's bit pattern: E_INVALIDARG, negative as a signed value, is carried
// as 0x80070057.
std::unexpected<LoopbackError> fail(HRESULT hr) {
  return std::unexpected(LoopbackError{static_cast<std::uint32_t>(hr), error_text(static_cast<std::uint32_t>(hr))});
}

class WasapiLoopbackClient final : public audio::LoopbackAudioClient {
 public:
  explicit WasapiLoopbackClient(ComPtr<IAudioClient> client) : client_(std::move(client)) {}

  LoopbackResult<std::optional<std::vector<std::byte>>> get_mix_format() override {
    WAVEFORMATEX* format = nullptr;
    if (const HRESULT hr = client_->GetMixFormat(&format); FAILED(hr)) return fail(hr);
    // Success without a format is an empty optional, which keeps it apart from a failed call.
    if (format == nullptr) return std::optional<std::vector<std::byte>>();
    // cbSize counts the bytes that follow the 18-byte header, so an extensible format with 22
    // extra bytes is copied whole as 40.
    const std::size_t size = sizeof(WAVEFORMATEX) + format->cbSize;
    std::vector<std::byte> bytes(size);
    std::memcpy(bytes.data(), format, size);
    ::CoTaskMemFree(format);
    return std::optional<std::vector<std::byte>>(std::move(bytes));
  }

  LoopbackResult<void> initialize_loopback(std::span<const std::byte> format,
                                           std::int64_t buffer_duration_100ns) override {
    // The bytes are read in place as a WAVEFORMATEX, so a span shorter than that header is refused
    // before the cast.
    if (format.size() < sizeof(WAVEFORMATEX)) return fail(E_INVALIDARG);
    // The loopback flag makes a render endpoint's client deliver what is being played. Shared mode
    // takes a period of 0, and a buffer duration of 10,000,000 asks for one second.
    const HRESULT hr =
        client_->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, buffer_duration_100ns, 0,
                            reinterpret_cast<const WAVEFORMATEX*>(format.data()), nullptr);
    if (FAILED(hr)) return fail(hr);
    return {};
  }

  // Works only on an initialised client. It fills capture_, without which the packet methods below
  // refuse to run.
  LoopbackResult<void> get_capture_service() override {
    if (const HRESULT hr = client_->GetService(kIAudioCaptureClientId, capture_.out_void()); FAILED(hr))
      return fail(hr);
    return {};
  }

  LoopbackResult<void> reset() override { return check(client_->Reset()); }
  LoopbackResult<void> start() override { return check(client_->Start()); }
  LoopbackResult<void> stop() override { return check(client_->Stop()); }

  LoopbackResult<std::uint32_t> next_packet_size() override {
    // capture_ is null until get_capture_service has succeeded; the caller then gets WASAPI's own
    // code for an uninitialised client.
    if (capture_.get() == nullptr) return fail(AUDCLNT_E_NOT_INITIALIZED);
    UINT32 frames = 0;
    if (const HRESULT hr = capture_->GetNextPacketSize(&frames); FAILED(hr)) return fail(hr);
    return frames;
  }

  LoopbackResult<LoopbackPacket> get_buffer() override {
    if (capture_.get() == nullptr) return fail(AUDCLNT_E_NOT_INITIALIZED);
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT64 device_position = 0;
    UINT64 counter_position = 0;
    const HRESULT hr = capture_->GetBuffer(&data, &frames, &flags, &device_position, &counter_position);
    // An empty buffer is a success code in WASAPI, so it passes this test and yields a packet of 0
    // frames.
    if (FAILED(hr)) return fail(hr);
    LoopbackPacket packet;
    // The packet borrows the engine's memory: the data must be copied out before release_buffer is
    // called.
    packet.data = reinterpret_cast<const std::byte*>(data);
    packet.frames = frames;
    packet.flags = flags;
    packet.device_position = device_position;
    packet.counter_position = counter_position;
    return packet;
  }

  // `frames` is the count get_buffer gave, or 0 to leave the packet in place to be read again.
  LoopbackResult<void> release_buffer(std::uint32_t frames) override {
    if (capture_.get() == nullptr) return fail(AUDCLNT_E_NOT_INITIALIZED);
    return check(capture_->ReleaseBuffer(frames));
  }

 private:
  static LoopbackResult<void> check(HRESULT hr) {
    if (FAILED(hr)) return fail(hr);
    return {};
  }

  ComPtr<IAudioClient> client_;
  ComPtr<IAudioCaptureClient> capture_;
};

class WasapiEndpoint final : public audio::LoopbackEndpoint {
 public:
  explicit WasapiEndpoint(ComPtr<IMMDevice> device) : device_(std::move(device)) {}

  LoopbackResult<std::unique_ptr<audio::LoopbackAudioClient>> activate() override {
    ComPtr<IAudioClient> client;
    if (const HRESULT hr = device_->Activate(kIAudioClientId, CLSCTX_ALL, nullptr, client.out_void()); FAILED(hr)) {
      return fail(hr);
    }
    return std::unique_ptr<audio::LoopbackAudioClient>(std::make_unique<WasapiLoopbackClient>(std::move(client)));
  }

 private:
  ComPtr<IMMDevice> device_;
};

class WasapiEnumerator final : public audio::LoopbackEnumerator {
 public:
  explicit WasapiEnumerator(ComPtr<IMMDeviceEnumerator> enumerator) : enumerator_(std::move(enumerator)) {}

  LoopbackResult<std::unique_ptr<audio::LoopbackEndpoint>> default_render_endpoint() override {
    ComPtr<IMMDevice> device;
    // The render endpoint is asked for, not a microphone, because loopback records the playback
    // side.
    if (const HRESULT hr = enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, device.out()); FAILED(hr)) {
      return fail(hr);
    }
    return std::unique_ptr<audio::LoopbackEndpoint>(std::make_unique<WasapiEndpoint>(std::move(device)));
  }

 private:
  ComPtr<IMMDeviceEnumerator> enumerator_;
};

}  // namespace

LoopbackResult<void> enter_com_thread() {
  const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // A thread already in the multithreaded apartment gives S_FALSE, which counts as success and
  // needs its own leave_com_thread. After a failure leave_com_thread must not be called, as no
  // entry was counted.
  if (FAILED(hr)) return fail(hr);
  return {};
}

void leave_com_thread() { ::CoUninitialize(); }

LoopbackResult<std::unique_ptr<audio::LoopbackEnumerator>> create_wasapi_loopback_enumerator() {
  ComPtr<IMMDeviceEnumerator> enumerator;
  const HRESULT hr =
      ::CoCreateInstance(kMMDeviceEnumeratorClass, nullptr, CLSCTX_ALL, kIMMDeviceEnumeratorId, enumerator.out_void());
  if (FAILED(hr)) return fail(hr);
  return std::unique_ptr<audio::LoopbackEnumerator>(std::make_unique<WasapiEnumerator>(std::move(enumerator)));
}

std::uint64_t performance_clock_100ns() {
  LARGE_INTEGER now{};
  LARGE_INTEGER frequency{};
  ::QueryPerformanceCounter(&now);
  ::QueryPerformanceFrequency(&frequency);
  const auto ticks = static_cast<unsigned long long>(now.QuadPart);
  const auto hz = static_cast<unsigned long long>(frequency.QuadPart);
  // Whole seconds and the remainder are scaled apart because ticks * 10,000,000 would overflow 64
  // bits, at 10 MHz after about 51 hours. With 7,000,000 ticks at 3,000,000 Hz this gives
  // 20,000,000 + 3,333,333 = 23,333,333.
  return ticks / hz * 10'000'000ull + ticks % hz * 10'000'000ull / hz;
}

}  // namespace qh::platform::windows
