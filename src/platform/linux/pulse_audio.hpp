#pragma once
// PulseAudio backend of the audio host: sources are the input devices, sinks the output devices,
// and the monitor source of the default sink stands in for loopback capture of what plays.
// The server is the one libpulse finds by itself (PULSE_SERVER, the user's runtime directory).

#include <memory>
#include <mutex>

#include "platform/audio.hpp"

namespace qh::platform::audio::pulse {

struct Connection;

class PulseHost : public Host {
 public:
  PulseHost();
  ~PulseHost() override;

  DevicePtr default_input_device() override;
  DevicePtr default_output_device() override;
  Result<std::vector<DevicePtr>> devices() override;
  LoopbackResult<void> enter_capture_thread() override;
  void leave_capture_thread() override;
  LoopbackResult<std::unique_ptr<LoopbackEnumerator>> create_loopback_enumerator() override;
  Result<std::uint64_t> performance_clock_now() override;

  // A live connection to the server (made again when the previous one failed).
  Result<std::shared_ptr<Connection>> connection();

 private:
  std::mutex mutex_;
  std::shared_ptr<Connection> connection_;
};

}  // namespace qh::platform::audio::pulse
