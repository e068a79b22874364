#pragma once
// The capture and playback devices of the host, each with its position, name and whether it is the
// system default. Entries keep the device handle so that a caller can open exactly that device.

#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/audio.hpp"

namespace qh::audio_toolkit::audio {

struct AudioDeviceEntry {
  std::string index;  // decimal position in this listing, from "0"
  std::string name;   // "Unknown" when the name cannot be read
  platform::audio::DevicePtr device;
  bool is_default = false;
};

struct AudioDeviceInfo {
  std::string index;
  std::string name;
  bool is_default = false;
};

// {"index", "name", "is_default"} in this order.
ojson to_json(const AudioDeviceInfo& info);

Result<std::vector<AudioDeviceEntry>> enumerate_input_devices();
Result<std::vector<AudioDeviceEntry>> enumerate_output_devices();

}  // namespace qh::audio_toolkit::audio
