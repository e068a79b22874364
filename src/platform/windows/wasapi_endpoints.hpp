#pragma once

// What the WASAPI capture and playback backends share: the active endpoints of one direction
// (the default one first), the sample format of a mix format, and failures with the system's text.

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <mmreg.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/audio.hpp"
#include "platform/windows/com_ptr.hpp"

namespace qh::platform::windows {

struct Endpoint {
  ComPtr<IMMDevice> device;
  std::string name;
};

// The active endpoints of `flow` (eCapture or eRender), the default one first (COM must be entered
// on the calling thread).
Result<std::vector<Endpoint>> active_endpoints(EDataFlow flow);

// The sample format of a mix format, when it is one the program reads or writes (32-bit float or
// 16-bit integer samples).
std::optional<audio::SampleFormat> sample_format(const WAVEFORMATEX& format);

// "<what>: <system text>" for a failed call.
std::unexpected<std::string> failed(const char* what, HRESULT hr);

// Enters a multithreaded COM apartment on this thread for the object's life, when the thread has
// none yet of another kind.
class ComThread {
 public:
  ComThread() : hr_(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComThread() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }
  ComThread(const ComThread&) = delete;
  ComThread& operator=(const ComThread&) = delete;

 private:
  HRESULT hr_;
};

}  // namespace qh::platform::windows
