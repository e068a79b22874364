/*
 * Captures what the system output plays, on a dedicated thread, and gives the owner a recorder
 * that controls it through blocking calls. Each begin or halt travels over a channel with a
 * one-shot reply, for which the caller waits a limited time. While a capture span is open, the
 * worker reads packets between commands, fills gaps with silence by the performance clock, and
 * passes samples to the callbacks or the collected buffer. The shared outputs hold samples and the
 * last error; a caller that times out cuts the worker's link to them and detaches the thread.
 * Initialisation must succeed before a start.
 */
#include "audio_toolkit/audio/system_audio/capture_worker.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <system_error>
#include <variant>

#include "audio_toolkit/audio/system_audio/system_audio_windows.hpp"
#include "audio_toolkit/audio/system_audio/wasapi_capture.hpp"
#include "audio_toolkit/audio/visualizer.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"

namespace qh::audio_toolkit::audio::system_audio {

using namespace std::chrono_literals;
using steady_time = std::chrono::steady_clock::time_point;

namespace {
constexpr std::string_view kLogTarget = "audio_toolkit::audio::system_audio::capture_worker";

// Clock ticks of 100 ns times a sample rate can outgrow 64 bits, so the position sums multiply in
// 128 bits. At 48000 Hz that would happen after about 444 days.
__extension__ typedef unsigned __int128 u128;

// A reply that the worker can tell was abandoned by a caller that stopped waiting.
struct Reply {
  OneShotSender<Status> tx;
  // Shared with the waiting side, which sets it on a timeout. A reply is then reported as
  // undelivered even though the channel itself may still accept it.
  std::shared_ptr<std::atomic<bool>> abandoned;
  // Kept out of line: inlined into the worker loop, GCC 12 warns that the error text of a
  // successful Status "may be used uninitialized" when it is copied (a false positive).
  [[gnu::noinline]] bool deliver(const Status& value) {
    if (abandoned->load()) return false;
    return tx.send(value);
  }
};
struct Pending {
  OneShotReceiver<Status> rx;
  std::shared_ptr<std::atomic<bool>> abandoned;
};
std::pair<Reply, Pending> make_reply() {
  auto [tx, rx] = oneshot<Status>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  return {Reply{std::move(tx), flag}, Pending{std::move(rx), flag}};
}
}  // namespace

// Takes last_error_mutex itself, so a caller must not hold it. The log gets the bare cause, while
// the stored text is the full sentence that later calls return. A newer failure replaces an older
// one.
void report_call_audio_failure(CallAudioOutputs& outputs, const std::string& text) {
  QH_ERROR(kLogTarget, "WASAPI capture failed: {}", text);
  std::lock_guard lock(outputs.last_error_mutex);
  outputs.last_error =
      fmt::format("Call audio stopped: {}. Finish this visit to preserve the captured transcript.", text);
}

struct BeginCmd {
  Reply reply;
  // The moment from which the span's timeline counts, which may lie before the worker handles the
  // command.
  steady_time instant;
  // True for a new recording, which drops old samples and the old error; false for a resume, which
  // keeps the samples and is refused while an error is stored.
  bool fresh;
};
struct HaltCmd {
  Reply reply;
};
// Carries no reply, because the handle waits on the thread's Life instead.
struct ShutdownCmd {};
struct WasapiCaptureWorker::Command {
  std::variant<BeginCmd, HaltCmd, ShutdownCmd> v;
};

// The thread's life, shared with the handle.
struct WasapiCaptureWorker::Life {
  // Set as soon as the worker has failed or been given up, which can be well before `finished`.
  // Spawning checks both, so it does not take a dying worker for a usable one.
  std::atomic<bool> exited{false};
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  void finish() {
    {
      // Changing the flag under the mutex keeps a waiter from missing the notification between
      // testing the flag and going to sleep.
      std::lock_guard lock(mutex);
      finished = true;
    }
    cv.notify_all();
  }
  // Stands in for a join with a time limit, which std::jthread does not offer. Returns false when
  // the limit passes first.
  bool wait_finished(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return finished; });
  }
  bool is_finished() {
    std::lock_guard lock(mutex);
    return finished;
  }
};

namespace {

using Command = WasapiCaptureWorker::Command;

// One stretch of capture from a begin to a halt. Its presence is what marks the worker as
// capturing, and each stretch has its own aligner because its sample count starts again from a new
// offset.
struct CaptureSpan {
  CallAudioAligner aligner;
  SpectrumMeter meter;
};

// Owned by the worker thread alone. Dropping it stops and releases the client, drops the span and
// leaves the thread's apartment, in that order.
struct WasapiWorkerState {
  std::optional<CaptureSpan> span;
  std::unique_ptr<WasapiLoopbackClient> client;
  std::shared_ptr<WorkerOutputs> outputs;
  ~WasapiWorkerState() {
    // COM interfaces must be released before their thread leaves the apartment. This also means
    // that a state may be built only after com_initialize_apartment succeeded, and must be
    // destroyed on that same thread.
    client.reset();
    span.reset();
    com_uninitialize();
  }

  // The sample callback comes last because it takes the vector by move; collecting and metering
  // must read it before that. Samples are collected only when no sample callback is set. Once the
  // link has been cut, the samples are dropped.
  void deliver_call_audio(std::vector<float> samples) {
    if (samples.empty()) return;
    outputs->with([&](CallAudioOutputs& out) {
      if (!out.sample_forwarder) {
        std::lock_guard lock(out.collected_mutex);
        // The inner minimum keeps the unsigned subtraction from wrapping. At the cap the room is
        // zero: further samples are left out, but metering goes on.
        const std::size_t room = kMaxCollectedSamples - std::min(kMaxCollectedSamples, out.collected.size());
        const std::size_t take = std::min(room, samples.size());
        out.collected.insert(out.collected.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
      }
      if (out.level_forwarder && span) {
        if (auto levels = span->meter.feed(samples)) out.level_forwarder(std::move(*levels));
      }
      if (out.sample_forwarder) out.sample_forwarder(std::move(samples));
    });
  }

  // The stored failure; a worker that was cut off has failed by definition.
  std::optional<std::string> error() {
    std::optional<std::string> e;
    if (!outputs->with([&](CallAudioOutputs& out) { e = out.error(); })) return std::string(kWorkerUnresponsive);
    return e;
  }

  void report_failure(const std::string& text) {
    if (!outputs->with([&](CallAudioOutputs& out) { report_call_audio_failure(out, text); })) {
      // With the link cut, the failure is only logged, so a worker left behind cannot overwrite
      // the error its owner sees now.
      QH_WARN(kLogTarget, "abandoned WASAPI capture worker failed: {}", text);
    }
  }

  Status begin_capture(bool fresh, steady_time instant) {
    // A begin during an open span succeeds without touching the span or the samples collected so
    // far.
    if (span) return {};
    if (!fresh) {
      if (auto e = error()) return Err(*e);
    }
    const std::uint64_t now = QH_TRY(performance_clock_now());
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - instant);
    // Moves the caller's steady-clock instant onto the performance clock by subtracting its age in
    // 100 ns ticks. An instant 250 ms ago is 250,000,000 ns, so 2,500,000 ticks come off. An
    // instant in the future counts as now.
    const std::uint64_t start_offset =
        saturating_difference(now, static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count() / 100)));
    for (int attempt = 1;; ++attempt) {
      // Reset discards data left from an earlier span and is allowed only while the stream is
      // stopped, so it has to come before the start.
      auto r = client->audio_client().reset();
      if (r) r = client->audio_client().start();
      if (r) break;
      // An invalidated device, such as one unplugged or reconfigured, gets a new client on the
      // first and second attempts. The third failure, or a different error, is returned.
      if (r.error().code == platform::audio::kDeviceInvalidated && attempt < 3) {
        auto rebuilt = WasapiLoopbackClient::create();
        if (!rebuilt) return Err(rebuilt.error());
        client = std::move(*rebuilt);  // the old client stops (when started) and is released
        continue;
      }
      return Err(fmt::format("Start WASAPI capture: {}", r.error().text));
    }
    client->mark_started();
    // Old samples go only once the stream runs, so a start that fails leaves the previous
    // recording in place.
    if (fresh) {
      outputs->with([](CallAudioOutputs& out) {
        std::lock_guard lock(out.collected_mutex);
        out.collected.clear();
        out.device_audio.store(false);
      });
    }
    // Opened after the last step that can fail, so a failed begin leaves the worker idle. The rate
    // is read from the current client, since a rebuilt one may have another format.
    span.emplace(
        CaptureSpan{CallAudioAligner(client->format().sample_rate, start_offset), SpectrumMeter::standard(16000)});
    return {};
  }

  // Audio that the system output delivered (not the aligning silence).
  void deliver_device_audio(std::vector<float> samples) {
    if (samples.empty()) return;
    // Set only here. Padding goes straight to deliver_call_audio, which lets the recorder tell a
    // silent system from one that played something.
    outputs->with([](CallAudioOutputs& out) { out.device_audio.store(true); });
    deliver_call_audio(std::move(samples));
  }

  Status poll_capture() {
    QH_TRY_STATUS(read_wasapi_packets(*client, span->aligner,
                                      [this](std::vector<float> s) { deliver_device_audio(std::move(s)); }));
    const std::uint64_t now = QH_TRY(performance_clock_now());
    const std::uint64_t rate = span->aligner.sample_rate();
    // Loopback capture yields no packets while nothing plays, so the gap is filled by the clock.
    // The newest two seconds (20,000,000 ticks) stay open because their packets may still come.
    // Five seconds into a span at 48000 Hz the target is 3 × 48000 = 144000 samples; in the first
    // two seconds it is zero. The maximum with the input count keeps the target from falling
    // behind what was already read.
    const auto target = static_cast<std::uint64_t>(
        static_cast<u128>(saturating_difference(saturating_difference(now, 20'000'000), span->aligner.start_offset())) *
        rate / 10'000'000);
    auto silence = span->aligner.pad_to(std::max(target, span->aligner.input_count()));
    if (!silence) return Err(silence.error());
    deliver_call_audio(std::move(*silence));
    return {};
  }

  // Stops the stream, drains the packets still queued, then pads to the stop time. Draining is
  // tried even when the stop failed, and the first failure is the one returned. The span is closed
  // in either case.
  Status halt_capture() {
    if (span) {
      std::optional<std::string> failure;
      auto stopped = stop_capture_client(*client);
      if (!stopped) failure = stopped.error();
      auto drained = read_wasapi_packets(*client, span->aligner,
                                         [this](std::vector<float> s) { deliver_device_audio(std::move(s)); });
      if (!drained && !failure) failure = drained.error();
      if (stopped && drained) {
        const std::uint64_t rate = span->aligner.sample_rate();
        // No two-second margin here, since nothing more can arrive. A stop 15,000,000 ticks after
        // the start offset at 48000 Hz gives 72000 samples.
        const auto target = static_cast<std::uint64_t>(
            static_cast<u128>(saturating_difference(*stopped, span->aligner.start_offset())) * rate / 10'000'000);
        auto silence = span->aligner.pad_to(std::max(target, span->aligner.input_count()));
        if (silence) {
          deliver_call_audio(std::move(*silence));
        } else {
          failure = silence.error();
        }
      }
      span.reset();
      if (failure) return Err(*failure);
    }
    // An error stored earlier makes the halt fail too, even when this stop went well or no span
    // was open.
    if (auto e = error()) return Err(*e);
    return {};
  }
};

// Owns the state, so each way out releases the client and leaves the apartment on this thread.
void wasapi_worker_loop(std::unique_ptr<WasapiWorkerState> state, Channel<Command>& commands,
                        WasapiCaptureWorker::Life& life) {
  for (;;) {
    std::optional<Command> cmd;
    bool closed = false;
    // An idle worker sleeps until a command comes. With a span open it waits at most 10 ms, so
    // that packets are read regularly.
    if (!state->span) {
      cmd = commands.recv();
      closed = !cmd;
    } else {
      auto r = commands.recv_for(10ms);
      if (r) {
        cmd = std::move(*r);
      } else if (r.error() == RecvError::Closed) {
        closed = true;
      }
    }
    if (closed) break;
    if (cmd) {
      if (auto* begin = std::get_if<BeginCmd>(&cmd->v)) {
        Status result = state->begin_capture(begin->fresh, begin->instant);
        // The old error is dropped only when a fresh begin succeeds, and before the reply, so the
        // caller no longer sees it once it wakes.
        if (begin->fresh && result) {
          state->outputs->with([](CallAudioOutputs& out) {
            std::lock_guard lock(out.last_error_mutex);
            out.last_error.reset();
          });
        }
        begin->reply.deliver(std::move(result));
      } else if (auto* halt = std::get_if<HaltCmd>(&cmd->v)) {
        Status result = state->halt_capture();
        if (!result) {
          // Everything is settled before the reply goes out: the worker counts as exited, the
          // error is stored and the client is released. The caller can then spawn a replacement at
          // once.
          life.exited.store(true);
          state->report_failure(result.error());
          state.reset();
          halt->reply.deliver(std::move(result));
          return;
        }
        halt->reply.deliver(std::move(result));
      } else {
        // Shutdown and a closed channel both lead to the halt after the loop, which drains and
        // pads a span that is still open. Nobody waits for its result.
        break;
      }
    }
    if (state->span) {
      if (auto r = state->poll_capture(); !r) {
        // No caller is waiting at this point, so the failure reaches the owner through the stored
        // error, which later calls return.
        life.exited.store(true);
        state->report_failure(r.error());
        return;
      }
    }
  }
  (void)state->halt_capture();
}

void run_wasapi_capture_worker(std::shared_ptr<Channel<Command>> commands, Reply init,
                               std::shared_ptr<WorkerOutputs> outputs,
                               std::shared_ptr<WasapiCaptureWorker::Life> life) {
  try {
    std::optional<std::string> failure;
    std::unique_ptr<WasapiLoopbackClient> client;
    if (auto r = com_initialize_apartment(); !r) {
      failure = r.error();
    } else if (auto c = WasapiLoopbackClient::create(); !c) {
      // Needed here because the state, whose destructor otherwise leaves the apartment, has not
      // been built yet.
      com_uninitialize();
      failure = c.error();
    } else {
      client = std::move(*c);
    }
    if (failure) {
      init.deliver(Err(*failure));
    } else {
      auto state = std::make_unique<WasapiWorkerState>();
      state->client = std::move(client);
      state->outputs = outputs;
      // A false result means the caller stopped waiting. The loop is then skipped, and the state
      // releases the client at the end of this block.
      if (init.deliver(Status{})) wasapi_worker_loop(std::move(state), *commands, *life);
    }
  } catch (...) {
    // An exception that left the thread function would terminate the process, so it becomes a
    // stored failure instead.
    life->exited.store(true);
    outputs->with([](CallAudioOutputs& out) { report_call_audio_failure(out, "WASAPI capture worker panicked"); });
  }
  // Later requests fail at once instead of waiting for a reply that never comes.
  commands->close();
  // Destroys commands still queued along with their reply senders, so their callers wake with a
  // disconnect. Closing first keeps new ones from slipping in afterwards.
  commands->clear();
  // Has to stay last, because stop_thread takes it as the sign that a join will return promptly.
  life->finish();
}

}  // namespace

// ---- Worker handle ------------------------------------------------------------------------

WasapiCaptureWorker::~WasapiCaptureWorker() { stop_thread(); }

void WasapiCaptureWorker::stop_thread() {
  if (command_sender_) {
    (void)command_sender_->try_send(Command{ShutdownCmd{}});
    command_sender_.reset();
  }
  if (thread_.joinable()) {
    // A plain join, or the jthread destructor, could block forever on a stuck worker. When the
    // limit passes, the link is cut before detaching, so the thread left behind can no longer
    // reach the outputs.
    if (life_->wait_finished(limits_.exit)) {
      thread_.join();
    } else {
      QH_WARN(kLogTarget, "WASAPI capture worker did not exit in time; leaving it behind");
      if (link_) link_->cut();
      thread_.detach();
    }
  }
}

// Called after a timed-out begin or halt, when a successful spawn has already set life_ and link_.
// The link is cut first and the error is then written directly to the outputs, so the late worker
// cannot replace it. Closing the channel lets that worker leave its loop if it ever gets back to
// it.
void WasapiCaptureWorker::abandon() {
  life_->exited.store(true);
  link_->cut();
  report_call_audio_failure(*outputs_, kWorkerUnresponsive);
  if (command_sender_) {
    command_sender_->close();
    command_sender_.reset();
  }
  if (thread_.joinable()) thread_.detach();
}

std::string WasapiCaptureWorker::last_error_or(const char* text) const {
  if (auto e = outputs_->error()) return *e;
  return text;
}

Status WasapiCaptureWorker::spawn() {
  // A live worker is kept. One that has failed but not yet finished is cleared away by stop_thread
  // before a new thread starts.
  if (thread_.joinable() && life_ && !life_->is_finished() && !life_->exited.load()) return {};
  stop_thread();
  auto commands = std::make_shared<Channel<Command>>();
  auto life = std::make_shared<Life>();
  auto link = std::make_shared<WorkerOutputs>(outputs_);
  auto [init, pending] = make_reply();
  try {
    // The lambda is not mutable, so its captures are const; going through a pointer still lets the
    // reply be moved out.
    auto init_slot = std::make_shared<Reply>(std::move(init));
    thread_ = spawn_named_thread("wasapi-loopback", [commands, init_slot, link, life](std::stop_token) {
      run_wasapi_capture_worker(commands, std::move(*init_slot), link, life);
    });
  } catch (const std::system_error& e) {
    return Err(e.what());
  }
  life_ = life;
  link_ = link;
  auto answer = pending.rx.wait_for(limits_.init);
  if (!answer && answer.error() == RecvError::Timeout) {
    // The flag makes a late initialisation count as undelivered, so the worker ends instead of
    // entering its loop with no owner.
    pending.abandoned->store(true);
    commands->close();
    thread_.detach();
    life_->exited.store(true);
    link_->cut();
    report_call_audio_failure(*outputs_, kWorkerUnresponsive);
    return Err(*outputs_->error());
  }
  if (!answer) {
    // The sender was destroyed without an answer, so the thread is already on its way out and can
    // be joined.
    thread_.join();
    return Err("WASAPI worker exited during initialization");
  }
  if (!*answer) {
    thread_.join();
    return Err(answer->error());
  }
  // Set only after a successful initialisation, so having a sender means that a worker once came
  // up. It may have exited since; its channel is then closed and sending fails.
  command_sender_ = std::move(commands);
  return {};
}

Status WasapiCaptureWorker::begin(bool fresh, steady_time instant) {
  if (!fresh) {
    // A resume after a stored failure is refused here without a round trip to the worker.
    if (auto e = outputs_->error()) return Err(*e);
  }
  if (!command_sender_) return Err("WASAPI recorder not initialized");
  auto [reply, pending] = make_reply();
  if (!command_sender_->try_send(Command{BeginCmd{std::move(reply), instant, fresh}})) {
    // The stored failure says why the worker ended, so it is preferred over the generic text.
    return Err(last_error_or("WASAPI capture worker exited"));
  }
  auto answer = pending.rx.wait_for(limits_.begin);
  if (!answer && answer.error() == RecvError::Timeout) {
    pending.abandoned->store(true);
    abandon();
    return Err(last_error_or(kWorkerUnresponsive));
  }
  if (!answer) return Err(last_error_or("WASAPI capture worker exited before acknowledgement"));
  return *answer;
}

Status WasapiCaptureWorker::halt() {
  // Without a worker, as after an abandoned one, there is nothing to stop: the stored error is
  // returned if there is one, otherwise success.
  if (!command_sender_) {
    if (auto e = outputs_->error()) return Err(*e);
    return {};
  }
  auto [reply, pending] = make_reply();
  if (!command_sender_->try_send(Command{HaltCmd{std::move(reply)}})) {
    return Err(last_error_or("WASAPI capture worker exited"));
  }
  auto answer = pending.rx.wait_for(limits_.halt);
  if (!answer && answer.error() == RecvError::Timeout) {
    pending.abandoned->store(true);
    abandon();
    return Err(last_error_or(kWorkerUnresponsive));
  }
  if (!answer) return Err(last_error_or("WASAPI capture worker exited before acknowledgement"));
  return *answer;
}

// ---- Recorder -----------------------------------------------------------------------------

SystemAudioRecorder::SystemAudioRecorder() : started_(std::make_shared<Started>()) {}

SystemAudioRecorder::~SystemAudioRecorder() {
  if (!started_) return;  // moved from
  bool started = false;
  {
    std::lock_guard lock(started_->mutex);
    started = started_->value;
  }
  // Halting first lets an open span drain and deliver its last samples before the worker is
  // destroyed.
  if (started) (void)stop();
  worker_.reset();
}

// Moving leaves started_ null in the source. Such an object may only be destroyed or assigned to,
// since the other methods lock through that pointer.
SystemAudioRecorder::SystemAudioRecorder(SystemAudioRecorder&&) noexcept = default;
SystemAudioRecorder& SystemAudioRecorder::operator=(SystemAudioRecorder&&) noexcept = default;

SystemAudioRecorder SystemAudioRecorder::set_level_callback(CallAudioCallback callback) && {
  level_callback_ = std::move(callback);
  return std::move(*this);
}
SystemAudioRecorder SystemAudioRecorder::set_sample_callback(CallAudioCallback callback) && {
  sample_callback_ = std::move(callback);
  return std::move(*this);
}
SystemAudioRecorder SystemAudioRecorder::with_wait_limits(WorkerWaitLimits limits) && {
  limits_ = limits;
  return std::move(*this);
}

Status SystemAudioRecorder::initialize() {
  auto outputs = std::make_shared<CallAudioOutputs>();
  // The callbacks are copied before the thread starts, as the worker reads them without a lock.
  // Setting them after this call does not affect the running worker.
  outputs->level_forwarder = level_callback_;
  outputs->sample_forwarder = sample_callback_;
  auto worker = std::make_unique<WasapiCaptureWorker>(outputs, limits_);
  QH_TRY_STATUS(worker->spawn());
  worker_ = std::move(worker);
  outputs_ = std::move(outputs);
  QH_INFO(kLogTarget, "Windows WASAPI loopback initialized");
  return {};
}

Status SystemAudioRecorder::start(steady_time instant) {
  {
    std::lock_guard lock(started_->mutex);
    if (started_->value) {
      QH_DEBUG(kLogTarget, "System audio recording already started");
      return {};
    }
  }
  if (!worker_) return Err("Windows recorder not initialized");
  // Replaces a worker that ended after a failure; the new one uses the same outputs.
  QH_TRY_STATUS(worker_->spawn());
  QH_TRY_STATUS(worker_->begin(true, instant));
  {
    std::lock_guard lock(started_->mutex);
    started_->value = true;
  }
  QH_INFO(kLogTarget, "Windows system audio recording started");
  return {};
}

Result<std::vector<float>> SystemAudioRecorder::stop() {
  {
    std::lock_guard lock(started_->mutex);
    if (!started_->value) {
      QH_DEBUG(kLogTarget, "System audio recording not started");
      return std::vector<float>{};
    }
    // Cleared before the halt, so the recorder counts as stopped even when halting fails, and can
    // be started again.
    started_->value = false;
  }
  if (!worker_) return std::vector<float>{};
  QH_TRY_STATUS(worker_->halt());
  std::vector<float> copy;
  {
    std::lock_guard lock(outputs_->collected_mutex);
    // Holds the samples of all spans since the last fresh start, up to the cap. It stays empty
    // when a sample callback takes them instead.
    copy = outputs_->collected;
  }
  if (!outputs_->device_audio.load()) {
    QH_WARN(kLogTarget, "System audio recording stopped without any audio from the system output");
  }
  QH_INFO(kLogTarget, "Windows system audio recording stopped, collected {} samples", copy.size());
  return copy;
}

// Leaves the started flag set, so a later stop still returns what was collected before the pause.
Status SystemAudioRecorder::pause() {
  if (!worker_) return {};
  return worker_->halt();
}

Status SystemAudioRecorder::resume(steady_time instant) {
  if (!worker_) return Err("Call audio is unavailable");
  // Opens a new span that begins at `instant` and adds to the samples already collected.
  return worker_->begin(false, instant);
}

bool SystemAudioRecorder::capturing() const {
  if (!worker_ || !outputs_) return false;
  {
    std::lock_guard lock(started_->mutex);
    if (!started_->value) return false;
  }
  // Turns true with the first samples from the system output, not at the start itself. It stays
  // true through a pause, because only a fresh begin resets the flag.
  return outputs_->device_audio.load() && !outputs_->error();
}

std::optional<std::string> SystemAudioRecorder::last_error() const {
  if (!worker_) return std::nullopt;
  return outputs_->error();
}

}  // namespace qh::audio_toolkit::audio::system_audio
