/*
 * Simulates audio input, output and loopback capture in memory, with failures and data set by the
 * caller instead of by hardware. Input reaches a stream's callback in two ways: a pump thread
 * loops the device's signal, or deliver pushes blocks on the caller's thread. Streams share
 * ownership of their device, while the device keeps raw pointers to its input streams, which each
 * stream removes on destruction. The loopback chain runs from host to enumerator, endpoint and
 * client, all reading one script owned by the host and guarded by the script's mutex. Device
 * errors persist until they are cleared, whereas the script's queued steps and results are used up
 * one by one.
 */
#include "platform/sim/sim_audio.hpp"

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>

#include "core/utf8_path.hpp"

namespace qh::platform::audio::sim {

namespace {

// Appends the value's bytes in the machine's own byte order. The memcpy is needed because the
// write position may not be aligned for T.
template <class T>
void put(std::vector<std::byte>& out, T value) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &value, sizeof(T));
}

// Clamps while still in double, since converting an out-of-range double to an integer is
// undefined. For int16, 1.0 scaled to 32768 becomes 32767.
template <class T>
T clamp_round(double v) {
  const double lo = static_cast<double>(std::numeric_limits<T>::min());
  const double hi = static_cast<double>(std::numeric_limits<T>::max());
  return static_cast<T>(std::clamp(std::round(v), lo, hi));
}

// Counts 100 ns ticks of the steady clock, dropping the remainder: 1234 ns gives 12.
std::uint64_t monotonic_100ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count() /
      100);
}

}  // namespace

std::vector<std::byte> encode_samples(std::span<const float> samples, SampleFormat format) {
  std::vector<std::byte> out;
  out.reserve(samples.size() * bytes_per_sample(format));
  for (float x : samples) {
    switch (format) {
      case SampleFormat::I8:
        put(out, clamp_round<std::int8_t>(x * 128.0));
        break;
      case SampleFormat::U8:
        put(out, clamp_round<std::uint8_t>(x * 128.0 + 128.0));
        break;
      case SampleFormat::I16:
        put(out, clamp_round<std::int16_t>(x * 32768.0));
        break;
      case SampleFormat::I32:
        put(out, clamp_round<std::int32_t>(x * 2147483648.0));
        break;
      case SampleFormat::F32:
        put(out, x);
        break;
      case SampleFormat::F64:
        put(out, static_cast<double>(x));
        break;
    }
  }
  return out;
}

// The length is cut to whole samples, and each phase is computed from the index, so no rounding
// error builds up. 440 Hz for 1 s at 48000 holds 440 whole periods, so it loops without a jump.
SimSignal SimSignal::sine(double frequency, float amplitude, std::uint32_t sample_rate, double seconds) {
  SimSignal s;
  s.sample_rate = sample_rate;
  const auto n = static_cast<std::size_t>(seconds * sample_rate);
  s.samples.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    s.samples[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * i / sample_rate));
  }
  return s;
}

Result<SimSignal> SimSignal::from_wav(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path_to_utf8(path).c_str(), SFM_READ, &info);
  // No handle exists after a failed open, so libsndfile is asked with a null one, which yields the
  // error of the last open.
  if (file == nullptr) return std::unexpected(std::string(sf_strerror(nullptr)));
  std::vector<float> interleaved(static_cast<std::size_t>(info.frames) * info.channels);
  const sf_count_t got = sf_readf_float(file, interleaved.data(), info.frames);
  sf_close(file);
  SimSignal s;
  s.sample_rate = static_cast<std::uint32_t>(info.samplerate);
  // Sized by the frames really read, which may be fewer than the header announced.
  s.samples.resize(static_cast<std::size_t>(got));
  for (sf_count_t f = 0; f < got; ++f) {
    // Mixes the channels down to mono by averaging: a stereo frame of 0.4 and 0.2 becomes 0.3.
    float sum = 0.0f;
    for (int c = 0; c < info.channels; ++c) sum += interleaved[static_cast<std::size_t>(f * info.channels + c)];
    s.samples[static_cast<std::size_t>(f)] = sum / static_cast<float>(info.channels);
  }
  return s;
}

// ---- Input stream -------------------------------------------------------------------------

class SimInputStream : public InputStream {
 public:
  SimInputStream(std::shared_ptr<SimDevice> device, StreamConfig config, InputDataCallback on_data,
                 StreamErrorCallback on_error)
      : device_(std::move(device)), config_(config), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  // The pump must end first because its thread uses this object. unregister then waits for the
  // device's mutex, so a deliver running on another thread finishes before the members are
  // destroyed.
  ~SimInputStream() override {
    stop_pump();
    device_->unregister(this);
  }

  // The lock ends before start_pump, which takes the same mutex itself. On a scripted error the
  // stream's state stays as it was.
  Result<void> play() override {
    {
      std::lock_guard lock(device_->mutex_);
      if (device_->play_error_) return std::unexpected(*device_->play_error_);
      playing_ = true;
    }
    start_pump();
    return {};
  }

  // A scripted error leaves the stream playing and its pump running. The join is done without the
  // lock, so that a data callback waiting for the device's mutex can still finish.
  Result<void> pause() override {
    {
      std::lock_guard lock(device_->mutex_);
      if (device_->pause_error_) return std::unexpected(*device_->pause_error_);
      playing_ = false;
    }
    stop_pump();
    return {};
  }

  const StreamConfig& config() const { return config_; }
  bool playing() const { return playing_; }
  void data(std::span<const std::byte> block) { on_data_(block); }
  void error(const std::string& text) { on_error_(text); }

 private:
  void start_pump() {
    std::optional<SimSignal> signal;
    {
      std::lock_guard lock(device_->mutex_);
      // The pump works on its own copy, so a later set_signal takes effect only when a pump is
      // next started.
      signal = device_->signal_;
    }
    // Without a signal no thread runs and data comes only from deliver. The empty check also keeps
    // the modulo below from dividing by zero, and joinable() stops a repeated play from starting a
    // second pump.
    if (!signal || signal->samples.empty() || pump_.joinable()) return;
    pump_ = std::jthread([this, sig = std::move(*signal)](std::stop_token stop) {
      const std::uint32_t rate = config_.sample_rate;
      // One block is 10 ms of frames, 480 at 48000 Hz, and at least one frame for rates under 100.
      const std::size_t block_frames = std::max<std::uint32_t>(1, rate / 100);
      double pos = 0.0;
      // Signal samples to advance per output frame. A 16000 Hz signal on a 48000 Hz stream gives
      // 1/3, so each sample is used for about three frames; nothing is interpolated.
      const double step = static_cast<double>(sig.sample_rate) / rate;
      auto next = std::chrono::steady_clock::now();
      std::vector<float> block(block_frames * config_.channels);
      while (!stop.stop_requested()) {
        for (std::size_t f = 0; f < block_frames; ++f) {
          // The position grows without end and the modulo wraps it, so the signal repeats. The
          // mono value goes to every channel of the frame.
          const float v = sig.samples[static_cast<std::size_t>(pos) % sig.samples.size()];
          for (std::uint16_t c = 0; c < config_.channels; ++c) block[f * config_.channels + c] = v;
          pos += step;
        }
        const auto bytes = encode_samples(block, config_.format);
        on_data_(bytes);
        // The deadline advances from the previous deadline, not from the current time, so time
        // spent in the callback does not add up. After a slow callback the next blocks follow
        // without a wait until the schedule is met again.
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
      }
    });
  }

  // Once this returns, no further callback comes from the pump. The stop request is seen only
  // between blocks, so the join may wait out the current block and its sleep. It must not run on
  // the pump thread, that is from a data callback there, as a thread cannot join itself.
  void stop_pump() {
    if (pump_.joinable()) {
      pump_.request_stop();
      pump_.join();
    }
  }

  std::shared_ptr<SimDevice> device_;
  StreamConfig config_;
  InputDataCallback on_data_;
  StreamErrorCallback on_error_;
  // Written under the device's mutex, but playing() reads it without taking a lock, hence atomic.
  std::atomic<bool> playing_{false};
  std::jthread pump_;
};

// ---- Output stream ------------------------------------------------------------------------

class SimOutputStream : public OutputStream {
 public:
  explicit SimOutputStream(std::shared_ptr<SimDevice> device) : device_(std::move(device)) {}
  // Nothing sounds and the two float arguments are ignored: the call lasts as long as the hook and
  // then records the sound, so played_ is in order of completion. The hook runs without the lock,
  // so that a second call can enter while the first is blocked; two such calls raise the maximum
  // to 2.
  Result<void> play_to_end(const Sound& sound, float, float) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(device_->mutex_);
      device_->concurrent_plays_ += 1;
      device_->max_concurrent_plays_ = std::max(device_->max_concurrent_plays_, device_->concurrent_plays_);
      hook = device_->play_hook_;
    }
    if (hook) hook();
    std::lock_guard lock(device_->mutex_);
    device_->played_.push_back(sound);
    device_->concurrent_plays_ -= 1;
    return {};
  }

 private:
  std::shared_ptr<SimDevice> device_;
};

// ---- Device -------------------------------------------------------------------------------

SimDevice::SimDevice(std::string name, bool input, bool output, std::vector<SupportedInputConfig> configs)
    : name_(std::move(name)), input_(input), output_(output), configs_(std::move(configs)) {}

SimDevice::~SimDevice() = default;

Result<std::string> SimDevice::name() const {
  std::lock_guard lock(mutex_);
  if (name_error_) return std::unexpected(*name_error_);
  return name_;
}

Result<std::vector<SupportedInputConfig>> SimDevice::supported_input_configs() const {
  std::lock_guard lock(mutex_);
  if (configs_error_) return std::unexpected(*configs_error_);
  return configs_;
}

// The device must be owned by a shared_ptr, or shared_from_this throws. The config is taken as
// given, not matched against configs_. The new stream is idle until play, and a failed build
// changes neither the count nor the last config.
Result<std::unique_ptr<InputStream>> SimDevice::build_input_stream(const StreamConfig& config,
                                                                   InputDataCallback on_data,
                                                                   StreamErrorCallback on_error) {
  std::lock_guard lock(mutex_);
  if (build_error_) return std::unexpected(*build_error_);
  auto stream = std::make_unique<SimInputStream>(shared_from_this(), config, std::move(on_data), std::move(on_error));
  streams_.push_back(stream.get());
  streams_built_ += 1;
  last_config_ = config;
  return std::unique_ptr<InputStream>(std::move(stream));
}

Result<std::unique_ptr<OutputStream>> SimDevice::open_output_stream() {
  std::lock_guard lock(mutex_);
  // Checked before the scripted error, so a device without output gives this text even when
  // output_error_ is set.
  if (!output_) return std::unexpected(std::string("The device does not support output"));
  if (output_error_) return std::unexpected(*output_error_);
  return std::unique_ptr<OutputStream>(std::make_unique<SimOutputStream>(shared_from_this()));
}

// As with the other error setters, the text makes every later matching call fail until
// std::nullopt clears it. Streams that are already built or playing are not stopped.
void SimDevice::set_name_error(std::optional<std::string> text) {
  std::lock_guard l(mutex_);
  name_error_ = std::move(text);
}
void SimDevice::set_configs_error(std::optional<std::string> text) {
  std::lock_guard l(mutex_);
  configs_error_ = std::move(text);
}
void SimDevice::set_build_error(std::optional<std::string> text) {
  std::lock_guard l(mutex_);
  build_error_ = std::move(text);
}
void SimDevice::set_play_error(std::optional<std::string> text) {
  std::lock_guard l(mutex_);
  play_error_ = std::move(text);
}
void SimDevice::set_pause_error(std::optional<std::string> text) {
  std::lock_guard l(mutex_);
  pause_error_ = std::move(text);
}
void SimDevice::set_output_error(std::optional<std::string> text) {
  std::lock_guard l(mutex_);
  output_error_ = std::move(text);
}
void SimDevice::set_signal(std::optional<SimSignal> signal) {
  std::lock_guard l(mutex_);
  signal_ = std::move(signal);
}
void SimDevice::set_play_hook(std::function<void()> hook) {
  std::lock_guard l(mutex_);
  play_hook_ = std::move(hook);
}

// The bytes go out unconverted, so they must already be in each playing stream's format. Callbacks
// run on the calling thread with the mutex held, which keeps streams_ stable during the loop; a
// callback must therefore not build or destroy a stream of this device. Answers how many streams
// got the block.
int SimDevice::deliver(std::span<const std::byte> block) {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (auto* s : streams_) {
    if (s->playing()) {
      s->data(block);
      ++n;
    }
  }
  return n;
}

int SimDevice::deliver_f32(std::span<const float> interleaved) {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (auto* s : streams_) {
    if (s->playing()) {
      // Encoded per stream, as their formats may differ. The channel count is not adapted: the
      // caller's interleaving must fit each stream.
      const auto bytes = encode_samples(interleaved, s->config().format);
      s->data(bytes);
      ++n;
    }
  }
  return n;
}

// Reaches paused streams as well, unlike the deliver methods.
void SimDevice::raise_stream_error(const std::string& text) {
  std::lock_guard lock(mutex_);
  for (auto* s : streams_) s->error(text);
}

void SimDevice::unregister(SimInputStream* stream) {
  std::lock_guard lock(mutex_);
  std::erase(streams_, stream);
}

int SimDevice::live_streams() const {
  std::lock_guard l(mutex_);
  return static_cast<int>(streams_.size());
}
int SimDevice::playing_streams() const {
  std::lock_guard l(mutex_);
  return static_cast<int>(std::count_if(streams_.begin(), streams_.end(), [](auto* s) { return s->playing(); }));
}
// Counts every successful build and never falls, whereas live_streams drops when a stream is
// destroyed.
int SimDevice::streams_built() const {
  std::lock_guard l(mutex_);
  return streams_built_;
}
std::optional<StreamConfig> SimDevice::last_stream_config() const {
  std::lock_guard l(mutex_);
  return last_config_;
}
std::vector<Sound> SimDevice::played() const {
  std::lock_guard l(mutex_);
  return played_;
}
int SimDevice::max_concurrent_plays() const {
  std::lock_guard l(mutex_);
  return max_concurrent_plays_;
}

// ---- Loopback -----------------------------------------------------------------------------

std::vector<std::byte> extensible_mix_format(std::uint32_t rate, std::uint16_t channels, bool pcm16) {
  std::vector<std::byte> out;
  const std::uint16_t bits = pcm16 ? 16 : 32;
  // Bytes per frame: 2 channels of 32 bits give 8, and at 48000 Hz the rate field below becomes
  // 384000 bytes per second.
  const std::uint16_t block = static_cast<std::uint16_t>(channels * bits / 8);
  // The explicit template arguments fix each field's width; a bare literal would be written as a
  // four-byte int. The whole block comes to 40 bytes.
  put<std::uint16_t>(out, 0xFFFE);
  put<std::uint16_t>(out, channels);
  put<std::uint32_t>(out, rate);
  put<std::uint32_t>(out, rate * block);
  put<std::uint16_t>(out, block);
  put<std::uint16_t>(out, bits);
  put<std::uint16_t>(out, 22);
  put<std::uint16_t>(out, bits);
  put<std::uint32_t>(out, 3);  // channel mask
  put<std::uint32_t>(out, pcm16 ? 1u : 3u);
  for (std::uint8_t b : {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}) {
    out.push_back(static_cast<std::byte>(b));
  }
  return out;
}

namespace {

// Answers each call from the script, which it holds by reference and which must outlive it.
class SimLoopbackClient : public LoopbackAudioClient {
 public:
  explicit SimLoopbackClient(SimLoopbackScript& script) : script_(script) {}

  LoopbackResult<std::optional<std::vector<std::byte>>> get_mix_format() override {
    std::lock_guard l(script_.mutex);
    if (script_.mix_format_error) return std::unexpected(*script_.mix_format_error);
    if (script_.null_mix_format) return std::optional<std::vector<std::byte>>{};
    // An empty scripted format stands for the default of 48000 Hz, two channels and 32 bits. The
    // missing format is a separate case, chosen by null_mix_format above.
    if (script_.mix_format.empty()) return std::optional(extensible_mix_format(48000, 2, false));
    return std::optional(script_.mix_format);
  }
  LoopbackResult<void> initialize_loopback(std::span<const std::byte>, std::int64_t) override {
    std::lock_guard l(script_.mutex);
    if (script_.initialize_error) return std::unexpected(*script_.initialize_error);
    return {};
  }
  LoopbackResult<void> get_capture_service() override {
    std::lock_guard l(script_.mutex);
    if (script_.service_error) return std::unexpected(*script_.service_error);
    return {};
  }
  LoopbackResult<void> reset() override { return take(script_.reset_results); }
  LoopbackResult<void> start() override {
    std::function<void()> hook;
    {
      std::lock_guard l(script_.mutex);
      hook = script_.start_hook;
    }
    // Run without the lock, so the hook may lock and change the script. It comes before take, so a
    // result it queues can already apply to this very call.
    if (hook) hook();
    return take(script_.start_results);
  }
  LoopbackResult<void> stop() override {
    std::lock_guard l(script_.mutex);
    if (script_.stop_error) return std::unexpected(*script_.stop_error);
    return {};
  }
  LoopbackResult<std::uint32_t> next_packet_size() override {
    std::lock_guard l(script_.mutex);
    if (script_.steps.empty()) {
      // Records that the client found the queue empty and wakes whoever waits on the script for
      // that.
      script_.drains += 1;
      script_.changed.notify_all();
      return 0u;
    }
    // Only a size error uses up its step here. Any other step stays at the front, so repeated
    // calls give the same answer until get_buffer takes it.
    auto& step = script_.steps.front();
    if (step.size_error) {
      auto e = *step.size_error;
      script_.steps.pop_front();
      script_.changed.notify_all();
      return std::unexpected(e);
    }
    return step.packet ? step.packet->frames : 1u;  // a scripted buffer error needs a read
  }
  LoopbackResult<LoopbackPacket> get_buffer() override {
    std::lock_guard l(script_.mutex);
    if (script_.steps.empty()) return LoopbackPacket{};
    // The step moves into held_ because the returned packet points into its data. That pointer
    // stays valid until the next get_buffer that takes a step, or the client's end; release_buffer
    // does not touch it.
    held_ = std::move(script_.steps.front());
    script_.steps.pop_front();
    script_.changed.notify_all();
    if (held_.buffer_error) return std::unexpected(*held_.buffer_error);
    if (!held_.packet) return LoopbackPacket{};
    const auto& p = *held_.packet;
    // A packet scripted without data gives a null pointer but still reports its frame count and
    // flags.
    return LoopbackPacket{p.data.empty() ? nullptr : p.data.data(), p.frames, p.flags, p.device_position,
                          p.counter_position};
  }
  LoopbackResult<void> release_buffer(std::uint32_t) override {
    std::lock_guard l(script_.mutex);
    if (script_.release_error) return std::unexpected(*script_.release_error);
    return {};
  }

 private:
  // Uses up one queued result per call; an entry without an error is a success, and so is an empty
  // queue. With a success and then an error queued, the second call fails and the third succeeds
  // again.
  LoopbackResult<void> take(std::deque<std::optional<LoopbackError>>& results) {
    std::lock_guard l(script_.mutex);
    if (results.empty()) return {};
    auto r = results.front();
    results.pop_front();
    if (r) return std::unexpected(*r);
    return {};
  }
  SimLoopbackScript& script_;
  SimLoopbackScript::Step held_;
};

class SimEndpoint : public LoopbackEndpoint {
 public:
  explicit SimEndpoint(SimLoopbackScript& script) : script_(script) {}
  LoopbackResult<std::unique_ptr<LoopbackAudioClient>> activate() override {
    std::lock_guard l(script_.mutex);
    if (script_.activate_error) return std::unexpected(*script_.activate_error);
    // Counts successful activations only. Each new client reads the same script, so it continues
    // at the step where an earlier one stopped.
    script_.clients_activated += 1;
    return std::unique_ptr<LoopbackAudioClient>(std::make_unique<SimLoopbackClient>(script_));
  }

 private:
  SimLoopbackScript& script_;
};

class SimEnumerator : public LoopbackEnumerator {
 public:
  explicit SimEnumerator(SimLoopbackScript& script) : script_(script) {}
  LoopbackResult<std::unique_ptr<LoopbackEndpoint>> default_render_endpoint() override {
    std::lock_guard l(script_.mutex);
    if (script_.endpoint_error) return std::unexpected(*script_.endpoint_error);
    return std::unique_ptr<LoopbackEndpoint>(std::make_unique<SimEndpoint>(script_));
  }

 private:
  SimLoopbackScript& script_;
};

}  // namespace

// ---- Host ---------------------------------------------------------------------------------

std::shared_ptr<SimHost> SimHost::with_default_devices(std::optional<SimSignal> microphone) {
  auto host = std::make_shared<SimHost>();
  auto mic = std::make_shared<SimDevice>("Sim Microphone", true, false,
                                         std::vector<SupportedInputConfig>{{1, 48000, 48000, SampleFormat::F32}});
  // Without a given signal the microphone hums a quiet 440 Hz tone, one second long, which the
  // pump repeats.
  mic->set_signal(microphone ? std::move(*microphone) : SimSignal::sine(440.0, 0.2f, 48000, 1.0));
  host->add_device(mic);
  host->add_device(std::make_shared<SimDevice>("Sim Speakers", false, true));
  // Defaults are kept as names and looked up on each request, so they may be set before or after
  // the device is added.
  host->set_default_input("Sim Microphone");
  host->set_default_output("Sim Speakers");
  return host;
}

void SimHost::add_device(std::shared_ptr<SimDevice> device) {
  std::lock_guard l(mutex_);
  devices_.push_back(std::move(device));
}
void SimHost::set_default_input(std::string name) {
  std::lock_guard l(mutex_);
  default_input_ = std::move(name);
}
void SimHost::set_default_output(std::string name) {
  std::lock_guard l(mutex_);
  default_output_ = std::move(name);
}
void SimHost::set_list_error(std::optional<std::string> text) {
  std::lock_guard l(mutex_);
  list_error_ = std::move(text);
}

// Compares the stored name rather than calling name(), so a device with a scripted name error is
// still found. Among equal names the first one added wins.
std::shared_ptr<SimDevice> SimHost::find(const std::string& name) const {
  std::lock_guard l(mutex_);
  for (const auto& d : devices_) {
    if (d->name_ == name) return d;
  }
  return nullptr;
}

// An empty default name means there is no default and gives null. A device of the right name that
// cannot take input is passed over.
DevicePtr SimHost::default_input_device() {
  std::lock_guard l(mutex_);
  for (const auto& d : devices_) {
    if (!default_input_.empty() && d->name_ == default_input_ && d->supports_input()) return d;
  }
  return nullptr;
}

DevicePtr SimHost::default_output_device() {
  std::lock_guard l(mutex_);
  for (const auto& d : devices_) {
    if (!default_output_.empty() && d->name_ == default_output_ && d->supports_output()) return d;
  }
  return nullptr;
}

// The scripted error affects only this listing; find and the default device lookups still work.
Result<std::vector<DevicePtr>> SimHost::devices() {
  std::lock_guard l(mutex_);
  if (list_error_) return std::unexpected(*list_error_);
  return std::vector<DevicePtr>(devices_.begin(), devices_.end());
}

LoopbackResult<void> SimHost::enter_capture_thread() {
  std::function<void()> hook;
  {
    std::lock_guard l(loopback_.mutex);
    hook = loopback_.enter_hook;
  }
  // Run without the lock and before the error check, so the hook may block or set enter_error for
  // this same call.
  if (hook) hook();
  std::lock_guard l(loopback_.mutex);
  if (loopback_.enter_error) return std::unexpected(*loopback_.enter_error);
  // Only successful entries are counted, while leave_capture_thread counts every call; the two
  // match only if a failed entry is not followed by a leave.
  loopback_.threads_entered += 1;
  return {};
}

void SimHost::leave_capture_thread() {
  std::lock_guard l(loopback_.mutex);
  loopback_.threads_left += 1;
}

LoopbackResult<std::unique_ptr<LoopbackEnumerator>> SimHost::create_loopback_enumerator() {
  std::lock_guard l(loopback_.mutex);
  if (loopback_.enumerator_error) return std::unexpected(*loopback_.enumerator_error);
  // The enumerator and all it creates refer to loopback_ inside this host, so the host must
  // outlive them.
  return std::unique_ptr<LoopbackEnumerator>(std::make_unique<SimEnumerator>(loopback_));
}

// A scripted error comes first, then a scripted clock value, which stands still until the script
// changes it; otherwise the steady clock runs in 100 ns ticks.
Result<std::uint64_t> SimHost::performance_clock_now() {
  std::lock_guard l(loopback_.mutex);
  if (loopback_.clock_error) return std::unexpected(*loopback_.clock_error);
  if (loopback_.clock) return *loopback_.clock;
  return monotonic_100ns();
}

}  // namespace qh::platform::audio::sim
