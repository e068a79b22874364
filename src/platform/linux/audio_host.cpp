// The audio host a Linux process starts with: PulseAudio, or the simulated devices when asked for.

#include <cstdlib>
#include <optional>

#include "core/log.hpp"
#include "platform/audio.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform/sim/sim_audio.hpp"

namespace qh::platform::audio {

namespace {
constexpr std::string_view kLogTarget = "platform::audio_host";
}  // namespace

std::shared_ptr<Host> make_default_host() {
  // QUILLHARBOR_AUDIO=sim runs without a sound server (one generated microphone, one output).
  const char* choice = std::getenv("QUILLHARBOR_AUDIO");
  if (choice != nullptr && std::string_view(choice) == "sim") {
    // QUILLHARBOR_SIM_MICROPHONE names a WAV file the simulated microphone plays in a loop.
    std::optional<sim::SimSignal> microphone;
    if (const char* wav = std::getenv("QUILLHARBOR_SIM_MICROPHONE"); wav && *wav) {
      if (auto signal = sim::SimSignal::from_wav(wav)) {
        microphone = std::move(*signal);
      } else {
        QH_WARN(kLogTarget, "The simulated microphone keeps its tone: {}", signal.error());
      }
    }
    return sim::SimHost::with_default_devices(std::move(microphone));
  }
  return std::make_shared<pulse::PulseHost>();
}

}  // namespace qh::platform::audio
