/*
 * Lists the host's devices for one direction, with the default marked, and turns the handle-free
 * form of an entry into JSON. Both public listings go through `enumerate`.
 */
#include "audio_toolkit/audio/devices.hpp"

namespace qh::audio_toolkit::audio {

namespace pa = qh::platform::audio;

ojson to_json(const AudioDeviceInfo& info) {
  ojson j = ojson::object();
  j["index"] = info.index;
  j["name"] = info.name;
  j["is_default"] = info.is_default;
  return j;
}

namespace {

Result<std::vector<AudioDeviceEntry>> enumerate(bool input) {
  auto& host = *pa::host();
  std::optional<std::string> default_name;
  if (auto d = input ? host.default_input_device() : host.default_output_device()) {
    // If the default's name cannot be read, no entry is marked as default.
    if (auto n = d->name()) default_name = *n;
  }
  auto devices = host.devices();
  if (!devices) return Err(devices.error());
  std::vector<AudioDeviceEntry> out;
  for (auto& device : *devices) {
    if (input ? !device->supports_input() : !device->supports_output()) continue;
    auto n = device->name();
    std::string name = n ? *n : std::string("Unknown");
    // Matched by name, so devices that share the default's name are all marked.
    const bool is_default = default_name && *default_name == name;
    // The position counts kept entries: if the first of three devices is skipped, the others get
    // "0" and "1".
    out.push_back({std::to_string(out.size()), std::move(name), device, is_default});
  }
  return out;
}

}  // namespace

Result<std::vector<AudioDeviceEntry>> enumerate_input_devices() { return enumerate(true); }
Result<std::vector<AudioDeviceEntry>> enumerate_output_devices() { return enumerate(false); }

}  // namespace qh::audio_toolkit::audio
