#include "platform/windows/wasapi_loopback.hpp"

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <objbase.h>

#include <cstring>

#include "platform/windows/wide.hpp"

namespace qh::platform::windows {

namespace {

using audio::LoopbackError;
using audio::LoopbackPacket;
using audio::LoopbackResult;

// The identifiers of the documented MMDevice and WASAPI interfaces.
constexpr CLSID kMMDeviceEnumerator = {0xbcde0395, 0xe52f, 0x467c, {0x8e, 0x3d, 0xc4, 0x57, 0x92, 0x91, 0x69, 0x2e}};
constexpr IID kIMMDeviceEnumerator = {0xa95664d2, 0x9614, 0x4f35, {0xa7, 0x46, 0xde, 0x8d, 0xb6, 0x36, 0x17, 0xe6}};
constexpr IID kIAudioClient = {0x1cb9ad4c, 0xdbfa, 0x4c32, {0xb1, 0x78, 0xc2, 0xf5, 0x68, 0xa7, 0x03, 0xb2}};
constexpr IID kIAudioCaptureClient = {0xc8adbd64, 0xe71e, 0x48a0, {0xa4, 0xde, 0x18, 0x5c, 0x39, 0x5c, 0xd3, 0x17}};

std::unexpected<LoopbackError> fail(HRESULT hr) {
  return std::unexpected(LoopbackError{static_cast<std::uint32_t>(hr), error_text(static_cast<std::uint32_t>(hr))});
}

// An owned COM interface pointer.
template <class T>
class Com {
 public:
  Com() = default;
  explicit Com(T* p) : p_(p) {}
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  Com(Com&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ~Com() {
    if (p_ != nullptr) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T** out() { return &p_; }
  void** out_void() { return reinterpret_cast<void**>(&p_); }

 private:
  T* p_ = nullptr;
};

class WasapiLoopbackClient final : public audio::LoopbackAudioClient {
 public:
  explicit WasapiLoopbackClient(Com<IAudioClient> client) : client_(std::move(client)) {}

  LoopbackResult<std::optional<std::vector<std::byte>>> get_mix_format() override {
    WAVEFORMATEX* format = nullptr;
    if (const HRESULT hr = client_->GetMixFormat(&format); FAILED(hr)) return fail(hr);
    if (format == nullptr) return std::optional<std::vector<std::byte>>();
    const std::size_t size = sizeof(WAVEFORMATEX) + format->cbSize;
    std::vector<std::byte> bytes(size);
    std::memcpy(bytes.data(), format, size);
    ::CoTaskMemFree(format);
    return std::optional<std::vector<std::byte>>(std::move(bytes));
  }

  LoopbackResult<void> initialize_loopback(std::span<const std::byte> format, std::int64_t buffer_duration_100ns) override {
    if (format.size() < sizeof(WAVEFORMATEX)) return fail(E_INVALIDARG);
    const HRESULT hr = client_->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, buffer_duration_100ns,
                                           0, reinterpret_cast<const WAVEFORMATEX*>(format.data()), nullptr);
    if (FAILED(hr)) return fail(hr);
    return {};
  }

  LoopbackResult<void> get_capture_service() override {
    if (const HRESULT hr = client_->GetService(kIAudioCaptureClient, capture_.out_void()); FAILED(hr)) return fail(hr);
    return {};
  }

  LoopbackResult<void> reset() override { return check(client_->Reset()); }
  LoopbackResult<void> start() override { return check(client_->Start()); }
  LoopbackResult<void> stop() override { return check(client_->Stop()); }

  LoopbackResult<std::uint32_t> next_packet_size() override {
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
    if (FAILED(hr)) return fail(hr);
    LoopbackPacket packet;
    packet.data = reinterpret_cast<const std::byte*>(data);
    packet.frames = frames;
    packet.flags = flags;
    packet.device_position = device_position;
    packet.counter_position = counter_position;
    return packet;
  }

  LoopbackResult<void> release_buffer(std::uint32_t frames) override {
    if (capture_.get() == nullptr) return fail(AUDCLNT_E_NOT_INITIALIZED);
    return check(capture_->ReleaseBuffer(frames));
  }

 private:
  static LoopbackResult<void> check(HRESULT hr) {
    if (FAILED(hr)) return fail(hr);
    return {};
  }

  Com<IAudioClient> client_;
  Com<IAudioCaptureClient> capture_;
};

class WasapiEndpoint final : public audio::LoopbackEndpoint {
 public:
  explicit WasapiEndpoint(Com<IMMDevice> device) : device_(std::move(device)) {}

  LoopbackResult<std::unique_ptr<audio::LoopbackAudioClient>> activate() override {
    Com<IAudioClient> client;
    if (const HRESULT hr = device_->Activate(kIAudioClient, CLSCTX_ALL, nullptr, client.out_void()); FAILED(hr)) {
      return fail(hr);
    }
    return std::unique_ptr<audio::LoopbackAudioClient>(std::make_unique<WasapiLoopbackClient>(std::move(client)));
  }

 private:
  Com<IMMDevice> device_;
};

class WasapiEnumerator final : public audio::LoopbackEnumerator {
 public:
  explicit WasapiEnumerator(Com<IMMDeviceEnumerator> enumerator) : enumerator_(std::move(enumerator)) {}

  LoopbackResult<std::unique_ptr<audio::LoopbackEndpoint>> default_render_endpoint() override {
    Com<IMMDevice> device;
    if (const HRESULT hr = enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, device.out()); FAILED(hr)) {
      return fail(hr);
    }
    return std::unique_ptr<audio::LoopbackEndpoint>(std::make_unique<WasapiEndpoint>(std::move(device)));
  }

 private:
  Com<IMMDeviceEnumerator> enumerator_;
};

}  // namespace

LoopbackResult<void> enter_com_thread() {
  const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) return fail(hr);
  return {};
}

void leave_com_thread() { ::CoUninitialize(); }

LoopbackResult<std::unique_ptr<audio::LoopbackEnumerator>> create_wasapi_loopback_enumerator() {
  Com<IMMDeviceEnumerator> enumerator;
  const HRESULT hr =
      ::CoCreateInstance(kMMDeviceEnumerator, nullptr, CLSCTX_ALL, kIMMDeviceEnumerator, enumerator.out_void());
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
  return ticks / hz * 10'000'000ull + ticks % hz * 10'000'000ull / hz;
}

}  // namespace qh::platform::windows
