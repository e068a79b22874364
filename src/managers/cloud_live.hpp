#pragma once
// A live cloud dictation: the transcript streamed into the target application while the user
// speaks (`LiveTranscriptState`, `apply_live_text`, `transcript_delta`), and the live session task
// that streams the microphone to the live service (or to the fallback service), keeps its lease,
// ends in order when the audio stops and yields the final formatted transcript.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_toolkit/dictation_format.hpp"
#include "core/channel.hpp"
#include "dictation/cloud_finish.hpp"
#include "managers/cloud_dictation.hpp"
#include "managers/cloud_dictation_api.hpp"

namespace qh::cloud_dictation {

inline constexpr std::chrono::seconds kTypingLimit{5};
inline constexpr std::chrono::seconds kStopDrainLimit{5};
inline constexpr std::chrono::seconds kRenewalRetry{15};

enum class LiveDeliveryMode { Streaming, TargetLost, PasteFailed, Diverged };

// Where streamed text goes.
struct LiveTarget {
  // The process of the foreground window (0 when none or unknown) and this program's own.
  std::function<std::uint32_t()> foreground_process;
  std::uint32_t own_process = 0;
  // Types the text on the main thread: true when typed, false when it failed or was not answered
  // within `limit` (a job that had not started by then is withdrawn, so nothing arrives late).
  std::function<bool(const std::string& text, std::chrono::milliseconds limit)> type;
};

// The streamed insertion of one live session; shared by the task and whoever finishes it.
class LiveTranscriptState {
 public:
  LiveTranscriptState(LiveTarget target, std::optional<std::uint32_t> target_process)
      : target_(std::move(target)), target_process_(target_process) {}

  // Types whatever `text` (the formatter's whole output) adds to what was streamed.
  void stream_partial(const std::string& text);
  dictation::UnpastedSuffix unpasted_suffix(const std::string& final_transcript);
  std::string transcript();
  void append_transcript(const std::string& text);
  LiveDeliveryMode delivery_mode();
  std::string streamed_text();

 private:
  LiveTarget target_;
  const std::optional<std::uint32_t> target_process_;
  std::mutex mutex_;
  std::string streamed_;
  std::string inserted_;
  LiveDeliveryMode mode_ = LiveDeliveryMode::Streaming;
};

// The tail of `latest` after what `inserted` already holds, tolerant of case, punctuation and
// spacing changes; none when `latest` does not continue `inserted`.
std::optional<std::string_view> transcript_delta(std::string_view inserted, std::string_view latest);
std::string_view trim_trailing_separators(std::string_view text);

struct LiveTextContext {
  audio_toolkit::LiveWordTracker tracker;
  std::string pending_partial;
  audio_toolkit::DictationFormatter formatter;
  std::shared_ptr<LiveTranscriptState> state;
};
struct LiveTextUpdate {
  enum class Kind { Partial, Final } kind = Kind::Partial;
  std::string text;
};
void apply_live_text(LiveTextContext& context, bool incremental, const LiveTextUpdate& update);

// What a live session ends with: the formatted transcript, and the error that cut it short (the
// text so far is kept).
struct LiveOutcome {
  std::string text;
  std::optional<std::string> error;
};

// The running task: abortable, and its outcome awaitable with a bound.
class LiveTask {
 public:
  explicit LiveTask(std::shared_ptr<LiveTranscriptState> state) : state_(std::move(state)) {}
  const std::shared_ptr<LiveTranscriptState>& state() const { return state_; }
  void abort() { aborted_ = true; }
  bool aborted() const { return aborted_.load(); }
  // Set once a socket to the live or the fallback service is open: from then on the audio goes
  // to the session, and a failure keeps the text so far.
  void mark_connected() { connected_ = true; }
  bool connected() const { return connected_.load(); }
  void finish(LiveOutcome outcome);
  std::optional<LiveOutcome> wait(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<LiveTranscriptState> state_;
  std::atomic<bool> aborted_{false};
  std::atomic<bool> connected_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<LiveOutcome> outcome_;
};

struct LiveInputs {
  std::vector<audio_toolkit::DictationMacro> macros;
  std::vector<std::string> custom_words;
  std::string language;
  std::string token;
  std::string mode;  // normalised
};

// Runs the whole session on the calling thread (a blocking-pool thread) and finishes `task`
// (unless aborted).
void run_live_session(const CloudHttp& http, LiveInputs inputs, std::shared_ptr<Channel<AudioChunk>> audio,
                      std::shared_ptr<LiveTask> task);

// The session taken out of the manager, as the dictation's live finish sees it.
class TakenLiveSession final : public dictation::LiveSession {
 public:
  TakenLiveSession(cloud_dictation::LiveSession session, std::shared_ptr<CloudHttp> http)
      : session_(std::move(session)), http_(std::move(http)) {}
  void close_audio() override;
  std::optional<std::string> wait_final_transcript(std::chrono::milliseconds limit) override;
  std::string streamed_transcript() override;
  dictation::UnpastedSuffix unpasted_suffix(const std::string& final_transcript) override;
  void append_transcript(const std::string& text) override;
  std::string polish(const std::string& text) override;
  std::string dictation_mode() override { return session_.mode; }
  // The error that cut the session short, once its outcome arrived.
  const std::optional<std::string>& failure() const { return failure_; }
  // Whether the session ever connected to a service.
  bool connected() const { return session_.task && session_.task->connected(); }
  // Stops the task for good: whatever it still produces is discarded.
  void abort() {
    if (session_.abort) session_.abort();
  }

 private:
  cloud_dictation::LiveSession session_;
  std::shared_ptr<CloudHttp> http_;
  std::optional<std::string> failure_;
};

}  // namespace qh::cloud_dictation
