#pragma once
// The local, chunked route of a dictation. While the user speaks, the microphone (and, in a mixed
// session, the call audio) is fed into the session, cut into speech windows, each window is written
// to a private file pair and queued on the single inference worker, and the results are collected
// for the final transcript. Nothing dictated is lost silently: a window that fails becomes a marked
// gap and the transcript comes back incomplete, to be saved for review instead of inserted.
//
// One `ChunkedTranscriptionManager` exists per process (registered as shared state at start-up).
// It holds at most one `ChunkedSession`, tied to one recording operation by its context.
//
// Operations used by cancel, logout and exit (and `prepare_for_termination` before a termination):
//   cancel_session(context)    with a context: cancels only that operation's session; without one:
//                              whatever session exists. The session's queued windows and every
//                              window file are gone afterwards; sends "chunked-session-cancelled"
//                              {sessionId}. Never fails.
//   set_shutting_down()        the exit handler's flag; from then on start_session fails.
//   shutdown_queue()           refuses every later job and joins the inference worker.
//   Exit order: set_shutting_down(), cancel_session(nullopt), shutdown_queue().
//
// Window files: each session has its own private directory (0700) "quillharbor_chunks_<session id>"
// in the temporary folder, held (`HeldDirectory`) for the session's lifetime; the files in it are
// created 0600 without following links: "quillharbor_transcription_<session id>_<index>.raw"
// (".raw.partial" while written) and the timing file with the extension "job.json".
//
// Lock order: the audio manager's locks, then the session slot, then the inference queue's lock or
// the pending-job tracker's lock. The slot is never held while calling into the audio manager (its
// pause path calls back into this manager with its own locks held), and the tracker's lock is never
// held while the slot is taken.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "audio_toolkit/audio/chunk_store.hpp"
#include "audio_toolkit/speech_windows.hpp"
#include "audio_toolkit/vad.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "engines/whisper/backend.hpp"
#include "managers/audio.hpp"
#include "managers/inference_queue.hpp"
#include "managers/transcription.hpp"
#include "operation_context.hpp"
#include "platform/app_handle.hpp"
#include "ports/dictation_services.hpp"

namespace qh {
class CompanionWindows;
}

namespace qh::managers::chunked_transcription {

using audio_toolkit::speech_windows::SpeechWindow;
using audio_toolkit::speech_windows::SpeechWindowSegmenter;
using managers::audio::OperationToken;
using transcription::RecognitionOptions;

inline constexpr std::uint32_t kSampleRate = 16'000;
inline constexpr float kSpeechThreshold = 0.3f;
// A window shorter than this is stored padded with zeros to kPaddedWindowSamples.
inline constexpr std::size_t kPadBelowSamples = 16'000;
inline constexpr std::size_t kPaddedWindowSamples = 20'000;
// Mixed sessions: the most samples one source may run ahead of the other (5 s).
inline constexpr std::size_t kMaxSourceLead = 80'000;
inline constexpr std::chrono::milliseconds kPreviewInterval{750};
// Windows waiting in the queue are recognised together, up to the encoder's 30 s in one pass,
// with this much silence between them.
inline constexpr std::size_t kTogetherMaxSamples = whisper::WhisperBackend::kMaxPassSamples;
inline constexpr std::size_t kTogetherGapSamples = whisper::WhisperBackend::kWindowGapSamples;

// ---- Chunk jobs and window files --------------------------------------------------------------

// A window's place in the recording, as durations from the session start.
struct JobTiming {
  std::chrono::nanoseconds start{0};
  std::chrono::nanoseconds end{0};
  bool operator==(const JobTiming&) const = default;
};

// {"start":{"secs":S,"nanos":N},"end":{...}}, compact.
std::string job_timing_to_json(const JobTiming& timing);
// Keys in any order, unknown keys ignored, or the array [start, end]; a missing or repeated key or
// a value that is not a duration object is refused.
Result<JobTiming> parse_job_timing(std::string_view text);

struct ChunkJobPaths {
  std::filesystem::path partial;
  std::filesystem::path sample;
};
// The private directory of a session's window files under `temp_root`.
std::filesystem::path session_directory(const std::filesystem::path& temp_root, const std::string& session_id);
ChunkJobPaths chunk_job_paths(const std::filesystem::path& temp_root, const std::string& session_id,
                              std::uint32_t index);
// The timing file beside a sample file ("raw" replaced by "job.json").
std::filesystem::path timing_path(const std::filesystem::path& sample_path);
// Removes a window's file if it is there; one that cannot be removed is left to the session's
// clean-up.
void remove_quietly(const std::filesystem::path& path);

// Little-endian 32-bit floats, in order.
std::vector<float> bytes_to_samples(std::string_view bytes);

// Counts, per session id, the window jobs not yet finished; finish waits for 0.
class PendingJobTracker {
 public:
  void add(const std::string& session_id);
  // Lowers the count by one (never below 0), drops the entry at 0, wakes every waiter.
  void release(const std::string& session_id);
  // Drops the session's entry and wakes every waiter.
  void remove(const std::string& session_id);
  std::uint32_t count(const std::string& session_id) const;
  // Waits until the session has no pending job; false when the deadline passed first.
  bool wait_until_idle(const std::string& session_id, std::chrono::steady_clock::time_point deadline);
  // Brings every deadline, of waits under way and later ones, forward to `deadline` at the latest.
  void cap_waits(std::chrono::steady_clock::time_point deadline);
  // Waits until the session has no pending job, for as long as one of its jobs finishes within
  // every `stall_limit`; false when a whole `stall_limit` passed without one, or the cap of
  // `cap_waits` came first.
  bool wait_while_progressing(const std::string& session_id, std::chrono::milliseconds stall_limit);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::chrono::steady_clock::time_point> cap_;
  std::map<std::string, std::uint32_t> counts_;
};

class PendingJobGuard {
 public:
  PendingJobGuard(std::string session_id, std::shared_ptr<PendingJobTracker> tracker)
      : session_id_(std::move(session_id)), tracker_(std::move(tracker)) {}
  PendingJobGuard(PendingJobGuard&& other) noexcept;
  PendingJobGuard& operator=(PendingJobGuard&& other) noexcept;
  PendingJobGuard(const PendingJobGuard&) = delete;
  PendingJobGuard& operator=(const PendingJobGuard&) = delete;
  ~PendingJobGuard();
  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }

 private:
  std::string session_id_;
  std::shared_ptr<PendingJobTracker> tracker_;
  bool armed_ = true;
};

struct PersistedAudio {
  std::filesystem::path sample_path;
  JobTiming timing;
};
struct InMemoryAudio {
  std::vector<float> samples;
};
// A window that could not be written to disk (a full disk, say): its audio stays in memory, held
// by the session until the window is recognised.
struct HeldAudio {
  std::shared_ptr<const std::vector<float>> samples;
  JobTiming timing;
};
using JobAudio = std::variant<PersistedAudio, InMemoryAudio, HeldAudio>;

// One inference job of a chunked session: a persisted window (on disk, or held in memory when it
// could not be written) or a preview of the open window.
// Moved, never copied; dropping a window job deletes its files (unless kept) and releases its
// pending count.
class ChunkJob {
 public:
  ChunkJob(std::string session_id, OperationContext context, RecognitionOptions options, JobAudio audio,
           std::optional<PendingJobGuard> pending_guard, std::shared_ptr<std::atomic<bool>> cancel_flag,
           std::uint32_t index);
  ChunkJob(ChunkJob&& other) noexcept;
  ChunkJob& operator=(ChunkJob&& other) noexcept;
  ChunkJob(const ChunkJob&) = delete;
  ChunkJob& operator=(const ChunkJob&) = delete;
  ~ChunkJob();

  // What the inference queue reads.
  const std::string& session_id() const { return session_id_; }
  std::chrono::nanoseconds queued_span() const;
  const std::shared_ptr<std::atomic<bool>>& cancel_flag() const { return cancel_flag_; }

  const OperationContext& context() const { return context_; }
  const RecognitionOptions& options() const { return options_; }
  const JobAudio& audio() const { return audio_; }
  // The window's place in the recording (none for a preview).
  JobTiming timing() const;
  bool is_preview() const { return std::holds_alternative<InMemoryAudio>(audio_); }
  std::uint32_t index() const { return index_; }
  bool delete_files() const { return delete_files_; }

  // Deletes the sample and timing files when the job owns them.
  void remove_files();
  // Leaves the window on disk and still counted as pending when the job is dropped.
  void keep_on_disk();
  // Gives up the job's parts without touching the disk again (after remove_files).
  void release_parts();

 private:
  std::string session_id_;
  OperationContext context_;
  RecognitionOptions options_;
  JobAudio audio_;
  std::optional<PendingJobGuard> pending_guard_;
  std::shared_ptr<std::atomic<bool>> cancel_flag_;
  std::uint32_t index_ = 0;
  bool delete_files_ = true;
};

// ---- Session ------------------------------------------------------------------------------------

struct ChunkResult {
  std::string text;
  std::chrono::nanoseconds start{0};
  std::chrono::nanoseconds end{0};
  std::uint32_t sequence = 0;
};

struct ChunkedSession {
  std::string session_id;
  OperationContext context;
  // The session's private window directory, held while the session lives.
  audio_toolkit::audio::HeldDirectory directory;
  std::vector<float> frame_buffer;
  std::vector<float> microphone_buffer;
  std::vector<float> call_audio_buffer;
  std::vector<ChunkResult> results;
  SpeechWindowSegmenter segmenter;
  std::unique_ptr<audio_toolkit::vad::SileroModel> vad;
  float vad_threshold = kSpeechThreshold;
  std::optional<RecognitionOptions> options;
  std::optional<std::uint32_t> deferred_from;
  std::chrono::steady_clock::time_point started_at;
  std::chrono::steady_clock::time_point last_preview_at;
  std::set<std::uint32_t> submitted;
  std::set<std::uint32_t> completed;
  std::set<std::uint32_t> failed;
  // Windows whose audio held no words: no result and no gap.
  std::set<std::uint32_t> silent;
  std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
  std::uint32_t next_index = 0;
  bool mixed = false;
  bool active = true;
  bool paused = false;
  bool backlog_paused = false;
  bool capture_interrupted = false;
  // Set when the system ends the program: only the window being recognised is still waited for;
  // the windows behind it are kept on disk (`held_back`) for the recovery note instead.
  bool terminating = false;
  std::set<std::uint32_t> held_back;
  // Windows that could not be written to disk, kept in memory until they are recognised, and
  // their samples in all; whether the user was told of the failed write and of the full memory.
  std::map<std::uint32_t, HeldAudio> in_memory;
  std::size_t in_memory_samples = 0;
  bool spill_failure_reported = false;
  bool memory_limit_reported = false;
};

// The result of finishing a session: the transcript and whether gaps were marked in it.
struct ChunkedTranscript {
  std::string text;
  bool incomplete = false;
};

inline constexpr const char* kIncompleteHeader =
    "Incomplete transcript \u2014 some audio could not be transcribed. Review the gaps below before using this text.";
inline constexpr const char* kInterruptedParagraph =
    "[Audio capture was interrupted. Audio near the interruption may be missing or out of sync.]";
// The last paragraph of a transcript whose recording was still paused for the backlog when it
// was stopped: what was said from the pause to the stop was not recorded.
inline constexpr const char* kBacklogPausedParagraph =
    "[Recording was paused while transcription caught up. Anything said after the pause was not recorded.]";
// "[Untranscribed audio: segment {index + 1}]"
std::string gap_marker(std::uint32_t index);
// The paragraph that tells where the audio of the gaps was kept ("segment_<n>.wav" per gap).
std::string kept_audio_paragraph(const std::filesystem::path& folder);
// Where the untranscribed audio of a session ended by the system is kept: the user's private
// "recordings" folder in the application data directory (removed with the user's offline data).
std::filesystem::path kept_audio_folder(const std::filesystem::path& app_data_dir, const std::string& user_id,
                                        const std::string& session_id);

// The results in sequence order joined with single spaces, trimmed.
std::string assemble_chunk_transcript(std::vector<ChunkResult> results);

// Mixes sample i of both inputs for i in [first, end): the clamped mean where both have it, the
// sample alone where only one has it.
std::vector<float> mix_sources(const std::vector<float>& a, const std::vector<float>& b, std::size_t first,
                               std::size_t end);

// "{:02}:{:02}" of minutes and seconds; minutes are not limited to two digits.
std::string format_elapsed(std::uint64_t seconds);

struct ChunkedManagerOptions {
  // Loads the session's speech detector; the default loads the Silero model for 16 kHz.
  std::function<Result<std::unique_ptr<audio_toolkit::vad::SileroModel>>(const std::filesystem::path&)>
      detector_factory;
  // Where session directories are made; the system's temporary folder when empty.
  std::filesystem::path temp_root;
  // Elapsed recording seconds and capture pause; the default uses the registered audio manager.
  std::function<std::uint64_t()> recording_elapsed;
  std::function<Status(bool paused, const OperationToken& token)> set_capture_paused;
  // Finish waits for the session's windows as long as the worker gets through them: it marks the
  // rest as gaps only when no window has finished for this long.
  std::chrono::milliseconds finish_wait_limit{std::chrono::minutes(3)};
  std::chrono::milliseconds timer_interval{std::chrono::seconds(1)};
  // Writes a window's samples to its new private file; the default writes them to disk.
  std::function<Status(const std::filesystem::path&, const std::vector<float>&)> write_window;
  // How many samples of windows that could not be written may wait in memory at once (30 min of
  // audio; recognition keeps at most about a minute waiting).
  std::size_t max_in_memory_samples = std::size_t(kSampleRate) * 60 * 30;
};

// What the user is told when a window cannot be written to disk, and when the memory that keeps
// such windows is full as well.
std::string spill_failure_message(const std::string& reason);
inline constexpr const char* kInMemoryLimitMessage =
    "Couldn\u2019t save the recording to disk, and the audio kept in memory has reached its limit. Speech from "
    "now on is marked as gaps. Free up disk space, then finish this visit to save what was recorded.";

class ChunkedTranscriptionManager final : public managers::audio::ChunkedAudioSink,
                                          public std::enable_shared_from_this<ChunkedTranscriptionManager> {
 public:
  using Options = ChunkedManagerOptions;

  // Creates the manager and starts the inference worker. `recognizer` may be null (the registered
  // `ChunkRecognizer` is then looked up for each job).
  static Result<std::shared_ptr<ChunkedTranscriptionManager>> create(
      AppHandle app, std::shared_ptr<dictation::ChunkRecognizer> recognizer, Options options = {});
  ~ChunkedTranscriptionManager() override;

  // ---- session ----
  Result<std::string> start_session(const OperationContext& context);
  Result<std::string> start_mixed_session(const OperationContext& context);
  void mark_capture_interrupted(const OperationContext& context);
  void cancel_session(const std::optional<OperationContext>& context);
  // Closes the last window, waits for every window while they keep finishing, assembles the
  // transcript and ends the session. None when the caller's operation has no session here.
  std::optional<ChunkedTranscript> finish_session(const OperationContext& context);

  // ---- feeds (ChunkedAudioSink) ----
  std::optional<std::string> add_microphone_audio(std::vector<float> samples, const OperationToken& token) override;
  std::optional<std::string> add_mixed_audio(std::vector<float> samples, bool is_call_audio,
                                             const OperationToken& token) override;
  void pause_session(const OperationToken& token) override;
  Status check_resume(const OperationToken& token) override;
  void resume_session(const OperationToken& token) override;

  // ---- exit ----
  // The system ends the program during a recording: the current session's capture counts as
  // interrupted (its transcript comes back incomplete and is kept as a recovery note). The windows
  // still queued, and those closed from now on while a window is being recognised, are not
  // recognised: they stay on disk and become
  // gaps whose audio `finish_session` keeps in the user's private folder (`kept_audio_folder`).
  // Finishing waits for the window being recognised at most `window_wait` from now and uses its
  // text; when it does not finish in time its audio is kept as well.
  void prepare_for_termination(std::chrono::milliseconds window_wait);
  void set_shutting_down() { shutting_down_.store(true); }
  bool shutting_down() const { return shutting_down_.load(); }
  void shutdown_queue() { queue_.shutdown(); }

  // ---- observers ----
  struct SessionView {
    std::string session_id;
    OperationContext context;
    std::uint32_t next_index = 0;
    std::set<std::uint32_t> submitted, completed, failed;
    std::optional<std::uint32_t> deferred_from;
    bool mixed = false, active = false, paused = false, backlog_paused = false, capture_interrupted = false;
    std::size_t microphone_buffered = 0, call_audio_buffered = 0, frame_buffered = 0;
  };
  std::optional<SessionView> session_view() const;
  std::uint32_t pending_jobs(const std::string& session_id) const { return pending_->count(session_id); }
  std::size_t queued_jobs() const { return queue_.queued_jobs(); }
  const std::filesystem::path& temp_root() const { return temp_root_; }
  // The recognizer given at creation (none: the registered one is looked up per job).
  std::shared_ptr<dictation::ChunkRecognizer> recognizer_in_use() const { return recognizer_; }

 private:
  ChunkedTranscriptionManager(AppHandle app, std::shared_ptr<dictation::ChunkRecognizer> recognizer, Options options);

  // All of these run with `session_mutex_` held and a session in the slot.
  std::optional<std::string> process_vad_frames(ChunkedSession& session, bool flush);
  std::optional<std::string> submit_speech_window(ChunkedSession& session, SpeechWindow window);
  void submit_preview(ChunkedSession& session);
  std::optional<std::string> finalize_speech_window(ChunkedSession& session);
  void close_session_jobs(ChunkedSession& session);
  // Copies the audio of `indices` as WAV files into the session's kept-audio folder; the folder
  // when at least one was kept.
  std::optional<std::filesystem::path> keep_untranscribed_audio(const ChunkedSession& session,
                                                                const std::vector<std::uint32_t>& indices);
  void start_backlog_report(ChunkedSession& session);

  // Inference worker.
  void process_job(ChunkJob job);
  // Recognises the windows of `jobs` (in order, the first one's samples given) in one pass.
  void process_together(std::vector<ChunkJob> jobs, std::vector<float> first,
                        std::chrono::steady_clock::time_point taken_at);
  // Stores a job's text (or its failure) and tells the page.
  void deliver(const ChunkJob& job, Result<std::optional<std::string>> outcome,
               std::chrono::steady_clock::time_point taken_at);
  void requeue_deferred_jobs();
  bool is_chunk_job_current(const ChunkJob& job);
  Result<std::optional<std::string>> transcribe_chunk(const ChunkJob& job, std::vector<float> samples, bool may_unload);

  void report_backlog_pause(const OperationContext& context);
  void report_audio_desync(const OperationContext& context);
  // Tells the user (once per cause and session) that windows are not written to disk.
  void report_window_store_problem(ChunkedSession& session, bool& reported, const std::string& message);
  // Frees the memory of a window held there once its recognition has ended.
  void release_in_memory_window(const ChunkJob& job);
  // One tick of the recording timer; false once the session has ended (the thread then ends).
  bool recording_timer_tick(const std::string& session_id);

  std::shared_ptr<dictation::ChunkRecognizer> recognizer() const;
  // The overlay, tray and companion the session shows itself in.
  std::shared_ptr<CompanionWindows> windows() const;
  std::uint64_t recording_elapsed() const;
  Status set_capture_paused(bool paused, const OperationToken& token) const;

  AppHandle app_;
  std::shared_ptr<dictation::ChunkRecognizer> recognizer_;
  Options options_;
  std::filesystem::path temp_root_;

  mutable std::mutex session_mutex_;
  std::optional<ChunkedSession> session_;
  std::shared_ptr<PendingJobTracker> pending_ = std::make_shared<PendingJobTracker>();
  inference_queue::InferenceQueue<ChunkJob> queue_;
  std::atomic<bool> shutting_down_{false};
  // Held around each recognition.
  std::mutex engine_mutex_;
};

}  // namespace qh::managers::chunked_transcription
