#pragma once

// Loopback capture of the default playback endpoint through WASAPI in shared mode: the MMDevice
// enumerator's default render endpoint, its IAudioClient initialised with AUDCLNT_STREAMFLAGS_LOOPBACK
// and its IAudioCaptureClient. Every failure carries the HRESULT and the system's text for it.

#include <memory>

#include "platform/audio.hpp"

namespace qh::platform::windows {

// The calling thread's COM apartment for capture (multithreaded), and its end.
audio::LoopbackResult<void> enter_com_thread();
void leave_com_thread();

// The enumerator of this system's endpoints (COM must be entered on the calling thread).
audio::LoopbackResult<std::unique_ptr<audio::LoopbackEnumerator>> create_wasapi_loopback_enumerator();

// Monotonic time in 100 ns units (the clock of the packets' counter positions).
std::uint64_t performance_clock_100ns();

}  // namespace qh::platform::windows
