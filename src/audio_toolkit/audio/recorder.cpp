/*
 * Records a microphone on a dedicated stream thread that the owner steers with commands. The
 * device callback mixes blocks to mono and queues them while `running` is set; the stream thread
 * takes them, feeds the level meter, resamples to 16 kHz and passes frames to the sample callback
 * and the speech detector. Kept speech gathers in memory and spills to a `ChunkStore`, and `stop`
 * joins both parts. `open` must come first, since it creates the command channel and the thread.
 * Start, stop, pause and resume each send a command and wait a limited time for the reply.
 */
#include "audio_toolkit/audio/recorder.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "audio_toolkit/audio/chunk_store.hpp"
#include "audio_toolkit/audio/resampler.hpp"
#include "audio_toolkit/audio/visualizer.hpp"
#include "core/log.hpp"

namespace qh::audio_toolkit::audio {

namespace pa = qh::platform::audio;
using namespace std::chrono_literals;

namespace {
constexpr const char* kLogTarget = "audio_toolkit::audio::recorder";
constexpr const char* kDisconnected =
    "Microphone disconnected. Your visit is paused; finish it to save the captured audio.";
// In samples after resampling: 960,000 at 16 kHz is 60 seconds, or 3.84 MB of floats.
constexpr std::size_t kSpillThreshold = 960'000;

// A reply the stream thread can tell was abandoned by an owner that stopped waiting.
template <class T>
struct Reply {
  OneShotSender<T> tx;
  std::shared_ptr<std::atomic<bool>> abandoned;
  // False tells the stream thread that nobody took the result. Start and resume then switch
  // capture off again, so the device does not go on recording for an owner that was told it
  // failed.
  bool deliver(T value) {
    if (abandoned->load()) return false;
    return tx.send(std::move(value));
  }
};

template <class T>
struct PendingReply {
  OneShotReceiver<T> rx;
  std::shared_ptr<std::atomic<bool>> abandoned;
};

template <class T>
std::pair<Reply<T>, PendingReply<T>> make_reply() {
  auto [tx, rx] = oneshot<T>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  return {Reply<T>{std::move(tx), flag}, PendingReply<T>{std::move(rx), flag}};
}

// Gives up after `limit` and sets the shared flag, so that a late `deliver` returns false. Timeout
// and closed channel get different error texts.
template <class T>
Result<T> await_reply(PendingReply<T>& pending, std::chrono::milliseconds limit) {
  auto r = pending.rx.wait_for(limit);
  if (!r) {
    pending.abandoned->store(true);
    return Err(r.error() == RecvError::Timeout ? kReplyTimedOut : kReplyDisconnected);
  }
  return std::move(*r);
}

template <class T>
T read_sample(const std::byte* p) {
  T v;
  // Copied byte by byte because a sample inside a raw block need not be aligned for its type.
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Scales integers by half their range, so the result lies from -1 up to just below 1. An I16 of
// -16384 gives -0.5; a U8 is centred on 128 first, so 192 gives 0.5.
float convert(const std::byte* p, pa::SampleFormat format) {
  switch (format) {
    case pa::SampleFormat::I8:
      return static_cast<float>(read_sample<std::int8_t>(p)) / 128.0f;
    case pa::SampleFormat::U8:
      return (static_cast<float>(read_sample<std::uint8_t>(p)) - 128.0f) / 128.0f;
    case pa::SampleFormat::I16:
      return static_cast<float>(read_sample<std::int16_t>(p)) / 32768.0f;
    case pa::SampleFormat::I32:
      return static_cast<float>(read_sample<std::int32_t>(p)) / 2147483648.0f;
    case pa::SampleFormat::F32:
      return read_sample<float>(p);
    case pa::SampleFormat::F64:
      return static_cast<float>(read_sample<double>(p));
  }
  return 0.0f;
}

// `convert` can read F64, but this keeps it out of the configuration choice, and
// `run_input_stream` refuses it.
bool implemented(pa::SampleFormat f) { return f != pa::SampleFormat::F64; }

// Breaks ties between equal rates. The penalties of accepted formats run from 0 to 4, while a rate
// difference of 1 Hz already costs 10, so format cannot outweigh rate.
std::uint32_t format_penalty(pa::SampleFormat f) {
  switch (f) {
    case pa::SampleFormat::F32:
      return 0;
    case pa::SampleFormat::I16:
      return 1;
    case pa::SampleFormat::I32:
      return 2;
    case pa::SampleFormat::U8:
      return 3;
    case pa::SampleFormat::I8:
      return 4;
    default:
      return std::numeric_limits<std::uint32_t>::max();
  }
}

// Sticks at the maximum instead of wrapping: the maximum plus 4 would otherwise become 3 and look
// like an excellent score.
std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
  return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}
}  // namespace

void append_mono(std::span<const std::byte> block, pa::SampleFormat format, std::uint16_t channels,
                 std::vector<float>& out) {
  const std::size_t width = pa::bytes_per_sample(format);
  // Whole samples only; spare bytes at the end of a block are ignored.
  const std::size_t count = block.size() / width;
  if (channels <= 1) {
    for (std::size_t i = 0; i < count; ++i) out.push_back(convert(block.data() + i * width, format));
    return;
  }
  const std::size_t frames = count / channels;  // a trailing partial frame is dropped
  for (std::size_t f = 0; f < frames; ++f) {
    // Negative zero is the true neutral start for a float sum: a frame of -0.0 samples stays -0.0,
    // where +0.0 would change its sign. Stereo samples 0.5 and -0.25 average to 0.125.
    float sum = -0.0f;
    for (std::uint16_t c = 0; c < channels; ++c) sum += convert(block.data() + (f * channels + c) * width, format);
    out.push_back(sum / static_cast<float>(channels));
  }
}

Result<pa::StreamConfig> choose_input_config(std::span<const pa::SupportedInputConfig> configs) {
  std::optional<pa::StreamConfig> best;
  std::uint32_t best_score = 0;
  for (const auto& c : configs) {
    if (!implemented(c.format)) continue;
    // Takes the rate nearest to 16000 within the offered range. The inner `max` keeps the upper
    // bound from falling below the lower one, which `std::clamp` does not allow. An I16 range of
    // 8000 to 48000 gives 16000 and score 1, and beats F32 fixed at 44100, whose score is 281,000.
    const std::uint32_t rate = std::clamp<std::uint32_t>(16000, c.min_rate, std::max(c.min_rate, c.max_rate));
    const std::uint64_t distance = rate > 16000 ? rate - 16000 : 16000 - rate;
    const std::uint64_t scaled = distance * 10;
    const std::uint32_t base = scaled > std::numeric_limits<std::uint32_t>::max()
                                   ? std::numeric_limits<std::uint32_t>::max()
                                   : static_cast<std::uint32_t>(scaled);
    const std::uint32_t score = sat_add(base, format_penalty(c.format));
    // The strict comparison keeps the earlier of two equal configurations. Testing `best` as well
    // lets the first usable one in, whatever its score.
    if (!best || score < best_score) {
      best = pa::StreamConfig{c.channels, rate, c.format};
      best_score = score;
    }
  }
  if (!best) return Err("Input device has no supported implemented sample format");
  return *best;
}

pa::InputDataCallback make_input_data_callback(std::shared_ptr<const std::atomic<bool>> running,
                                               std::shared_ptr<SpscBlockQueue<float>> queue, pa::SampleFormat format,
                                               std::uint16_t channels) {
  auto scratch = std::make_shared<std::vector<float>>();
  // Reserved up front so that the callback need not allocate for blocks up to the queue's
  // capacity. Copies of the callback share this one buffer.
  scratch->reserve(queue->capacity());
  return [running = std::move(running), queue = std::move(queue), format, channels,
          scratch = std::move(scratch)](std::span<const std::byte> block) {
    // The gate for captured audio: blocks that arrive while it is closed are dropped before any
    // conversion.
    if (!running->load()) return;
    scratch->clear();
    append_mono(block, format, channels, *scratch);
    queue->push(*scratch);
  };
}

// ---- State shared between the owner, the stream thread and the device callbacks -----------

struct AudioRecorder::Shared {
  // Opened by the owner after a successful start or resume, and closed by whichever side pauses,
  // stops or sees an error first.
  std::atomic<bool> running{false};
  mutable std::mutex last_error_mutex;
  // Set by the stream's error callback and cleared by `open`; while it is set, `resume` refuses.
  std::optional<std::string> last_error_text;
  std::mutex detector_mutex;
  std::unique_ptr<vad::SpeechDetector> detector;
  // Both callbacks are read on the stream thread without a lock, so set them before `open`.
  LevelCallback level_callback;
  SampleCallback sample_callback;
};

struct StartCmd {
  // When false, frames still reach the sample callback but none are stored, so `stop` returns an
  // empty recording.
  bool keep_speech;
  Reply<Status> reply;
};
struct PauseCmd {
  Reply<Status> reply;
};
struct ResumeCmd {
  Reply<Status> reply;
};
struct StopCmd {
  Reply<std::vector<float>> reply;
};
// Carries no reply, because `close` waits by joining the thread.
struct ShutdownCmd {};

struct AudioRecorder::Command {
  std::variant<StartCmd, PauseCmd, ResumeCmd, StopCmd, ShutdownCmd> v;
};

namespace {

// Runs on the stream thread and owns the recording's state: resampler, meter, buffered speech and
// chunks. These need no lock because commands reach them through the channel; the detector is
// shared with the owner and has its own mutex.
class StreamWorker {
 public:
  StreamWorker(std::shared_ptr<AudioRecorder::Shared> shared, std::shared_ptr<Channel<AudioRecorder::Command>> commands,
               std::shared_ptr<SpscBlockQueue<float>> samples, pa::InputStream& stream, StreamResampler resampler,
               std::uint32_t rate, std::optional<std::filesystem::path> chunk_root)
      : shared_(std::move(shared)),
        commands_(std::move(commands)),
        samples_(std::move(samples)),
        stream_(stream),
        resampler_(std::move(resampler)),
        meter_(SpectrumMeter::standard(rate)),
        rate_(rate),
        chunks_(std::move(chunk_root)) {}

  // Alternates between emptying the sample queue and handling commands until shutdown or a closed
  // channel. Audio comes first, so blocks already queued are processed under the state that held
  // before the next command. Both exits clear the chunks, so a recording that was not stopped
  // leaves its files to be deleted here.
  void run() {
    std::vector<float> block;
    for (;;) {
      bool took = false;
      for (; samples_->pop(block); block.clear()) {
        took = true;
        // Blocks that come out of the queue while not recording are taken and thrown away.
        if (recording_ && !block.empty()) {
          if (auto levels = meter_.feed(block); levels && shared_->level_callback)
            shared_->level_callback(std::move(*levels));
          push(block, recording_);
        }
      }
      report_dropped();
      // The device callback cannot wake this thread: with no audio queued, wait up to 10 ms for a
      // command and look at the queue again.
      std::optional<AudioRecorder::Command> cmd;
      if (!took) {
        auto r = commands_->recv_for(10ms);
        if (r) {
          cmd = std::move(*r);
        } else if (r.error() == RecvError::Closed) {
          chunks_.clear();
          return;
        }
      } else {
        cmd = commands_->try_recv();
      }
      for (; cmd; cmd = commands_->try_recv()) {
        if (!handle(std::move(*cmd))) {
          chunks_.clear();
          return;
        }
      }
    }
  }

 private:
  void push(std::span<const float> block, bool as_recording) {
    resampler_.push(block, [&](std::span<const float> frame) { handle_frame(frame, as_recording); });
  }
  // Pushes out what the resampler still holds at the end of a stretch of audio, so that the last
  // partial frame is not lost.
  void flush(bool as_recording) {
    resampler_.finish([&](std::span<const float> frame) { handle_frame(frame, as_recording); });
  }
  void report_dropped() {
    if (samples_->take_dropped() > 0) QH_ERROR(kLogTarget, "Failed to send samples");
  }
  // Takes in what the callback queued before the device was paused; without it, the last moments
  // before a pause or stop would be missing.
  void drain_into_resampler(bool as_recording) {
    for (std::vector<float> block; samples_->pop(block); block.clear()) push(block, as_recording);
    report_dropped();
  }

  void handle_frame(std::span<const float> frame, bool as_recording) {
    // Gets its own copy of the frame, before detection, so it also sees silence and audio that is
    // not kept.
    if (shared_->sample_callback) shared_->sample_callback(std::vector<float>(frame.begin(), frame.end()));
    handle_speech_frame(frame, as_recording);
  }

  void handle_speech_frame(std::span<const float> frame, bool as_recording) {
    if (!as_recording || !keep_speech_) return;
    {
      std::lock_guard lock(shared_->detector_mutex);
      if (shared_->detector) {
        auto r = shared_->detector->process_frame(frame);
        if (!r) {
          // If the detector fails, the frame is kept unfiltered, preferring some noise to lost
          // speech.
          speech_.insert(speech_.end(), frame.begin(), frame.end());
        } else if (r->is_speech()) {
          // What is stored is the detector's own sample list, which need not be the same as the
          // frame passed in.
          speech_.insert(speech_.end(), r->samples.begin(), r->samples.end());
        }
      } else {
        speech_.insert(speech_.end(), frame.begin(), frame.end());
      }
    }
    // Tested after a whole frame is added, so a chunk can be slightly longer than the threshold.
    // The buffer is emptied whether or not the spill worked, which bounds memory use.
    if (speech_.size() >= kSpillThreshold) {
      if (auto r = chunks_.spill(speech_); !r) QH_WARN(kLogTarget, "Failed to save audio chunk: {}", r.error());
      speech_.clear();
    }
  }

  void reset_meter_and_detector() {
    meter_.reset();
    std::lock_guard lock(shared_->detector_mutex);
    if (shared_->detector) shared_->detector->reset();
  }

  // False when the loop must end.
  bool handle(AudioRecorder::Command cmd) {
    return std::visit(
        [&](auto& c) -> bool {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, StartCmd>) {
            keep_speech_ = c.keep_speech;
            // Drops what an earlier recording left in memory, as `prepare` does for its files.
            speech_.clear();
            chunks_.prepare();
            Status played = stream_.play();
            recording_ = played.has_value();
            // Stays closed until the owner has the reply and opens it in `start`, so audio from
            // before that moment is not queued.
            shared_->running.store(false);
            reset_meter_and_detector();
            QH_INFO(kLogTarget, "Recording started with rolling chunk storage");
            // The owner had stopped waiting, so the start is undone and the device paused.
            if (!c.reply.deliver(std::move(played))) {
              recording_ = false;
              (void)stream_.pause();
            }
          } else if constexpr (std::is_same_v<T, PauseCmd>) {
            // The device is paused before the queue is drained, and the resampler is flushed last,
            // so the frames stay in order. `speech_` and the chunks are kept, and a later resume
            // adds to them.
            Status paused = stream_.pause();
            drain_into_resampler(recording_);
            if (recording_) flush(true);
            recording_ = false;
            // A final set of zero levels, so that a listener does not go on showing the last sound
            // heard.
            if (shared_->level_callback) shared_->level_callback(std::vector<float>(16, 0.0f));
            c.reply.deliver(std::move(paused));
          } else if constexpr (std::is_same_v<T, ResumeCmd>) {
            // Blocks left from before the pause are discarded together with their drop count, so
            // they neither join the new stretch nor cause a log entry.
            samples_->discard();
            (void)samples_->take_dropped();
            // A new resampler keeps remains of the earlier audio out of the new stretch. If it
            // cannot be made, the old one stays in use.
            if (auto fresh = StreamResampler::create(rate_, 16000, 30ms)) resampler_ = std::move(*fresh);
            reset_meter_and_detector();
            Status played = stream_.play();
            recording_ = played.has_value();
            shared_->running.store(false);
            if (!c.reply.deliver(std::move(played))) {
              recording_ = false;
              (void)stream_.pause();
            }
          } else if constexpr (std::is_same_v<T, StopCmd>) {
            shared_->running.store(false);
            (void)stream_.pause();
            // Remembered because `recording_` is cleared next. After a pause it is already false,
            // and the drain and flush are skipped because the pause did them.
            const bool was_recording = recording_;
            recording_ = false;
            if (was_recording) {
              drain_into_resampler(true);
              flush(true);
            }
            std::vector<float> result;
            // Chunks hold the older audio, so they are read before `speech_` is appended. Two
            // chunks of 960,000 samples and 80,000 in memory give 2,000,000 samples, logged as
            // 8.0MB.
            chunks_.read_all(result);
            result.insert(result.end(), speech_.begin(), speech_.end());
            QH_INFO(kLogTarget, "Combined {} chunks + final buffer = {} total samples ({:.1f}MB)",
                    chunks_.files().size(), result.size(), static_cast<double>(result.size()) * 4.0 / 1'000'000.0);
            // Comes after the log line above, which still needs the file list for its count.
            chunks_.clear();
            speech_.clear();
            c.reply.deliver(std::move(result));
          } else {
            return false;
          }
          return true;
        },
        cmd.v);
  }

  std::shared_ptr<AudioRecorder::Shared> shared_;
  std::shared_ptr<Channel<AudioRecorder::Command>> commands_;
  std::shared_ptr<SpscBlockQueue<float>> samples_;
  // A reference, so the stream must outlive the worker.
  pa::InputStream& stream_;
  StreamResampler resampler_;
  SpectrumMeter meter_;
  std::uint32_t rate_;
  std::vector<float> speech_;
  bool keep_speech_ = true;
  // The stream thread's own view of whether audio counts; `running` separately controls whether
  // the callback queues it.
  bool recording_ = false;
  ChunkStore chunks_;
};

// Drops every queued command so that waiting owners see a closed reply at once.
void close_and_drain(Channel<AudioRecorder::Command>& commands) {
  // Closed before it is emptied, so that no new command can slip in after the clearing.
  commands.close();
  commands.clear();
}

// The body of the stream thread. `open` has already returned by now, so a setup failure is logged
// here and reaches the owner as a failed command.
void run_input_stream(pa::DevicePtr device, pa::StreamConfig config, std::shared_ptr<AudioRecorder::Shared> shared,
                      std::shared_ptr<Channel<AudioRecorder::Command>> commands,
                      std::optional<std::filesystem::path> chunk_root) {
  auto name = device->name();
  QH_DEBUG(kLogTarget, "Using device: {}\nSample rate: {}\nChannels: {}\nFormat: {}",
           name ? *name : fmt::format("Err({})", name.error()), config.sample_rate, config.channels,
           pa::format_name(config.format));
  if (!implemented(config.format)) {
    QH_ERROR(kLogTarget, "Unsupported input sample format: {}", pa::format_name(config.format));
    close_and_drain(*commands);
    return;
  }
  // Two seconds of audio: the stream thread takes what is queued at least every 10 ms.
  auto samples = std::make_shared<SpscBlockQueue<float>>(std::size_t{2} * config.sample_rate, 1024);
  // Points at `running` but shares ownership of the whole `Shared`, which stays alive as long as
  // the callback does.
  auto on_data = make_input_data_callback(std::shared_ptr<const std::atomic<bool>>(shared, &shared->running), samples,
                                          config.format, config.channels);
  auto on_error = [shared](const std::string& text) {
    // Capture stops first, then the fixed message for the user is stored; the device's own text
    // goes to the log. The thread keeps running, so `stop` can still return what was captured.
    shared->running.store(false);
    {
      std::lock_guard lock(shared->last_error_mutex);
      shared->last_error_text = kDisconnected;
    }
    QH_ERROR(kLogTarget, "Stream error: {}", text);
  };

  auto stream = device->build_input_stream(config, on_data, on_error);
  if (!stream) {
    QH_ERROR(kLogTarget, "Failed to build input stream: {}", stream.error());
    close_and_drain(*commands);
    return;
  }
  auto resampler = StreamResampler::create(config.sample_rate, 16000, 30ms);
  if (!resampler) {
    QH_ERROR(kLogTarget, "Failed to build input stream: {}", resampler.error());
    close_and_drain(*commands);
    return;
  }
  {
    // Scoped so that the worker, which refers to the stream, is gone before the stream is reset.
    StreamWorker worker(shared, commands, samples, **stream, std::move(*resampler), config.sample_rate,
                        std::move(chunk_root));
    worker.run();
  }
  close_and_drain(*commands);
  stream->reset();  // stops capture
}

}  // namespace

AudioRecorder::AudioRecorder() : shared_(std::make_shared<Shared>()) {}
AudioRecorder::~AudioRecorder() { close(); }
AudioRecorder::AudioRecorder(AudioRecorder&&) noexcept = default;
AudioRecorder& AudioRecorder::operator=(AudioRecorder&& other) noexcept {
  if (this != &other) {
    // Must come before the members are replaced: assigning to a `jthread` joins its old thread,
    // and that thread ends on a command or a closed channel, not on a stop request.
    close();
    command_tx_ = std::move(other.command_tx_);
    shared_ = std::move(other.shared_);
    device_ = std::move(other.device_);
    stream_thread_ = std::move(other.stream_thread_);
    chunk_root_ = std::move(other.chunk_root_);
  }
  return *this;
}

AudioRecorder AudioRecorder::with_detector(std::unique_ptr<vad::SpeechDetector> detector) && {
  // The lock is released after the return value is built; by then the returned recorder owns
  // `shared_`, so the mutex is still alive.
  std::lock_guard lock(shared_->detector_mutex);
  shared_->detector = std::move(detector);
  return std::move(*this);
}
AudioRecorder AudioRecorder::with_level_callback(LevelCallback callback) && {
  shared_->level_callback = std::move(callback);
  return std::move(*this);
}
AudioRecorder AudioRecorder::with_sample_callback(SampleCallback callback) && {
  shared_->sample_callback = std::move(callback);
  return std::move(*this);
}
AudioRecorder AudioRecorder::with_chunk_root(std::filesystem::path root) && {
  // Copied into the thread by `open`, so a change applies from the next opening.
  chunk_root_ = std::move(root);
  return std::move(*this);
}

Status AudioRecorder::open(pa::DevicePtr device) {
  // An open recorder reports success and keeps its current device, even if another one is passed.
  if (stream_thread_.joinable()) return {};
  if (!device) device = pa::host()->default_input_device();
  if (!device) return Err("No input device found");
  auto configs = device->supported_input_configs();
  if (!configs) return Err(configs.error());
  auto config = choose_input_config(*configs);
  if (!config) return Err(config.error());

  auto commands = std::make_shared<Channel<Command>>();
  {
    std::lock_guard lock(shared_->last_error_mutex);
    // A new opening forgets an earlier disconnection, which lets `resume` work again.
    shared_->last_error_text.reset();
  }
  stream_thread_ = std::jthread([device, cfg = *config, shared = shared_, commands, root = chunk_root_] {
    run_input_stream(device, cfg, shared, commands, root);
  });
  command_tx_ = std::move(commands);
  device_ = std::move(device);
  return {};
}

Status AudioRecorder::start(bool keep_speech) {
  if (!command_tx_) return Err("Microphone is not open");
  auto [reply, pending] = make_reply<Status>();
  if (!command_tx_->try_send(Command{StartCmd{keep_speech, std::move(reply)}})) return Err(kSendFailed);
  auto r = await_reply(pending, 5s);
  // Two layers of failure: the outer one means that no reply came, the inner one that the device
  // refused to play.
  if (!r) return Err(r.error());
  if (!*r) return Err(r->error());
  shared_->running.store(true);
  return {};
}

Result<std::vector<float>> AudioRecorder::stop() {
  if (!command_tx_) return Err("Microphone is not open");
  auto [reply, pending] = make_reply<std::vector<float>>();
  if (!command_tx_->try_send(Command{StopCmd{std::move(reply)}})) return Err(kSendFailed);
  // Waits longer than the other commands, since the stream thread reads the chunks back before it
  // replies.
  return await_reply(pending, 10s);
}

Status AudioRecorder::pause() {
  // Closed before the command is sent, so the callback stops queueing at once and not when the
  // stream thread gets to it.
  shared_->running.store(false);
  if (!command_tx_) return Err("Microphone is not open");
  auto [reply, pending] = make_reply<Status>();
  if (!command_tx_->try_send(Command{PauseCmd{std::move(reply)}})) return Err(kSendFailed);
  auto r = await_reply(pending, 5s);
  if (!r) return Err(r.error());
  return *r;
}

Status AudioRecorder::resume() {
  // After a disconnection the recording can be stopped but not continued, until `open` clears the
  // error.
  if (last_error()) {
    return Err(
        "The microphone disconnected. Finish this visit to save the captured audio, then check your microphone.");
  }
  shared_->running.store(false);
  if (!command_tx_) return Err("Microphone is not open");
  auto [reply, pending] = make_reply<Status>();
  if (!command_tx_->try_send(Command{ResumeCmd{std::move(reply)}})) return Err(kSendFailed);
  auto r = await_reply(pending, 5s);
  if (!r) return Err(r.error());
  if (!*r) return Err(r->error());
  shared_->running.store(true);
  return {};
}

void AudioRecorder::close() {
  // The default move leaves `shared_` null, and the destructor still calls this function.
  if (!shared_) return;  // moved from
  shared_->running.store(false);
  // Taking the channel out of the member makes later commands fail with "Microphone is not open"
  // and a second `close` harmless. The shutdown command has to go out before the join, or the
  // thread would keep polling and the join would not return.
  if (auto commands = std::move(command_tx_)) (void)commands->try_send(Command{ShutdownCmd{}});
  if (stream_thread_.joinable()) stream_thread_.join();
  device_.reset();
}

std::optional<std::string> AudioRecorder::last_error() const {
  // The error callback writes this text from another thread, so a copy is made under the lock.
  std::lock_guard lock(shared_->last_error_mutex);
  return shared_->last_error_text;
}

}  // namespace qh::audio_toolkit::audio
