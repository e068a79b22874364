#pragma once
// In-process audio host: devices whose streams are driven by the test (or by a pump thread that
// plays a WAV file or a generated signal), outputs that record what they played, and a loopback
// client that yields scripted packets, errors and disconnects.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/audio.hpp"

namespace qh::platform::audio::sim {

// Interleaved float samples converted to the bytes of one sample format.
std::vector<std::byte> encode_samples(std::span<const float> samples, SampleFormat format);

// A mono signal the pump plays in a loop (resampled by index stepping to the stream's rate and
// copied to every channel).
struct SimSignal {
  std::uint32_t sample_rate = 16000;
  std::vector<float> samples;
  static SimSignal sine(double frequency, float amplitude, std::uint32_t sample_rate, double seconds);
  static Result<SimSignal> from_wav(const std::filesystem::path& path);
};

class SimInputStream;

class SimDevice : public Device, public std::enable_shared_from_this<SimDevice> {
 public:
  SimDevice(std::string name, bool input, bool output,
            std::vector<SupportedInputConfig> configs = {{1, 16000, 16000, SampleFormat::F32}});
  ~SimDevice() override;

  // Device
  Result<std::string> name() const override;
  bool supports_input() const override { return input_; }
  bool supports_output() const override { return output_; }
  Result<std::vector<SupportedInputConfig>> supported_input_configs() const override;
  Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, InputDataCallback on_data,
                                                          StreamErrorCallback on_error) override;
  Result<std::unique_ptr<OutputStream>> open_output_stream() override;

  // Scripting (each failure text applies until cleared with std::nullopt).
  void set_name_error(std::optional<std::string> text);
  void set_configs_error(std::optional<std::string> text);
  void set_build_error(std::optional<std::string> text);
  void set_play_error(std::optional<std::string> text);
  void set_pause_error(std::optional<std::string> text);
  void set_output_error(std::optional<std::string> text);

  // Driving input: hands one block to every playing stream of this device; returns how many
  // streams received it. `deliver_f32` encodes the floats in each stream's own format.
  int deliver(std::span<const std::byte> block);
  int deliver_f32(std::span<const float> interleaved);
  // Reports a stream failure (a disconnect) to every live stream of this device.
  void raise_stream_error(const std::string& text);
  // While a stream plays, a pump thread delivers this signal in 10 ms blocks (real time).
  void set_signal(std::optional<SimSignal> signal);

  int live_streams() const;
  int playing_streams() const;
  int streams_built() const;
  std::optional<StreamConfig> last_stream_config() const;

  // Output side.
  std::vector<Sound> played() const;
  int max_concurrent_plays() const;
  // Called inside every playback, so a test can hold a cue "playing".
  void set_play_hook(std::function<void()> hook);

 private:
  friend class SimHost;
  friend class SimInputStream;
  friend class SimOutputStream;
  void stream_playing_changed();
  void unregister(SimInputStream* stream);

  std::string name_;
  bool input_;
  bool output_;
  std::vector<SupportedInputConfig> configs_;

  mutable std::mutex mutex_;
  std::optional<std::string> name_error_, configs_error_, build_error_, play_error_, pause_error_, output_error_;
  std::vector<SimInputStream*> streams_;
  int streams_built_ = 0;
  std::optional<StreamConfig> last_config_;
  std::optional<SimSignal> signal_;
  std::vector<Sound> played_;
  int concurrent_plays_ = 0;
  int max_concurrent_plays_ = 0;
  std::function<void()> play_hook_;
};

// The scripted loopback side of the host. Every field is read by the capture thread under `mutex`.
struct SimLoopbackScript {
  struct Packet {
    std::uint32_t frames = 0;
    std::uint32_t flags = 0;
    std::uint64_t device_position = 0;
    std::uint64_t counter_position = 0;
    std::vector<std::byte> data;  // empty with frames > 0 gives a null data pointer
  };
  // One turn of the drain: either a packet, or an error from the size query or the buffer read.
  struct Step {
    std::optional<Packet> packet;
    std::optional<LoopbackError> size_error;
    std::optional<LoopbackError> buffer_error;
  };

  std::mutex mutex;
  std::optional<LoopbackError> enter_error, enumerator_error, endpoint_error, activate_error, mix_format_error,
      initialize_error, service_error, stop_error, release_error;
  bool null_mix_format = false;
  std::vector<std::byte> mix_format;                                      // defaults to 48 kHz stereo float, extensible
  std::deque<std::optional<LoopbackError>> reset_results, start_results;  // consumed per call
  std::deque<Step> steps;
  std::optional<std::uint64_t> clock;  // fixed clock (100 ns); real monotonic time when unset
  std::optional<std::string> clock_error;
  // Called (without the lock) inside enter_capture_thread and start, so a test can hang them.
  std::function<void()> enter_hook, start_hook;
  int clients_activated = 0;
  int threads_entered = 0;
  int threads_left = 0;
  std::condition_variable changed;  // notified when the script is read by the capture thread
  int drains = 0;                   // number of size queries answered with 0 (idle drains)
};

// Mix-format bytes of a WAVEFORMATEXTENSIBLE for float or 16-bit PCM.
std::vector<std::byte> extensible_mix_format(std::uint32_t rate, std::uint16_t channels, bool pcm16);

class SimHost : public Host {
 public:
  SimHost() = default;
  // One generated 440 Hz microphone ("Sim Microphone") and one output ("Sim Speakers").
  // "Sim Microphone" (playing `microphone`, else a 440 Hz tone) and "Sim Speakers".
  static std::shared_ptr<SimHost> with_default_devices(std::optional<SimSignal> microphone = std::nullopt);

  void add_device(std::shared_ptr<SimDevice> device);
  void set_default_input(std::string name);   // empty: none
  void set_default_output(std::string name);  // empty: none
  void set_list_error(std::optional<std::string> text);
  std::shared_ptr<SimDevice> find(const std::string& name) const;
  SimLoopbackScript& loopback() { return loopback_; }

  DevicePtr default_input_device() override;
  DevicePtr default_output_device() override;
  Result<std::vector<DevicePtr>> devices() override;
  LoopbackResult<void> enter_capture_thread() override;
  void leave_capture_thread() override;
  LoopbackResult<std::unique_ptr<LoopbackEnumerator>> create_loopback_enumerator() override;
  Result<std::uint64_t> performance_clock_now() override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SimDevice>> devices_;
  std::string default_input_;
  std::string default_output_;
  std::optional<std::string> list_error_;
  SimLoopbackScript loopback_;
};

}  // namespace qh::platform::audio::sim
