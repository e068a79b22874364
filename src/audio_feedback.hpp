#pragma once
// The start and stop cues ("resources/rec_start.wav", "resources/rec_stop.wav"), played on the
// selected output device while `audio_feedback` is on, each on a short-lived thread of its own and
// never two at a time. A stop request silences a start cue that has not begun to play.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "platform/app_handle.hpp"

namespace qh::audio_feedback {

inline constexpr const char* kStartSound = "resources/rec_start.wav";
inline constexpr const char* kStopSound = "resources/rec_stop.wav";

// The start-sound generation: advanced by every start-cue and stop-cue request.
std::uint64_t start_sound_generation();
std::uint64_t advance_start_sound_generation();

// Advances the generation and plays the start cue after 100 ms unless it moved on meanwhile.
void schedule_start_sound(const AppHandle& app);
// Plays a resource sound on a new thread when `audio_feedback` is on; with an expected generation
// the sound is skipped once the generation has moved on.
void play_resource_sound(const AppHandle& app, const std::string& resource_name,
                         std::optional<std::uint64_t> expected_generation);
// The stop cue: advances the generation, then plays "resources/rec_stop.wav".
void play_stop_sound(const AppHandle& app);

// Plays a sound file to its end on the named output device (none or "Default": the default one).
Status play_wav_file(const std::filesystem::path& path, const std::optional<std::string>& device_name);

// Sound threads (delay and playback) still running; for tests that wait for quiet.
int sound_threads_running();

}  // namespace qh::audio_feedback
