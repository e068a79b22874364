/*
 * Adapts the WASAPI functions to the program's audio::Host interface and holds no state of its
 * own. The device queries build their lists under a ComThread guard. The loopback calls leave COM
 * to the caller instead: a capture thread runs enter_capture_thread first, then
 * create_loopback_enumerator, and leave_capture_thread last.
 */
#include "platform/windows/wasapi_host.hpp"

#include "platform/windows/wasapi_capture.hpp"
#include "platform/windows/wasapi_endpoints.hpp"
#include "platform/windows/wasapi_loopback.hpp"
#include "platform/windows/wasapi_render.hpp"

namespace qh::platform::windows {

namespace {

// Endpoints are listed afresh on every call (devices come and go); each call enters COM on the
// calling thread for its own duration.
class WasapiHost final : public audio::Host {
 public:
  audio::DevicePtr default_input_device() override { return first(wasapi_capture_devices); }
  audio::DevicePtr default_output_device() override { return first(wasapi_render_devices); }

  Result<std::vector<audio::DevicePtr>> devices() override {
    const ComThread com;
    auto inputs = wasapi_capture_devices();
    if (!inputs) return Err(inputs.error());
    auto outputs = wasapi_render_devices();
    if (!outputs) return Err(outputs.error());
    // Inputs come before outputs; if either listing fails the whole call fails, so a partial list
    // is not returned.
    inputs->insert(inputs->end(), outputs->begin(), outputs->end());
    return inputs;
  }

  audio::LoopbackResult<void> enter_capture_thread() override { return enter_com_thread(); }
  void leave_capture_thread() override { leave_com_thread(); }
  audio::LoopbackResult<std::unique_ptr<audio::LoopbackEnumerator>> create_loopback_enumerator() override {
    return create_wasapi_loopback_enumerator();
  }
  Result<std::uint64_t> performance_clock_now() override { return performance_clock_100ns(); }

 private:
  static audio::DevicePtr first(Result<std::vector<audio::DevicePtr>> (*list)()) {
    const ComThread com;
    auto found = list();
    // A failed listing and an empty one both become nullptr, so the caller cannot tell an error
    // from a system without such a device.
    if (!found || found->empty()) return nullptr;
    return found->front();
  }
};

}  // namespace

std::shared_ptr<audio::Host> make_wasapi_host() { return std::make_shared<WasapiHost>(); }

}  // namespace qh::platform::windows
