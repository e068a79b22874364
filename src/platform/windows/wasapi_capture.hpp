#pragma once

// Microphones on Windows: the active WASAPI capture endpoints as audio devices. A device offers
// its shared-mode mix format (float or 16-bit samples) and builds input streams in exactly that
// format; a thread of the stream drains the capture client and hands each packet to the callback.

#include <vector>

#include "platform/audio.hpp"

namespace qh::platform::windows {

// The active capture endpoints, the default one first (COM must be entered on the calling thread).
Result<std::vector<audio::DevicePtr>> wasapi_capture_devices();

}  // namespace qh::platform::windows
