/*
 * Turns a cue request into playback on a detached thread. The two cue functions first advance a
 * shared generation number; a start cue keeps the number it got, and is dropped if the number has
 * changed by the end of its delay or by the time it gets the playback lock. `play_resource_sound`
 * checks the setting and starts the thread. That thread takes the lock, looks up the path and the
 * chosen device, and calls `play_wav_file`, which opens the device, decodes the file and plays it.
 * Failures on these threads end in the log.
 */
#include "audio_feedback.hpp"

#include <sndfile.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "audio_toolkit/audio/devices.hpp"
#include "core/log.hpp"
#include "core/utf8_path.hpp"
#include "managers/audio.hpp"
#include "platform/audio.hpp"

namespace qh::audio_feedback {

namespace pa = qh::platform::audio;
using namespace std::chrono_literals;

namespace {
constexpr const char* kLogTarget = "audio_feedback";

std::atomic<std::uint64_t> START_SOUND_GENERATION{0};
std::atomic<int> g_threads{0};

// Held for the whole of a playback, so a second cue waits here until the first has finished.
std::mutex& sound_playback_lock() {
  static std::mutex lock;
  return lock;
}

// Starts a detached sound thread; its end is counted so tests can wait for quiet.
template <class F>
void spawn_sound_thread(F&& body) {
  // Counted before the thread exists, so that a waiter cannot read zero between the request and
  // the thread's first step. If the thread cannot be created, the handler below takes the count
  // back.
  g_threads.fetch_add(1);
  try {
    std::thread([b = std::forward<F>(body)]() mutable {
      b();
      g_threads.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    g_threads.fetch_sub(1);
    QH_ERROR(kLogTarget, "Failed to start sound thread: {}", e.what());
  }
}

// Owns copies of what the sound needs, because the detached thread can outlive the caller. An
// empty generation means the sound plays whatever the counter says.
struct PlayRequest {
  std::optional<std::uint64_t> expected_start_generation;
  AppHandle app;
  std::string resource_name;
};

void play_sound_thread(const PlayRequest& request) {
  std::lock_guard lock(sound_playback_lock());
  // Checked after the lock is taken, since the wait may have been long. A start cue with
  // generation 5 that waited while a stop request moved the counter to 6 returns here without a
  // sound.
  if (request.expected_start_generation && START_SOUND_GENERATION.load() != *request.expected_start_generation) return;
  const std::filesystem::path path = request.app.resource_path(request.resource_name);
  const auto device = managers::audio::read_audio_settings(request.app).selected_output_device;
  if (auto r = play_wav_file(path, device); !r) {
    QH_ERROR(kLogTarget, "Failed to play sound '{}': {}", request.resource_name, r.error());
  }
}

Result<pa::Sound> decode_file(const std::filesystem::path& path) {
  SF_INFO info{};
  // libsndfile takes the path as UTF-8 on every system.
  SNDFILE* file = sf_open(path_to_utf8(path).c_str(), SFM_READ, &info);
  // With no handle to ask, libsndfile reports the error of the last failed open through a null
  // argument.
  if (file == nullptr) return Err(sf_strerror(nullptr));
  pa::Sound sound;
  sound.channels = static_cast<std::uint16_t>(info.channels);
  sound.sample_rate = static_cast<std::uint32_t>(info.samplerate);
  sound.samples.resize(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  const sf_count_t got = sf_readf_float(file, sound.samples.data(), info.frames);
  sf_close(file);
  // The header's frame count sized the buffer, but the read may return fewer frames. A stereo file
  // announcing 1000 frames that yields 900 is cut from 2000 floats to 1800, so no silent tail is
  // played.
  sound.samples.resize(static_cast<std::size_t>(got) * static_cast<std::size_t>(info.channels));
  return sound;
}

}  // namespace

std::uint64_t start_sound_generation() { return START_SOUND_GENERATION.load(); }
// `fetch_add` returns the old value, so one is added to give the caller the number its own call
// created.
std::uint64_t advance_start_sound_generation() { return START_SOUND_GENERATION.fetch_add(1) + 1; }
int sound_threads_running() { return g_threads.load(); }

void schedule_start_sound(const AppHandle& app) {
  const std::uint64_t generation = advance_start_sound_generation();
  spawn_sound_thread([app, generation] {
    std::this_thread::sleep_for(100ms);
    // This starts a second thread, counted before this one ends, so the running count does not
    // touch zero between delay and playback.
    if (START_SOUND_GENERATION.load() == generation) play_resource_sound(app, kStartSound, generation);
  });
}

void play_resource_sound(const AppHandle& app, const std::string& resource_name,
                         std::optional<std::uint64_t> expected_generation) {
  if (!managers::audio::read_audio_settings(app).audio_feedback) return;
  spawn_sound_thread([request = PlayRequest{expected_generation, app, resource_name}] { play_sound_thread(request); });
}

void play_stop_sound(const AppHandle& app) {
  // Advanced before the cue is requested, and even when feedback is off, so that a start cue still
  // in its delay or waiting for the lock finds a newer number and stays silent.
  advance_start_sound_generation();
  play_resource_sound(app, kStopSound, std::nullopt);
}

Status play_wav_file(const std::filesystem::path& path, const std::optional<std::string>& device_name) {
  pa::DevicePtr device;
  if (device_name && *device_name != "Default") {
    auto devices = pa::host()->devices();
    if (!devices) return Err(devices.error());
    for (auto& d : *devices) {
      if (!d->supports_output()) continue;
      auto name = d->name();
      if (!name) return Err(name.error());
      if (*name == *device_name) {
        device = d;
        break;
      }
    }
    // A missing device is not an error: the cue falls back to the default output below.
    if (!device) QH_DEBUG(kLogTarget, "Device '{}' not found, using default device", *device_name);
  }
  if (!device) device = pa::host()->default_output_device();
  if (!device) return Err("No default output device available");
  auto stream = device->open_output_stream();
  if (!stream) return Err(stream.error());
  auto sound = decode_file(path);
  if (!sound) return Err(sound.error());
  return (*stream)->play_to_end(*sound, 1.0f, 1.0f);
}

}  // namespace qh::audio_feedback
