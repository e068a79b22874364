#pragma once

// Speakers on Windows: the active WASAPI render endpoints as audio devices. An output stream plays
// a whole sound in shared mode: the sound is brought to the endpoint's mix format here (channels,
// rate, the speed and the volume), written ahead of the audio engine and waited for until the
// engine has played its last frame.

#include <vector>

#include "platform/audio.hpp"

namespace qh::platform::windows {

// The active render endpoints, the default one first (COM must be entered on the calling thread).
Result<std::vector<audio::DevicePtr>> wasapi_render_devices();

// `sound` as interleaved float frames of `channels` at `sample_rate`, played `speed` times as fast
// and scaled by `volume` (clipped to full scale). A mono sound goes to every channel; channels the
// sound does not have stay silent.
std::vector<float> mix_for_endpoint(const audio::Sound& sound, std::uint16_t channels, std::uint32_t sample_rate,
                                    float volume, float speed);

}  // namespace qh::platform::windows
