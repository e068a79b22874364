#pragma once
// Call-audio capture: the `SystemAudioRecorder` kept by the recording manager, and the dedicated
// worker thread "wasapi-loopback" that owns every loopback object and does the capturing. The
// recorder reaches the worker only through commands with one-shot replies.
//
// Every wait on the worker is bounded (initialisation, begin, halt, exit): a worker that hangs is
// abandoned and reported as a call-audio failure instead of freezing the recording manager, which
// calls the recorder while holding its own locks.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "core/result.hpp"

namespace qh::audio_toolkit::audio::system_audio {

using CallAudioCallback = std::function<void(std::vector<float>)>;

inline constexpr std::size_t kMaxCollectedSamples = 9'600'000;

// Shared between the recorder and the worker thread.
struct CallAudioOutputs {
  std::mutex collected_mutex;
  std::vector<float> collected;
  std::mutex last_error_mutex;
  std::optional<std::string> last_error;
  CallAudioCallback level_forwarder;
  CallAudioCallback sample_forwarder;
  // Set once the system output delivered audio since the capture last began fresh. The silence
  // that keeps the call-audio track aligned does not count: a loopback that delivers nothing (no
  // sound server, no output device) is not capturing call audio.
  std::atomic<bool> device_audio{false};

  std::optional<std::string> error() {
    std::lock_guard lock(last_error_mutex);
    return last_error;
  }
};

// Stores the user-facing failure text of a capture failure (and logs the cause).
void report_call_audio_failure(CallAudioOutputs& outputs, const std::string& text);

// The one way a worker thread reaches the recorder's outputs. Each thread gets its own link; the
// handle cuts an abandoned worker's link, after which nothing that worker does (audio, levels,
// failures, clearing the stored failure) reaches the outputs, should it ever wake up.
class WorkerOutputs {
 public:
  explicit WorkerOutputs(std::shared_ptr<CallAudioOutputs> outputs) : outputs_(std::move(outputs)) {}

  // Runs `use` with the outputs unless the link is cut; answers whether it ran. The cut waits for a
  // use in progress, so nothing is delivered after `cut` returns.
  template <class F>
  bool with(F&& use) {
    std::lock_guard lock(mutex_);
    if (cut_) return false;
    std::forward<F>(use)(*outputs_);
    return true;
  }
  void cut() {
    std::lock_guard lock(mutex_);
    cut_ = true;
  }

 private:
  std::mutex mutex_;
  bool cut_ = false;
  std::shared_ptr<CallAudioOutputs> outputs_;
};

struct WorkerWaitLimits {
  std::chrono::milliseconds init{10'000};
  std::chrono::milliseconds begin{5'000};
  std::chrono::milliseconds halt{10'000};
  std::chrono::milliseconds exit{5'000};
};

inline constexpr const char* kWorkerUnresponsive = "WASAPI capture worker did not respond";

class WasapiCaptureWorker {
 public:
  WasapiCaptureWorker(std::shared_ptr<CallAudioOutputs> outputs, WorkerWaitLimits limits)
      : outputs_(std::move(outputs)), limits_(limits) {}
  ~WasapiCaptureWorker();
  WasapiCaptureWorker(const WasapiCaptureWorker&) = delete;
  WasapiCaptureWorker& operator=(const WasapiCaptureWorker&) = delete;

  // Makes sure a live worker thread exists (spawns one after the previous ended).
  Status spawn();
  Status begin(bool fresh, std::chrono::steady_clock::time_point instant);
  Status halt();

  struct Command;
  struct Life;

 private:
  void stop_thread();
  // Gives up on a worker that did not answer in time.
  void abandon();
  std::string last_error_or(const char* text) const;

  std::shared_ptr<Channel<Command>> command_sender_;
  std::jthread thread_;
  std::shared_ptr<Life> life_;
  std::shared_ptr<WorkerOutputs> link_;  // the current thread's link
  std::shared_ptr<CallAudioOutputs> outputs_;
  WorkerWaitLimits limits_;
};

class SystemAudioRecorder {
 public:
  SystemAudioRecorder();
  ~SystemAudioRecorder();
  SystemAudioRecorder(SystemAudioRecorder&&) noexcept;
  SystemAudioRecorder& operator=(SystemAudioRecorder&&) noexcept;

  SystemAudioRecorder set_level_callback(CallAudioCallback callback) &&;
  SystemAudioRecorder set_sample_callback(CallAudioCallback callback) &&;
  SystemAudioRecorder with_wait_limits(WorkerWaitLimits limits) &&;

  Status initialize();
  Status start(std::chrono::steady_clock::time_point instant);
  Result<std::vector<float>> stop();
  Status pause();
  Status resume(std::chrono::steady_clock::time_point instant);
  std::optional<std::string> last_error() const;
  bool initialized() const { return worker_ != nullptr; }
  // Started, not failed, and the system output has delivered audio since the start.
  bool capturing() const;

 private:
  struct Started {
    std::mutex mutex;
    bool value = false;
  };
  std::unique_ptr<WasapiCaptureWorker> worker_;
  std::shared_ptr<CallAudioOutputs> outputs_;
  std::shared_ptr<Started> started_;
  CallAudioCallback level_callback_;
  CallAudioCallback sample_callback_;
  WorkerWaitLimits limits_;
};

}  // namespace qh::audio_toolkit::audio::system_audio
