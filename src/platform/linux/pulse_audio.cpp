/*
 * Talks to a PulseAudio server to list sources and sinks as devices, record from sources, play
 * sounds to sinks and capture what the default sink plays by recording from its monitor source.
 * PulseHost hands out one shared Connection and builds a new one once the old is no longer ready;
 * a record stream holds its own reference, so a replaced connection lives until its streams are
 * gone. Requests are asynchronous: the caller holds the loop lock and waits until a callback on
 * the loop's thread signals it. Recorded bytes go from that thread straight to the input callback,
 * or for loopback into a packet queue that the client polls. Playback bypasses the shared
 * connection and opens one per sound.
 */
#include "platform/linux/loopback_queue.hpp"
#include "platform/linux/pulse_audio.hpp"

#include <pulse/pulseaudio.h>
#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <type_traits>
#include <time.h>

#include "core/log.hpp"

namespace qh::platform::audio::pulse {

namespace {
constexpr const char* kLogTarget = "platform::pulse_audio";
}  // namespace

// One context on its own threaded main loop. Every call into libpulse holds the loop's lock.
struct Connection {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;

  // Also cleans up a half-built connection, where the loop or the context is still null. Stopping
  // comes first because it joins the loop's thread, after which no callback can run and the
  // context can be released without the lock. The lock must not be held here, or the join could
  // wait for a thread that is itself waiting for the lock.
  ~Connection() {
    if (loop == nullptr) return;
    pa_threaded_mainloop_stop(loop);
    if (context != nullptr) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    pa_threaded_mainloop_free(loop);
  }
  bool ready() {
    pa_threaded_mainloop_lock(loop);
    const bool ok = pa_context_get_state(context) == PA_CONTEXT_READY;
    pa_threaded_mainloop_unlock(loop);
    return ok;
  }
  // Call with the loop lock held and directly after the failing call, since a later failure on the
  // context replaces the error.
  std::string error_text() { return pa_strerror(pa_context_errno(context)); }
};

namespace {

// Holds the loop lock for a scope. libpulse forbids taking it on the loop's own thread, where
// callbacks already run with it held, so nothing that uses this class may be called from a
// callback.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Needs the loop lock held. The wait releases it while sleeping, which lets the loop's thread run
// the callbacks, and takes it back before returning. Any signal on the loop wakes the wait, hence
// the state is tested again each time.
void wait_operation(pa_threaded_mainloop* loop, pa_operation* op) {
  if (op == nullptr) return;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
  pa_operation_unref(op);
}

std::uint64_t monotonic_100ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole 100 ns units, the remainder cut off: 5 s and 370 ns give 50,000,003.
  return static_cast<std::uint64_t>(ts.tv_sec) * 10'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

struct NodeInfo {
  std::string name;         // the server's name of the source or sink
  std::string description;  // what users see; our device name
  pa_sample_spec spec{};
  std::string monitor_source;  // sinks only
};

// Lives on the stack of the waiting caller and reaches the callback as its user pointer, so the
// caller must not return before the operation has ended.
struct ListState {
  pa_threaded_mainloop* loop;
  std::vector<NodeInfo> nodes;
  bool done = false;
  bool failed = false;
};

struct ServerState {
  pa_threaded_mainloop* loop;
  std::string default_source;
  std::string default_sink;
  bool done = false;
};

// Called once per source or sink of a listing, then once more at its end (or on a failure),
// which wakes the caller waiting on the loop.
template <class Info>
void collect_node(pa_context*, const Info* i, int eol, void* u) {
  auto* s = static_cast<ListState*>(u);
  // Positive marks the end of the list and negative a failure; in both cases there is no entry to
  // read from i.
  if (eol != 0) {
    s->failed = eol < 0;
    s->done = true;
    pa_threaded_mainloop_signal(s->loop, 0);
    return;
  }
  // The server's info is valid only during this callback, so the strings are copied. A node
  // without a description shows its name instead.
  NodeInfo node{i->name, i->description ? i->description : i->name, i->sample_spec, {}};
  if constexpr (std::is_same_v<Info, pa_sink_info>) {
    node.monitor_source = i->monitor_source_name ? i->monitor_source_name : "";
  }
  s->nodes.push_back(std::move(node));
}

// The source list also holds the monitor sources of the sinks, so those appear among the input
// devices. Blocks until the server has answered; the error text is read while the lock is still
// held.
Result<std::vector<NodeInfo>> list_nodes(Connection& c, bool sources) {
  LoopLock lock(c.loop);
  ListState st{c.loop};
  pa_operation* op = sources ? pa_context_get_source_info_list(c.context, collect_node<pa_source_info>, &st)
                             : pa_context_get_sink_info_list(c.context, collect_node<pa_sink_info>, &st);
  if (op == nullptr) return std::unexpected(c.error_text());
  wait_operation(c.loop, op);
  if (st.failed) return std::unexpected(c.error_text());
  return st.nodes;
}

Result<ServerState> server_info(Connection& c) {
  LoopLock lock(c.loop);
  ServerState st{c.loop};
  pa_operation* op = pa_context_get_server_info(
      c.context,
      [](pa_context*, const pa_server_info* i, void* u) {
        auto* s = static_cast<ServerState*>(u);
        // A null info leaves both names empty, so callers then find no node that matches instead
        // of getting an error.
        if (i != nullptr) {
          s->default_source = i->default_source_name ? i->default_source_name : "";
          s->default_sink = i->default_sink_name ? i->default_sink_name : "";
        }
        s->done = true;
        pa_threaded_mainloop_signal(s->loop, 0);
      },
      &st);
  if (op == nullptr) return std::unexpected(c.error_text());
  wait_operation(c.loop, op);
  return st;
}

// Picks the format to advertise for a node, not the one the server runs at: a 24-bit source, for
// example, is offered as F32.
SampleFormat to_format(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8:
      return SampleFormat::U8;
    case PA_SAMPLE_S16LE:
      return SampleFormat::I16;
    case PA_SAMPLE_S32LE:
      return SampleFormat::I32;
    default:
      return SampleFormat::F32;  // the server converts anything else to float
  }
}

// Formats without a counterpart here become PA_SAMPLE_INVALID, which build_input_stream turns into
// an error before a stream is made.
pa_sample_format_t to_pa(SampleFormat f) {
  switch (f) {
    case SampleFormat::U8:
      return PA_SAMPLE_U8;
    case SampleFormat::I16:
      return PA_SAMPLE_S16LE;
    case SampleFormat::I32:
      return PA_SAMPLE_S32LE;
    case SampleFormat::F32:
      return PA_SAMPLE_FLOAT32LE;
    default:
      return PA_SAMPLE_INVALID;
  }
}

// A record stream with the data handed out from the loop's thread.
class RecordStream {
 public:
  using OnData = std::function<void(std::span<const std::byte>)>;
  using OnFailure = std::function<void(const std::string&)>;

  // Returns a connected but paused stream, or the error. Blocks until the server accepts or
  // refuses it, so it cannot be called from a libpulse callback.
  static Result<std::unique_ptr<RecordStream>> open(std::shared_ptr<Connection> conn, const std::string& source,
                                                    const pa_sample_spec& spec, OnData on_data, OnFailure on_failure) {
    auto rs =
        std::unique_ptr<RecordStream>(new RecordStream(std::move(conn), std::move(on_data), std::move(on_failure)));
    auto& c = *rs->conn_;
    // Declared after rs so that an early return releases the lock first. The destructor of rs then
    // locks again by itself and may drop the last reference to the connection, whose loop has to
    // be unlocked when it is stopped.
    LoopLock lock(c.loop);
    rs->stream_ = pa_stream_new(c.context, "quillharbor capture", &spec, nullptr);
    if (rs->stream_ == nullptr) return std::unexpected(c.error_text());
    // The callbacks keep a raw pointer to the object. It stays valid when the unique_ptr is moved,
    // because the object itself does not move.
    pa_stream_set_state_callback(rs->stream_, &RecordStream::on_state, rs.get());
    pa_stream_set_read_callback(rs->stream_, &RecordStream::on_read, rs.get());
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // Asks for data in pieces of about 10 ms: 48,000 Hz stereo float gives 480 frames of 8 bytes,
    // so 3,840 bytes.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
    // Corked means that no data flows until cork(false). The latency flag lets the server tune the
    // device to the fragment size rather than only splitting a larger buffer.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(rs->stream_, source.c_str(), &attr, flags) < 0) return std::unexpected(c.error_text());
    for (;;) {
      const auto state = pa_stream_get_state(rs->stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return std::unexpected(c.error_text());
      // on_state signals on each state change, which ends this wait and has the state looked at
      // again.
      pa_threaded_mainloop_wait(c.loop);
    }
    // From here on a failure goes to on_failure_; an earlier one is returned by this function and
    // not reported twice.
    rs->ready_ = true;
    return rs;
  }

  // Once the lock is held no callback is running, and with the callbacks cleared none starts
  // later, so the object can go. They are cleared before the disconnect so that the stream's own
  // end is not reported as a removed device. Must not run on the loop's thread.
  ~RecordStream() {
    LoopLock lock(conn_->loop);
    closing_ = true;
    if (stream_ != nullptr) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
  }

  // Pauses or resumes and waits for the server's answer. Must not be called from the data or
  // failure callback, which run on the thread this waits for.
  Result<void> cork(bool paused) {
    LoopLock lock(conn_->loop);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))
      return std::unexpected(std::string("The audio stream has failed"));
    // Carries the result out of the callback; it stays on this stack frame, which outlives the
    // wait below.
    struct Done {
      pa_threaded_mainloop* loop;
      int ok = 0;
    } done{conn_->loop};
    pa_operation* op = pa_stream_cork(
        stream_, paused ? 1 : 0,
        [](pa_stream*, int success, void* u) {
          auto* d = static_cast<Done*>(u);
          d->ok = success;
          pa_threaded_mainloop_signal(d->loop, 0);
        },
        &done);
    if (op == nullptr) return std::unexpected(conn_->error_text());
    wait_operation(conn_->loop, op);
    if (!done.ok) return std::unexpected(conn_->error_text());
    return {};
  }

 private:
  RecordStream(std::shared_ptr<Connection> conn, OnData on_data, OnFailure on_failure)
      : conn_(std::move(conn)), on_data_(std::move(on_data)), on_failure_(std::move(on_failure)) {}

  static void on_state(pa_stream* s, void* u) {
    auto* self = static_cast<RecordStream*>(u);
    const auto state = pa_stream_get_state(s);
    // Runs on the loop's thread with the loop lock held, which is what protects ready_ and
    // closing_. on_failure_ must therefore be quick and must not call back into the stream.
    if (self->ready_ && !self->closing_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
      self->on_failure_(state == PA_STREAM_FAILED ? self->conn_->error_text() : "The audio device was removed");
    }
    // Wakes open(), which waits for the stream to become ready or fail.
    pa_threaded_mainloop_signal(self->conn_->loop, 0);
  }

  static void on_read(pa_stream* s, std::size_t, void* u) {
    auto* self = static_cast<RecordStream*>(u);
    // One notification can cover several fragments, so the buffer is read until it is empty.
    for (;;) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
      // Null data with a size above zero is a gap in the recording: nothing is handed on, but it
      // must still be dropped to get past it. The span is valid only during the call, because the
      // drop below gives the memory back.
      if (data != nullptr) self->on_data_(std::span<const std::byte>(static_cast<const std::byte*>(data), n));
      pa_stream_drop(s);
    }
  }

  // Keeps the loop and the context alive for as long as the stream, even after the host has moved
  // on to a new connection.
  std::shared_ptr<Connection> conn_;
  OnData on_data_;
  OnFailure on_failure_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
  bool closing_ = false;
};

// Delivers nothing until play(), as the stream is opened corked.
class PulseInputStream : public InputStream {
 public:
  explicit PulseInputStream(std::unique_ptr<RecordStream> stream) : stream_(std::move(stream)) {}
  Result<void> play() override { return stream_->cork(false); }
  Result<void> pause() override { return stream_->cork(true); }

 private:
  std::unique_ptr<RecordStream> stream_;
};

class PulseOutputStream : public OutputStream {
 public:
  explicit PulseOutputStream(std::string sink) : sink_(std::move(sink)) {}
  // Blocks until the sound has been played, over a connection that lasts for this call only. The
  // two float arguments are ignored.
  Result<void> play_to_end(const Sound& sound, float, float) override {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, sound.sample_rate, static_cast<std::uint8_t>(sound.channels)};
    int error = 0;
    pa_simple* s = pa_simple_new(nullptr, "quillharbor", PA_STREAM_PLAYBACK, sink_.c_str(), "feedback", &spec, nullptr,
                                 nullptr, &error);
    if (s == nullptr) return std::unexpected(std::string(pa_strerror(error)));
    int rc = pa_simple_write(s, sound.samples.data(), sound.samples.size() * sizeof(float), &error);
    // Waits until the server has played everything it was sent; freeing the stream straight after
    // the write would cut off the end.
    if (rc >= 0) rc = pa_simple_drain(s, &error);
    pa_simple_free(s);
    if (rc < 0) return std::unexpected(std::string(pa_strerror(error)));
    return {};
  }

 private:
  std::string sink_;
};

// Describes a source or a sink as it was when listed; later changes on the server do not show. A
// node is one or the other, so input and output support exclude each other.
class PulseDevice : public Device {
 public:
  PulseDevice(std::weak_ptr<Connection> conn, PulseHost* host, NodeInfo info, bool source)
      : conn_(std::move(conn)), host_(host), info_(std::move(info)), source_(source) {}

  Result<std::string> name() const override { return info_.description; }
  bool supports_input() const override { return source_; }
  bool supports_output() const override { return !source_; }
  // Offers a single configuration, the node's own, with the lowest and highest rate equal. A sink
  // gives an empty list, not an error.
  Result<std::vector<SupportedInputConfig>> supported_input_configs() const override {
    if (!source_) return std::vector<SupportedInputConfig>{};
    return std::vector<SupportedInputConfig>{
        {info_.spec.channels, info_.spec.rate, info_.spec.rate, to_format(info_.spec.format)}};
  }
  Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, InputDataCallback on_data,
                                                          StreamErrorCallback on_error) override {
    if (!source_) return std::unexpected(std::string("The device does not support input"));
    const pa_sample_format_t f = to_pa(config.format);
    if (f == PA_SAMPLE_INVALID) return std::unexpected(std::string("Unsupported sample format"));
    // Asks the host again instead of relying on the connection the device was listed with, so a
    // device still opens after a reconnect; the node is found by its name.
    auto conn = host_->connection();
    if (!conn) return std::unexpected(conn.error());
    // The stream uses the caller's format, rate and channels, and the server converts where the
    // source differs.
    pa_sample_spec spec{f, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    auto rs = RecordStream::open(*conn, info_.name, spec, std::move(on_data), std::move(on_error));
    if (!rs) return std::unexpected(rs.error());
    return std::unique_ptr<InputStream>(std::make_unique<PulseInputStream>(std::move(*rs)));
  }
  Result<std::unique_ptr<OutputStream>> open_output_stream() override {
    if (source_) return std::unexpected(std::string("The device does not support output"));
    return std::unique_ptr<OutputStream>(std::make_unique<PulseOutputStream>(info_.name));
  }

 private:
  std::weak_ptr<Connection> conn_;
  // Not owned: the host must outlive its devices.
  PulseHost* host_;
  NodeInfo info_;
  bool source_;
};

// ---- Loopback through the monitor source of the default sink --------------------------------

LoopbackError loopback_error(std::string text) { return LoopbackError{0x80004005u, std::move(text)}; }

// Expects initialize_loopback, then start, then rounds of next_packet_size, get_buffer and
// release_buffer. The loop's thread fills the queue while the client's thread empties it. That
// thread already holds the loop lock when it takes mutex_, so no method here may open, cork or
// destroy the stream while holding mutex_: the two threads would wait for each other.
class PulseLoopbackClient : public LoopbackAudioClient {
 public:
  PulseLoopbackClient(PulseHost* host, NodeInfo sink) : host_(host), sink_(std::move(sink)) {}
  // The stream goes first: its callbacks use the queue and its lock.
  ~PulseLoopbackClient() override { stream_.reset(); }

  // Builds a 40-byte format record, low byte first whatever the machine's byte order. It must
  // describe the same layout that initialize_loopback records: 32-bit floats at the sink's own
  // rate and channel count.
  LoopbackResult<std::optional<std::vector<std::byte>>> get_mix_format() override {
    std::vector<std::byte> out;
    auto put16 = [&](std::uint16_t v) {
      for (int i = 0; i < 2; ++i) out.push_back(std::byte(v >> (8 * i)));
    };
    auto put32 = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) out.push_back(std::byte(v >> (8 * i)));
    };
    const std::uint16_t channels = sink_.spec.channels;
    const std::uint16_t block = static_cast<std::uint16_t>(channels * 4);
    put16(0xFFFE);
    put16(channels);
    put32(sink_.spec.rate);
    // Bytes per second: 48,000 Hz stereo has blocks of 8 bytes, so 384,000.
    put32(sink_.spec.rate * block);
    put16(block);
    put16(32);
    // The number of bytes that follow this field: 2 + 4 + 4 + 12.
    put16(22);
    put16(32);
    put32(0);
    put32(3);  // IEEE float
    for (std::uint8_t b : {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71})
      out.push_back(std::byte(b));
    return std::optional(std::move(out));
  }

  // The requested format is ignored; the stream has the layout that get_mix_format reports.
  LoopbackResult<void> initialize_loopback(std::span<const std::byte>, std::int64_t buffer_duration_100ns) override {
    auto conn = host_->connection();
    if (!conn) return std::unexpected(loopback_error(conn.error()));
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, sink_.spec.rate, sink_.spec.channels};
    // The block size and the queue are set before the stream exists, because its data callback
    // uses both.
    block_ = static_cast<std::size_t>(sink_.spec.channels) * 4;
    {
      // The buffer the client asked for (one second when it names none).
      const std::int64_t duration = buffer_duration_100ns > 0 ? buffer_duration_100ns : 10'000'000;
      std::lock_guard l(mutex_);
      // Converts 100 ns units to frames, multiplying first to keep precision: 2,000,000 units (200
      // ms) at 48,000 Hz make 9,600 frames.
      capacity_frames_ = static_cast<std::uint64_t>(duration) * sink_.spec.rate / 10'000'000ull;
      packets_.reset(capacity_frames_);
    }
    auto rs = RecordStream::open(
        *conn, sink_.monitor_source, spec, [this](std::span<const std::byte> data) { on_data(data); },
        [this](const std::string&) {
          std::lock_guard l(mutex_);
          // Only a flag is set on the loop's thread; the client learns of it from check() on its
          // next call. Nothing clears it, so a client that lost its device stays unusable and a
          // new one has to be activated.
          invalidated_ = true;
        });
    if (!rs) return std::unexpected(loopback_error(rs.error()));
    stream_ = std::move(*rs);
    return {};
  }
  LoopbackResult<void> get_capture_service() override {
    if (!stream_) return std::unexpected(loopback_error("The loopback client is not initialized"));
    return {};
  }
  LoopbackResult<void> reset() override {
    if (auto e = check()) return std::unexpected(*e);
    std::lock_guard l(mutex_);
    // Reads the drop counter before the queue is reset.
    report_dropped();
    packets_.reset(capacity_frames_);
    return {};
  }
  LoopbackResult<void> start() override {
    if (auto e = check()) return std::unexpected(*e);
    if (auto r = stream_->cork(false); !r) return std::unexpected(loopback_error(r.error()));
    return {};
  }
  LoopbackResult<void> stop() override {
    if (auto e = check()) return std::unexpected(*e);
    if (auto r = stream_->cork(true); !r) return std::unexpected(loopback_error(r.error()));
    // Locked only after the cork has finished: cork waits for the loop's thread, which may itself
    // be waiting in on_data for this mutex.
    std::lock_guard l(mutex_);
    report_dropped();
    return {};
  }
  // The frames of the oldest packet alone, not of the whole queue; 0 means that nothing is
  // waiting.
  LoopbackResult<std::uint32_t> next_packet_size() override {
    if (auto e = check()) return std::unexpected(*e);
    std::lock_guard l(mutex_);
    const auto* p = packets_.front();
    return p ? p->frames : 0u;
  }
  // Leaves the packet in the queue and returns a pointer to its bytes, not a copy, so the client
  // must be finished with them before release_buffer. An empty queue gives an empty packet, not an
  // error.
  LoopbackResult<LoopbackPacket> get_buffer() override {
    if (auto e = check()) return std::unexpected(*e);
    std::lock_guard l(mutex_);
    const auto* p = packets_.front();
    if (!p) return LoopbackPacket{};
    return LoopbackPacket{p->data.data(), p->frames, p->flags, p->device_position, p->counter_position};
  }
  // Drops the whole front packet whatever frame count is passed, so a packet cannot be consumed in
  // parts.
  LoopbackResult<void> release_buffer(std::uint32_t) override {
    std::lock_guard l(mutex_);
    packets_.pop_front();
    return {};
  }

 private:
  // Logs the frames dropped since the last report (lock held).
  void report_dropped() {
    const std::uint64_t dropped = packets_.dropped_frames();
    // The queue's counter is a running total, so only the increase is logged: 480 reported before
    // and 700 now logs 220.
    if (dropped > reported_dropped_) {
      QH_WARN(kLogTarget, "Loopback capture fell behind: dropped {} frames", dropped - reported_dropped_);
      reported_dropped_ = dropped;
    }
  }

  // Returns the error that stops a call, or nothing when the client is usable. It locks mutex_
  // itself, so callers run it before taking the lock, which is not recursive. The lost device is
  // tested first so that it keeps its own error code.
  std::optional<LoopbackError> check() {
    std::lock_guard l(mutex_);
    if (invalidated_) return LoopbackError{kDeviceInvalidated, "The audio device was removed"};
    if (!stream_) return loopback_error("The loopback client is not initialized");
    return std::nullopt;
  }

  void on_data(std::span<const std::byte> data) {
    // Counts whole frames only: 3,840 bytes in blocks of 8 are 480.
    const auto frames = static_cast<std::uint32_t>(data.size() / block_);
    if (frames == 0) return;
    // Taken before the lock, so that waiting for the client's thread does not delay the timestamp.
    const std::uint64_t now = monotonic_100ns();
    std::lock_guard l(mutex_);
    packets_.push(data, frames, block_, sink_.spec.rate, now);
  }

  PulseHost* host_;
  NodeInfo sink_;
  std::unique_ptr<RecordStream> stream_;
  std::size_t block_ = 8;
  // Guards the queue, its counters and invalidated_, which the loop's thread and the client's
  // thread share.
  std::mutex mutex_;
  LoopbackPacketQueue packets_;
  std::uint64_t capacity_frames_ = 0;
  std::uint64_t reported_dropped_ = 0;
  bool invalidated_ = false;
};

// Remembers the sink found by the enumerator. Each activation makes a separate client and does not
// contact the server until that is initialized.
class PulseEndpoint : public LoopbackEndpoint {
 public:
  PulseEndpoint(PulseHost* host, NodeInfo sink) : host_(host), sink_(std::move(sink)) {}
  LoopbackResult<std::unique_ptr<LoopbackAudioClient>> activate() override {
    return std::unique_ptr<LoopbackAudioClient>(std::make_unique<PulseLoopbackClient>(host_, sink_));
  }

 private:
  PulseHost* host_;
  NodeInfo sink_;
};

class PulseEnumerator : public LoopbackEnumerator {
 public:
  explicit PulseEnumerator(PulseHost* host) : host_(host) {}
  // Matches the server's default sink name against the list of sinks. The choice is fixed at this
  // moment: a client made from it stays with this sink when the default changes later.
  LoopbackResult<std::unique_ptr<LoopbackEndpoint>> default_render_endpoint() override {
    auto conn = host_->connection();
    if (!conn) return std::unexpected(loopback_error(conn.error()));
    auto server = server_info(**conn);
    if (!server) return std::unexpected(loopback_error(server.error()));
    auto sinks = list_nodes(**conn, false);
    if (!sinks) return std::unexpected(loopback_error(sinks.error()));
    for (auto& s : *sinks) {
      // A sink without a monitor source is passed over, as there would be nothing to record from.
      if (s.name == server->default_sink && !s.monitor_source.empty()) {
        return std::unique_ptr<LoopbackEndpoint>(std::make_unique<PulseEndpoint>(host_, s));
      }
    }
    return std::unexpected(LoopbackError{0x80070490u, "Element not found."});
  }

 private:
  PulseHost* host_;
};

}  // namespace

PulseHost::PulseHost() = default;
PulseHost::~PulseHost() = default;

// Returns the current connection, or builds one and blocks until the server has answered. The
// mutex is held throughout, so callers arriving together share one connection. Each early return
// destroys c, whose destructor copes with a partly built state.
Result<std::shared_ptr<Connection>> PulseHost::connection() {
  std::lock_guard lock(mutex_);
  if (connection_ && connection_->ready()) return connection_;
  auto c = std::make_shared<Connection>();
  c->loop = pa_threaded_mainloop_new();
  if (c->loop == nullptr) return std::unexpected(std::string("Could not create the audio main loop"));
  c->context = pa_context_new(pa_threaded_mainloop_get_api(c->loop), "quillharbor");
  if (c->context == nullptr) return std::unexpected(std::string("Could not create the audio context"));
  // Set before the loop starts, while no other thread can touch the context, so no lock is needed
  // yet.
  pa_context_set_state_callback(
      c->context, [](pa_context*, void* u) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(u), 0); },
      c->loop);
  if (pa_threaded_mainloop_start(c->loop) < 0)
    return std::unexpected(std::string("Could not start the audio main loop"));
  {
    // Ends with the inner block, so the loop is unlocked by the time a failed c is destroyed.
    LoopLock lock(c->loop);
    // With no server running this fails instead of starting one.
    if (pa_context_connect(c->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return std::unexpected(c->error_text());
    }
    for (;;) {
      const auto state = pa_context_get_state(c->context);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(c->error_text());
      pa_threaded_mainloop_wait(c->loop);
    }
  }
  // Stored only once it is ready; after a failed attempt the next call simply tries again.
  connection_ = c;
  return c;
}

namespace {
Result<std::vector<DevicePtr>> make_devices(PulseHost* host, const std::shared_ptr<Connection>& conn, bool sources) {
  auto nodes = list_nodes(*conn, sources);
  if (!nodes) return std::unexpected(nodes.error());
  std::vector<DevicePtr> out;
  for (auto& n : *nodes) out.push_back(std::make_shared<PulseDevice>(conn, host, std::move(n), sources));
  return out;
}

// Every failure becomes a null device, so the caller cannot tell an unreachable server from a
// missing default.
DevicePtr find_default(PulseHost* host, bool source) {
  auto conn = host->connection();
  if (!conn) return nullptr;
  auto server = server_info(**conn);
  if (!server) return nullptr;
  auto nodes = list_nodes(**conn, source);
  if (!nodes) return nullptr;
  const std::string& wanted = source ? server->default_source : server->default_sink;
  for (auto& n : *nodes) {
    if (n.name == wanted) return std::make_shared<PulseDevice>(*conn, host, std::move(n), source);
  }
  return nullptr;
}
}  // namespace

DevicePtr PulseHost::default_input_device() { return find_default(this, true); }
DevicePtr PulseHost::default_output_device() { return find_default(this, false); }

// Sources come first, then sinks; if either list fails, the whole call fails rather than returning
// half.
Result<std::vector<DevicePtr>> PulseHost::devices() {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto sources = make_devices(this, *conn, true);
  if (!sources) return std::unexpected(sources.error());
  auto sinks = make_devices(this, *conn, false);
  if (!sinks) return std::unexpected(sinks.error());
  sources->insert(sources->end(), sinks->begin(), sinks->end());
  return *sources;
}

// The loopback interface has hooks around the capture thread; libpulse needs no setup per thread,
// so both do nothing.
LoopbackResult<void> PulseHost::enter_capture_thread() { return {}; }
void PulseHost::leave_capture_thread() {}

LoopbackResult<std::unique_ptr<LoopbackEnumerator>> PulseHost::create_loopback_enumerator() {
  return std::unique_ptr<LoopbackEnumerator>(std::make_unique<PulseEnumerator>(this));
}

// The same clock that on_data uses to stamp packets, so the two can be compared.
Result<std::uint64_t> PulseHost::performance_clock_now() { return monotonic_100ns(); }

}  // namespace qh::platform::audio::pulse
