#pragma once
// One microphone: an input stream on a device, turned into mono floats, metered, resampled to
// 16 kHz frames of 480 samples and handed to the owner through callbacks. The stream lives on a
// dedicated thread that does all processing; the owner's calls are commands to that thread,
// answered on one-shot replies with time limits.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "audio_toolkit/vad.hpp"
#include "core/channel.hpp"
#include "core/result.hpp"
#include "core/spsc_queue.hpp"
#include "platform/audio.hpp"

namespace qh::audio_toolkit::audio {

using LevelCallback = std::function<void(std::vector<float>)>;
using SampleCallback = std::function<void(std::vector<float>)>;

// Appends the mono value of every whole frame of an interleaved block (the channel average).
void append_mono(std::span<const std::byte> block, platform::audio::SampleFormat format, std::uint16_t channels,
                 std::vector<float>& out);

// The data callback of an input stream. It runs on the sound server's thread, so it never locks or
// waits, and allocates only while its scratch space grows to the largest block: while `running`, it
// turns each block into mono floats and queues them for the stream thread. Samples that find the
// queue full are dropped and counted by the queue.
platform::audio::InputDataCallback make_input_data_callback(std::shared_ptr<const std::atomic<bool>> running,
                                                            std::shared_ptr<SpscBlockQueue<float>> queue,
                                                            platform::audio::SampleFormat format,
                                                            std::uint16_t channels);

// The configuration closest to 16 kHz, F32 preferred; ties keep the earlier entry.
// Error: "Input device has no supported implemented sample format".
Result<platform::audio::StreamConfig> choose_input_config(
    std::span<const platform::audio::SupportedInputConfig> configs);

// Texts of a failed request to the stream thread.
inline constexpr const char* kSendFailed = "sending on a closed channel";
inline constexpr const char* kReplyTimedOut = "timed out waiting on receive operation";
inline constexpr const char* kReplyDisconnected = "receiving on an empty and disconnected channel";

class AudioRecorder {
 public:
  AudioRecorder();
  ~AudioRecorder();
  AudioRecorder(AudioRecorder&&) noexcept;
  AudioRecorder& operator=(AudioRecorder&&) noexcept;

  AudioRecorder with_detector(std::unique_ptr<vad::SpeechDetector> detector) &&;
  AudioRecorder with_level_callback(LevelCallback callback) &&;
  AudioRecorder with_sample_callback(SampleCallback callback) &&;
  // Where chunk directories of kept speech go (the system's temporary directory by default).
  AudioRecorder with_chunk_root(std::filesystem::path root) &&;

  // Opens the device (absent: the host's default input) on a new stream thread; no-op when open.
  Status open(platform::audio::DevicePtr device = nullptr);
  Status start(bool keep_speech);
  Result<std::vector<float>> stop();
  Status pause();
  Status resume();
  void close();
  std::optional<std::string> last_error() const;
  bool is_open() const { return stream_thread_.joinable(); }

  struct Shared;
  struct Command;

 private:
  std::shared_ptr<Channel<Command>> command_tx_;
  std::shared_ptr<Shared> shared_;
  platform::audio::DevicePtr device_;
  std::jthread stream_thread_;
  std::optional<std::filesystem::path> chunk_root_;
};

}  // namespace qh::audio_toolkit::audio
