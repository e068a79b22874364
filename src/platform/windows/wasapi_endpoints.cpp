/*
 * Lists the active audio endpoints of one direction with a display name for each, and translates
 * wave formats and failed calls for the code that opens streams. The listing asks for the default
 * endpoint's id first, then compares it with each enumerated endpoint to move the default to the
 * front. Failing to create the enumerator or the collection fails the whole call, while trouble
 * with a single endpoint only costs that entry or its name.
 */
#include "platform/windows/wasapi_endpoints.hpp"

#include <objbase.h>
#include <propidl.h>

#include "platform/windows/wide.hpp"

namespace qh::platform::windows {

namespace {

constexpr WORD kFormatExtensible = 0xfffe;
constexpr WORD kFormatFloat = 3;
constexpr WORD kFormatPcm = 1;

// Empty when the id cannot be read. GetId allocates the string, so it is copied and then freed
// with CoTaskMemFree.
std::wstring endpoint_id(IMMDevice* device) {
  wchar_t* id = nullptr;
  std::wstring out;
  if (SUCCEEDED(device->GetId(&id)) && id != nullptr) {
    out = id;
    ::CoTaskMemFree(id);
  }
  return out;
}

// The endpoint's friendly name ("Microphone (USB Audio Device)"), or empty when its property store
// has none.
std::wstring friendly_name(IMMDevice* device) {
  ComPtr<IPropertyStore> store;
  if (FAILED(device->OpenPropertyStore(STGM_READ, store.out()))) return {};
  PROPVARIANT value;
  ::PropVariantInit(&value);
  std::wstring out;
  // The type is tested before pwszVal is read, since a PROPVARIANT is a union and a missing
  // property comes back as VT_EMPTY.
  if (SUCCEEDED(store->GetValue(kDeviceFriendlyNameKey, &value)) && value.vt == VT_LPWSTR && value.pwszVal != nullptr) {
    out = value.pwszVal;
  }
  ::PropVariantClear(&value);
  return out;
}

}  // namespace

std::unexpected<std::string> failed(const char* what, HRESULT hr) {
  return Err(std::string(what) + ": " + error_text(static_cast<std::uint32_t>(hr)));
}

std::optional<audio::SampleFormat> sample_format(const WAVEFORMATEX& format) {
  WORD tag = format.wFormatTag;
  // The extensible layout adds 22 bytes after WAVEFORMATEX, and cbSize confirms they are present
  // before the cast reads them.
  if (tag == kFormatExtensible && format.cbSize >= 22) {
    // The sub-format GUID's first two bytes carry the plain format tag (KSDATAFORMAT_SUBTYPE_*).
    const auto* extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(&format);
    tag = static_cast<WORD>(extensible->SubFormat.Data1);
  }
  // Tag and width must both fit: an extensible format with Data1 of 3 and 32 bits gives F32, while
  // 24-bit PCM gives nothing.
  if (tag == kFormatFloat && format.wBitsPerSample == 32) return audio::SampleFormat::F32;
  if (tag == kFormatPcm && format.wBitsPerSample == 16) return audio::SampleFormat::I16;
  return std::nullopt;
}

Result<std::vector<Endpoint>> active_endpoints(EDataFlow flow) {
  ComPtr<IMMDeviceEnumerator> enumerator;
  HRESULT hr =
      ::CoCreateInstance(kMMDeviceEnumeratorClass, nullptr, CLSCTX_ALL, kIMMDeviceEnumeratorId, enumerator.out_void());
  if (FAILED(hr)) return failed("CoCreateInstance", hr);
  std::wstring default_id;
  ComPtr<IMMDevice> default_device;
  // Having no default endpoint is not an error; default_id stays empty and the enumeration order
  // is kept.
  if (SUCCEEDED(enumerator->GetDefaultAudioEndpoint(flow, eConsole, default_device.out()))) {
    default_id = endpoint_id(default_device.get());
  }
  ComPtr<IMMDeviceCollection> collection;
  if (hr = enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, collection.out()); FAILED(hr)) {
    return failed("EnumAudioEndpoints", hr);
  }
  UINT count = 0;
  if (hr = collection->GetCount(&count); FAILED(hr)) return failed("GetCount", hr);
  std::vector<Endpoint> out;
  for (UINT i = 0; i < count; ++i) {
    ComPtr<IMMDevice> device;
    if (FAILED(collection->Item(i, device.out()))) continue;
    // Named as the system's sound settings name it; an endpoint without a friendly name by its id.
    const std::wstring id = endpoint_id(device.get());
    std::wstring label = friendly_name(device.get());
    if (label.empty()) label = id;
    // The last resort is a number counted from 1, so the third endpoint captured without name or
    // id becomes "Microphone 3".
    std::string name =
        label.empty() ? (flow == eCapture ? "Microphone " : "Speakers ") + std::to_string(i + 1) : narrow(label);
    Endpoint entry{std::move(device), std::move(name)};
    // The test for an empty default_id keeps an endpoint whose id could not be read from matching
    // a default that is unknown. The others keep their order behind the default.
    if (!default_id.empty() && id == default_id) {
      out.insert(out.begin(), std::move(entry));
    } else {
      out.push_back(std::move(entry));
    }
  }
  return out;
}

}  // namespace qh::platform::windows
