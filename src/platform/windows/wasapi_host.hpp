#pragma once

// The system's audio on Windows: microphones and speakers through WASAPI in shared mode, loopback
// capture of the default playback endpoint, and the performance counter as the packets' clock.

#include <memory>

#include "platform/audio.hpp"

namespace qh::platform::windows {

std::shared_ptr<audio::Host> make_wasapi_host();

}  // namespace qh::platform::windows
