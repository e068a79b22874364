/*
 * Names and sizes the sample formats and keeps the process-wide audio host. Both host functions go
 * through one mutex-guarded slot, which the first request fills unless a host was set before.
 */
#include "platform/audio.hpp"

#include <mutex>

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
  // Reached just for a value outside the enumeration.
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
  // Creating under the lock gives simultaneous first callers the same host.
  if (!slot.host) slot.host = make_default_host();
  return slot.host;
}

void set_host(std::shared_ptr<Host> new_host) {
  auto& slot = host_slot();
  std::lock_guard lock(slot.mutex);
  // Callers that already hold the previous host keep it alive; setting null makes the next
  // `host()` create the default again.
  slot.host = std::move(new_host);
}

}  // namespace qh::platform::audio
