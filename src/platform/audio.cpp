#include "platform/audio.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "core/log.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform/sim/sim_audio.hpp"

namespace qh::platform::audio {

std::string_view format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
      return "I8";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::F64:
      return "F64";
  }
  return "?";
}

std::size_t bytes_per_sample(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8:
      return 1;
    case SampleFormat::I16:
      return 2;
    case SampleFormat::I32:
    case SampleFormat::F32:
      return 4;
    case SampleFormat::F64:
      return 8;
  }
  return 4;
}

namespace {
struct HostSlot {
  std::mutex mutex;
  std::shared_ptr<Host> host;
};

// Never destroyed: a detached feedback-sound thread can still be asking for the host while the
// process runs its exit handlers.
HostSlot& host_slot() {
  static auto* slot = new HostSlot();
  return *slot;
}
}  // namespace

std::shared_ptr<Host> host() {
  auto& slot = host_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.host) {
    // QUILLHARBOR_AUDIO=sim runs without a sound server (one generated microphone, one output).
    const char* choice = std::getenv("QUILLHARBOR_AUDIO");
    if (choice != nullptr && std::string_view(choice) == "sim") {
      // QUILLHARBOR_SIM_MICROPHONE names a WAV file the simulated microphone plays in a loop.
      std::optional<sim::SimSignal> microphone;
      if (const char* wav = std::getenv("QUILLHARBOR_SIM_MICROPHONE"); wav && *wav) {
        if (auto signal = sim::SimSignal::from_wav(wav)) {
          microphone = std::move(*signal);
        } else {
          QH_WARN("audio", "The simulated microphone keeps its tone: {}", signal.error());
        }
      }
      slot.host = sim::SimHost::with_default_devices(std::move(microphone));
    } else {
      slot.host = std::make_shared<pulse::PulseHost>();
    }
  }
  return slot.host;
}

void set_host(std::shared_ptr<Host> new_host) {
  auto& slot = host_slot();
  std::lock_guard lock(slot.mutex);
  slot.host = std::move(new_host);
}

}  // namespace qh::platform::audio
