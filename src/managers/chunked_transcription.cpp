/*
 * Cuts live audio into speech windows, has a background worker recognise them and joins the texts
 * into one transcript. A single session slot, guarded by session_mutex_, holds the buffers, the
 * index sets and the results. The audio feeds fill the slot's buffers, the speech detector closes
 * windows, and each window gets an index, is stored on disk or in memory, and is queued. The
 * worker takes a job through process_job and deliver, which files the text under that index.
 * Finishing flushes the last window, waits for pending ones with the slot released, and then
 * returns either the joined text or one with marked gaps. engine_mutex_ is taken before
 * session_mutex_, and the audio manager is called with the slot released.
 */
#include "managers/chunked_transcription.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "audio_toolkit/audio/chunk_store.hpp"
#include "audio_toolkit/unicode.hpp"
#include "core/log.hpp"
#include "core/private_file.hpp"
#include "core/thread.hpp"
#include "managers/cloud_dictation_text.hpp"
#include "managers/streaming.hpp"
#include "managers/user_dir.hpp"
#include "managers/user_session.hpp"
#include "ports/companion_windows.hpp"

namespace qh::managers::chunked_transcription {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kLogTarget = "managers::chunked_transcription";

std::string trim_unicode(std::string_view text) { return std::string(audio_toolkit::unicode::trim_white_space(text)); }

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

// One sample lasts exactly 62,500 ns, so nothing is rounded: 16,000 samples give 1 s.
// window_samples divides by the same number to get the count back.
std::chrono::nanoseconds samples_to_duration(std::uint64_t samples) {
  // Nanosecond precision of samples / 16000 s.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(samples) * 62'500);
}

// Writes the samples through an 8 KiB buffer into a new private file (0600, no link followed).
Status write_samples(const fs::path& path, const std::vector<float>& samples) {
  auto fd = audio_toolkit::audio::open_private_file_for_write(path);
  if (!fd) return Err(fd.error());
  // The size is a multiple of four, so a float is not split between two flushes and the buffer
  // fills exactly after 2,048 samples.
  char buffer[8192];
  std::size_t used = 0;
  auto flush = [&]() -> Status {
    const int e = write_all(*fd, std::string_view(buffer, used));
    // Reset even when the write failed; the caller stops on the returned status.
    used = 0;
    if (e != 0) return Err(os_error(e));
    return {};
  };
  Status status;
  for (float s : samples) {
    const auto bits = std::bit_cast<std::uint32_t>(s);
    // Lowest byte first, whatever the byte order of the machine. job_samples relies on four bytes
    // per sample to detect a truncated file.
    for (int b = 0; b < 4; ++b) buffer[used++] = static_cast<char>((bits >> (8 * b)) & 0xff);
    if (used == sizeof buffer) {
      status = flush();
      if (!status) break;
    }
  }
  // Writes the last part-filled buffer, unless an earlier flush failed and its error is already
  // held in status.
  if (status) status = flush();
  // The file is closed on success and failure alike. A close error is reported only if the writes
  // went well, so the first error is the one returned.
  if (const int e = close_file(*fd); e != 0 && status) status = Err(os_error(e));
  return status;
}

// The string is written as raw bytes, which is why keep_untranscribed_audio can also store WAV
// data through it.
Status write_text_file(const fs::path& path, const std::string& text) {
  auto fd = audio_toolkit::audio::open_private_file_for_write(path);
  if (!fd) return Err(fd.error());
  Status status;
  if (const int e = write_all(*fd, text); e != 0) status = Err(os_error(e));
  close_file(*fd);
  return status;
}

// The background reports call this before and after slow steps. The order matters: the session
// pointer is dereferenced only once still_current has returned true.
bool current_and_not_stopping(const AppHandle& app, const OperationContext& context, std::string_view step) {
  auto session = app ? app.state<UserSession>() : nullptr;
  return still_current(session, context, step) && !session->is_operation_stopping();
}

ojson sequence_list(const std::vector<std::uint32_t>& values) {
  // Starting from an explicit array makes an empty list appear as [] in the event instead of null.
  ojson list = ojson::array();
  for (auto v : values) list.push_back(v);
  return list;
}

}  // namespace

// Indices count from 0 and labels from 1, so index 0 reads "segment 1". Widening before the
// addition keeps the largest 32-bit index from wrapping to 0.
std::string gap_marker(std::uint32_t index) {
  return fmt::format("[Untranscribed audio: segment {}]", std::uint64_t(index) + 1);
}

std::string kept_audio_paragraph(const fs::path& folder) {
  return fmt::format("[The audio of the untranscribed segments is kept on this device in {}]", folder.string());
}

// Only builds the path. keep_untranscribed_audio checks the user id before it creates anything
// there.
fs::path kept_audio_folder(const fs::path& app_data_dir, const std::string& user_id, const std::string& session_id) {
  return app_data_dir / std::string(user_dir::USERS_DIR) / user_id / "recordings" / ("untranscribed_" + session_id);
}

// Takes its own copy to sort, so the session's list keeps its arrival order. Results with
// sequences 1 "b" and 0 "a" give "a b"; no results give an empty string.
std::string assemble_chunk_transcript(std::vector<ChunkResult> results) {
  std::stable_sort(results.begin(), results.end(),
                   [](const ChunkResult& a, const ChunkResult& b) { return a.sequence < b.sequence; });
  std::string joined;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += results[i].text;
  }
  return trim_unicode(joined);
}

// Mixes the samples in [first, end). Where both sources have a sample the result is their average,
// 0.8 and 0.4 giving 0.6; where one has run out, the other passes at full level. The result is
// shorter than the range when both run out.
std::vector<float> mix_sources(const std::vector<float>& a, const std::vector<float>& b, std::size_t first,
                               std::size_t end) {
  std::vector<float> out;
  // The sizes are unsigned, so subtracting with end below first would ask for a huge reservation.
  out.reserve(end > first ? end - first : 0);
  for (std::size_t i = first; i < end; ++i) {
    const bool in_a = i < a.size();
    const bool in_b = i < b.size();
    if (in_a && in_b) {
      // The average of two values within -1 and 1 stays there; the clamp matters for input outside
      // that range.
      out.push_back(std::clamp((a[i] + b[i]) * 0.5f, -1.0f, 1.0f));
    } else if (in_a) {
      out.push_back(a[i]);
    } else if (in_b) {
      out.push_back(b[i]);
    }
  }
  return out;
}

// Minutes are not carried into hours: 3,725 s reads "62:05".
std::string format_elapsed(std::uint64_t seconds) { return fmt::format("{:02}:{:02}", seconds / 60, seconds % 60); }

std::string spill_failure_message(const std::string& reason) {
  return fmt::format(
      "Couldn\u2019t save the recording to disk ({}). Recording continues and its audio is kept in memory; free up "
      "disk space so the note can be saved when you finish.",
      reason);
}

// ---- creation -------------------------------------------------------------------------------------

ChunkedTranscriptionManager::ChunkedTranscriptionManager(AppHandle app,
                                                         std::shared_ptr<dictation::ChunkRecognizer> recognizer,
                                                         Options options)
    : app_(std::move(app)), recognizer_(std::move(recognizer)), options_(std::move(options)) {
  // An option left empty gets the real implementation here, so later code can call these two
  // without testing them.
  if (!options_.write_window) options_.write_window = write_samples;
  if (!options_.detector_factory) {
    options_.detector_factory = [](const fs::path& path) { return audio_toolkit::vad::load_silero_model(path, 16000); };
  }
  temp_root_ = options_.temp_root;
  if (temp_root_.empty()) {
    std::error_code ec;
    temp_root_ = fs::temp_directory_path(ec);
    // A system without a usable temporary directory still gets a root for the window files.
    if (ec) temp_root_ = "/tmp";
  }
}

Result<std::shared_ptr<ChunkedTranscriptionManager>> ChunkedTranscriptionManager::create(
    AppHandle app, std::shared_ptr<dictation::ChunkRecognizer> recognizer, Options options) {
  // The shared pointer has to exist before the worker starts, because the hooks below and the
  // later background tasks refer to the manager through weak pointers.
  auto manager = std::shared_ptr<ChunkedTranscriptionManager>(
      new ChunkedTranscriptionManager(std::move(app), std::move(recognizer), std::move(options)));
  std::weak_ptr<ChunkedTranscriptionManager> weak = manager;
  inference_queue::WorkerHooks<ChunkJob> hooks;
  // The manager owns the queue that stores these hooks. A strong pointer here would keep the
  // manager alive through its own member, so its destructor would not run.
  hooks.process = [weak](ChunkJob&& job) {
    if (auto m = weak.lock()) m->process_job(std::move(job));
  };
  // Needs nothing from the manager, so a job's files can be removed even after the manager is
  // gone.
  hooks.remove_files = [](ChunkJob& job) {
    job.remove_files();
    job.release_parts();
  };
  // A finished job may have made room in the queue, so this is the moment to bring back windows
  // that were refused earlier.
  hooks.after_job = [weak] {
    if (auto m = weak.lock()) m->requeue_deferred_jobs();
  };
  try {
    manager->queue_.start_worker(std::move(hooks));
  } catch (const std::system_error& e) {
    return Err(std::string("Could not start the inference worker: ") + e.what());
  }
  return manager;
}

// The destructor body runs before any member is destroyed, so the session slot and the pending
// counts still exist while the queue shuts down.
ChunkedTranscriptionManager::~ChunkedTranscriptionManager() { queue_.shutdown(); }

// An injected recognizer wins over the registered one. The lookup is repeated on each call, and
// the result may be null, which callers have to test.
std::shared_ptr<dictation::ChunkRecognizer> ChunkedTranscriptionManager::recognizer() const {
  if (recognizer_) return recognizer_;
  return app_ ? app_.state<dictation::ChunkRecognizer>() : nullptr;
}

std::shared_ptr<CompanionWindows> ChunkedTranscriptionManager::windows() const { return companion_windows(app_); }

// Whole seconds, rounded down: 59.9 s gives 59. Without an audio manager the answer is 0, so
// finish_session tests for one separately before it trusts this value.
std::uint64_t ChunkedTranscriptionManager::recording_elapsed() const {
  if (options_.recording_elapsed) return options_.recording_elapsed();
  auto audio = app_ ? app_.state<managers::audio::AudioRecordingManager>() : nullptr;
  if (!audio) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(audio->recording_elapsed()).count());
}

Status ChunkedTranscriptionManager::set_capture_paused(bool paused, const OperationToken& token) const {
  if (options_.set_capture_paused) return options_.set_capture_paused(paused, token);
  auto audio = app_ ? app_.state<managers::audio::AudioRecordingManager>() : nullptr;
  if (!audio) return Err(std::string("Audio recording manager unavailable"));
  return audio->set_capture_paused(paused, token);
}

// ---- session start, cancel ------------------------------------------------------------------------

Result<std::string> ChunkedTranscriptionManager::start_session(const OperationContext& context) {
  // The session is built in a local variable and the slot is locked only to install it, so loading
  // the detector and creating the directory do not hold up the audio feeds.
  if (shutting_down_.load()) return Err(std::string("Transcription is shutting down"));
  ChunkedSession session;
  session.context = context;
  session.started_at = std::chrono::steady_clock::now();
  session.last_preview_at = session.started_at;
  session.session_id = Uuid::new_v4().to_string();
  session.frame_buffer.reserve(audio_toolkit::speech_windows::kFrameSamples);

  auto rec = recognizer();
  // Without a recognizer the options stay empty: previews are then skipped and full windows are
  // queued with default options.
  if (rec) session.options = rec->recognition_options();

  const fs::path model_path = app_ ? app_.resource_path("resources/models/silero_vad_v4.onnx")
                                   : fs::path("resources/models/silero_vad_v4.onnx");
  auto detector = options_.detector_factory(model_path);
  // Returning here leaves a session that is already in the slot untouched.
  if (!detector) return Err(audio_toolkit::vad::vad_create_error(detector.error()));
  session.vad = std::move(*detector);
  session.vad_threshold = kSpeechThreshold;

  // The window files of this session live in their own private directory.
  std::error_code ec;
  fs::create_directories(temp_root_, ec);
  if (auto made = audio_toolkit::audio::HeldDirectory::create(session_directory(temp_root_, session.session_id));
      !made) {
    // Not fatal: a window that cannot be written later is held in memory by submit_speech_window.
    QH_WARN(kLogTarget, "Could not create the private window directory: {}", made.error());
  } else {
    session.directory = std::move(*made);
  }

  // Copied because the session is about to be moved into the slot, while the event, the timer and
  // the caller still need its id.
  const std::string id = session.session_id;
  {
    std::lock_guard lock(session_mutex_);
    // Tested again under the lock, since shutdown may have begun while the detector was loading.
    // The directory made above belongs to no installed session at this point, so it is removed
    // here.
    if (shutting_down_.load()) {
      remove_quietly(session_directory(temp_root_, id));
      return Err(std::string("Transcription is shutting down"));
    }
    // The slot holds one session. The jobs of the one being replaced are cancelled first, so their
    // results cannot reach the new session.
    if (session_) {
      close_session_jobs(*session_);
      session_.reset();
    }
    session_ = std::move(session);
  }
  QH_INFO(kLogTarget, "Started chunked transcription session: {}", id);

  ojson payload = ojson::object();
  payload["context"] = to_json(context);
  payload["sessionId"] = id;
  payload["startTime"] = 0;
  if (app_) app_.emit("chunked-session-started", payload);

  std::weak_ptr<ChunkedTranscriptionManager> weak = weak_from_this();
  try {
    // The thread sleeps first, so the first tick comes one interval after the start. It holds the
    // manager strongly only during a tick, not while sleeping, and ends when the manager is gone
    // or the tick returns false.
    std::thread([weak, id, interval = options_.timer_interval] {
      for (;;) {
        std::this_thread::sleep_for(interval);
        auto m = weak.lock();
        if (!m) return;
        if (!m->recording_timer_tick(id)) return;
      }
    }).detach();
  } catch (const std::system_error& e) {
    // Without the timer thread only the elapsed time display is lost; recording and transcription
    // go on.
    QH_WARN(kLogTarget, "Could not start the recording timer: {}", e.what());
  }
  return id;
}

Result<std::string> ChunkedTranscriptionManager::start_mixed_session(const OperationContext& context) {
  auto id = start_session(context);
  if (!id) return id;
  // start_session has released the lock, so the id is compared to make sure the slot still holds
  // the session just started.
  std::lock_guard lock(session_mutex_);
  if (session_ && session_->session_id == *id) session_->mixed = true;
  return id;
}

// The flag outlives this call: check_resume refuses to continue the recording, and finish_session
// reports the transcript as incomplete. A context from another operation changes nothing.
void ChunkedTranscriptionManager::mark_capture_interrupted(const OperationContext& context) {
  std::lock_guard lock(session_mutex_);
  if (session_ && session_->context == context) session_->capture_interrupted = true;
}

// The caller holds session_mutex_ and empties the slot afterwards. Anything that still needs the
// window files, such as keeping untranscribed audio, has to happen before this call.
void ChunkedTranscriptionManager::close_session_jobs(ChunkedSession& session) {
  // Set first, so a job already running finds itself outdated at its next check, before its queued
  // neighbours are removed.
  session.cancel_flag->store(true);
  queue_.cancel_session_jobs(session.session_id);
  pending_->remove(session.session_id);
  // A detector failure puts an index into failed without a submitted window, so both sets are
  // needed to cover the indices in use.
  std::set<std::uint32_t> indices = session.submitted;
  indices.insert(session.failed.begin(), session.failed.end());
  for (auto index : indices) {
    const auto paths = chunk_job_paths(temp_root_, session.session_id, index);
    remove_quietly(paths.sample);
    remove_quietly(paths.partial);
    remove_quietly(timing_path(paths.sample));
  }
  // The directory goes once it is empty; a job still running removes its own files.
  std::error_code ec;
  fs::remove(session_directory(temp_root_, session.session_id), ec);
}

// Without a context whatever session is running is cancelled. With one, only its own session is,
// so a late cancel cannot end a newer recording.
void ChunkedTranscriptionManager::cancel_session(const std::optional<OperationContext>& context) {
  std::lock_guard lock(session_mutex_);
  if (!session_) return;
  if (context && !(session_->context == *context)) return;
  QH_INFO(kLogTarget, "Cancelling chunked session {}", session_->session_id);
  // The slot is emptied last because the event still reads the session's id.
  close_session_jobs(*session_);
  ojson payload = ojson::object();
  payload["sessionId"] = session_->session_id;
  if (app_) app_.emit("chunked-session-cancelled", payload);
  session_.reset();
}

// ---- framing and windows ----------------------------------------------------------------------------

std::optional<std::string> ChunkedTranscriptionManager::process_vad_frames(ChunkedSession& session, bool flush) {
  // The caller holds session_mutex_. Whole frames are taken from the frame buffer and the
  // remainder waits for more audio; a flush takes the remainder too. The result is an error text,
  // or nothing when all went well.
  constexpr std::size_t kFrame = audio_toolkit::speech_windows::kFrameSamples;
  const std::size_t n = session.frame_buffer.size();
  // If a frame were 480 samples and 1,000 were buffered, a normal call would take 960 and leave
  // 40. A flush would take all 1,000, its third frame holding 40 samples.
  const std::size_t k = flush ? n : n - n % kFrame;
  if (k == 0) return std::nullopt;
  // Taken out of the buffer before scoring, so samples that meet a detector error are not scored
  // again by the next call.
  std::vector<float> taken(session.frame_buffer.begin(), session.frame_buffer.begin() + static_cast<std::ptrdiff_t>(k));
  session.frame_buffer.erase(session.frame_buffer.begin(),
                             session.frame_buffer.begin() + static_cast<std::ptrdiff_t>(k));

  std::array<float, kFrame> input{};
  std::optional<std::string> detector_error;
  for (std::size_t off = 0; off < k; off += kFrame) {
    const std::size_t len = std::min(kFrame, k - off);
    std::copy_n(taken.begin() + static_cast<std::ptrdiff_t>(off), len, input.begin());
    // The detector needs a full frame, so a short last one is filled up with silence, which also
    // clears the previous frame's samples. The segmenter below gets only the real length.
    std::fill(input.begin() + static_cast<std::ptrdiff_t>(len), input.end(), 0.0f);
    if (!session.vad) {
      detector_error = "Speech detector unavailable";
      break;
    }
    auto probability = session.vad->speech_probability(input);
    if (!probability) {
      detector_error = audio_toolkit::vad::silero_vad_error(probability.error());
      break;
    }
    // A probability that is not a number counts as silence.
    const bool speech = !std::isnan(*probability) && *probability > session.vad_threshold;
    auto window = session.segmenter.push(std::span<const float>(taken.data() + off, len), speech);
    if (window) {
      if (auto failed = submit_speech_window(session, std::move(*window))) return failed;
    }
  }
  if (detector_error) {
    // The speech collected before the failure is submitted first, so it takes the lower index.
    // With next_index 4 it becomes window 4, the unscored audio becomes gap 5, and the next window
    // is 6.
    auto [window, held_speech] = session.segmenter.flush();
    if (!window.samples.empty() && held_speech) (void)submit_speech_window(session, std::move(window));
    // This index stands for audio that was never submitted. Being in failed, it shows up as a gap
    // marker at the right place in the transcript.
    session.failed.insert(session.next_index);
    session.next_index += 1;
    return detector_error;
  }
  return std::nullopt;
}

std::optional<std::string> ChunkedTranscriptionManager::submit_speech_window(ChunkedSession& session,
                                                                             SpeechWindow window) {
  // The index is used up before anything can fail, so a lost window leaves a gap in its own place
  // and does not shift later ones.
  const std::uint32_t index = session.next_index;
  session.next_index += 1;
  session.submitted.insert(index);
  // Read before the padding lengthens the window, so the stored timing covers the real audio only.
  const std::uint64_t end_position = window.end_sample();
  if (window.samples.size() < kPadBelowSamples) window.samples.resize(kPaddedWindowSamples, 0.0f);

  const auto paths = chunk_job_paths(temp_root_, session.session_id, index);
  const JobTiming timing{samples_to_duration(window.start_sample), samples_to_duration(end_position)};
  // Written under the partial name and then renamed, so a file under the sample name has all its
  // bytes. The timing goes to disk as well, because requeue_deferred_jobs rebuilds a job from
  // these two files.
  Status written = options_.write_window(paths.partial, window.samples);
  if (written) {
    std::error_code ec;
    fs::rename(paths.partial, paths.sample, ec);
    if (ec) written = Err(ec.message());
  }
  if (written) written = write_text_file(timing_path(paths.sample), job_timing_to_json(timing));
  JobAudio audio = PersistedAudio{paths.sample, timing};
  if (!written) {
    // The disk refused the window (full, say): its audio waits in memory instead, within a bound.
    remove_quietly(paths.partial);
    // The failure may have come at the write, the rename or the timing file, so whatever exists
    // under each of the three names is removed.
    remove_quietly(paths.sample);
    remove_quietly(timing_path(paths.sample));
    // Reaching the bound exactly is allowed. With a limit of 1,000,000 samples and 900,000 held, a
    // window of 100,000 is kept and one of 100,001 is refused.
    if (session.in_memory_samples + window.samples.size() > options_.max_in_memory_samples) {
      QH_ERROR(kLogTarget, "Speech window {} of session {} could not be written ({}) nor kept in memory", index,
               session.session_id, written.error());
      // The window is lost, but its index remains in submitted and failed, so the final text shows
      // a gap for it.
      session.failed.insert(index);
      report_window_store_problem(session, session.memory_limit_reported, kInMemoryLimitMessage);
      return written.error();
    }
    QH_ERROR(kLogTarget, "Speech window {} of session {} could not be written ({}); it is kept in memory", index,
             session.session_id, written.error());
    // The size has to be added before the next line moves the samples away.
    session.in_memory_samples += window.samples.size();
    HeldAudio held{std::make_shared<const std::vector<float>>(std::move(window.samples)), timing};
    // The session and the job share one buffer, so holding the window costs its memory once. The
    // session's entry also lets a deferred job be rebuilt without a file.
    session.in_memory.emplace(index, held);
    audio = std::move(held);
    report_window_store_problem(session, session.spill_failure_reported, spill_failure_message(written.error()));
  }

  // Ending: a window is still recognised only when nothing of the session is under way.
  if (session.terminating && pending_->count(session.session_id) > 0) {
    // Submitted but not completed, the window becomes a gap at the finish, and its stored audio
    // can then be kept for the user.
    session.held_back.insert(index);
    return std::nullopt;
  }
  // Counted once per window. A deferred window keeps this count while it waits, which is why
  // requeue_deferred_jobs builds its guard without adding again.
  pending_->add(session.session_id);
  // Announced before the job is queued, so the part is expected before its text can arrive through
  // on_chunk_transcribed.
  if (app_) {
    if (auto streaming = app_.state<streaming::StreamingManager>())
      streaming->note_expected_part(session.context, index);
  }
  ChunkJob job(session.session_id, session.context, session.options.value_or(RecognitionOptions{}), std::move(audio),
               PendingJobGuard(session.session_id, pending_), session.cancel_flag, index);

  // Once one window has been put off, later ones wait behind it even if the queue has room again.
  // This keeps them in order and lets a single index describe the whole backlog.
  if (session.deferred_from) {
    job.keep_on_disk();
    start_backlog_report(session);
    return std::nullopt;
  }
  auto offered = queue_.try_enqueue(std::move(job));
  if (auto* refused = std::get_if<inference_queue::Refused<ChunkJob>>(&offered)) {
    // Marks the first waiting window; everything from here up to next_index is brought back by
    // requeue_deferred_jobs.
    session.deferred_from = index;
    refused->job.keep_on_disk();
    start_backlog_report(session);
    return std::nullopt;
  }
  // This window got in but took the last place, so capture is paused now, before the next one is
  // refused.
  if (std::get<inference_queue::Accepted>(offered).full) start_backlog_report(session);
  return std::nullopt;
}

// Runs once per backlog, until resume_session clears the flag. The caller holds the session slot,
// so the pause itself is handed to another thread: it goes through the audio manager, whose locks
// come before the slot.
void ChunkedTranscriptionManager::start_backlog_report(ChunkedSession& session) {
  if (session.backlog_paused) return;
  session.backlog_paused = true;
  QH_WARN(kLogTarget,
          "Transcription of session {} fell behind ({} speech windows waiting); capture pauses until it catches up",
          session.session_id, pending_->count(session.session_id));
  if (!app_) return;
  std::weak_ptr<ChunkedTranscriptionManager> weak = weak_from_this();
  app_.runtime().spawn_blocking([weak, context = session.context] {
    if (auto m = weak.lock()) m->report_backlog_pause(context);
  });
}

void ChunkedTranscriptionManager::report_window_store_problem(ChunkedSession& session, bool& reported,
                                                              const std::string& message) {
  // The reference points at one of the session's two flags, so each kind of problem is reported
  // once per session however many windows it affects.
  if (reported || !app_) return;
  reported = true;
  // Reported off the session slot: the companion is refreshed, and it asks the managers.
  app_.runtime().spawn_blocking([windows = windows(), app = app_, context = session.context, message] {
    // Checked when the task runs, not when it was queued, since the recording may have ended in
    // between.
    if (current_and_not_stopping(app, context, "the window store's problem")) {
      (void)windows->report_recording_error(app, context, message);
    }
  });
}

// Offers provisional text for the window still being filled. During a backlog previews are
// skipped, leaving the recognizer to the waiting windows.
void ChunkedTranscriptionManager::submit_preview(ChunkedSession& session) {
  if (session.backlog_paused) return;
  const auto now = std::chrono::steady_clock::now();
  // Needs the interval to have passed and some speech in the buffer; the next line also asks for a
  // minimum length. The preview time is updated only when a preview is really submitted.
  if (now - session.last_preview_at < kPreviewInterval || !session.segmenter.has_speech()) return;
  if (session.segmenter.buffered() < audio_toolkit::speech_windows::kMinWindowSamples) return;
  if (!session.options) return;
  session.last_preview_at = now;
  // Carries the index the open window will get. When that window closes, next_index moves on and
  // is_chunk_job_current discards the preview. Without a pending guard it is not counted, so
  // finishing does not wait for it.
  ChunkJob job(session.session_id, session.context, *session.options, InMemoryAudio{session.segmenter.buffer()},
               std::nullopt, session.cancel_flag, session.next_index);
  queue_.submit_preview(std::move(job));
}

// Closes the open window at a pause or at the finish; the caller holds session_mutex_. In a mixed
// session, whatever one source has beyond the other goes in unmixed, so its last words are not
// lost.
std::optional<std::string> ChunkedTranscriptionManager::finalize_speech_window(ChunkedSession& session) {
  if (session.mixed) {
    const std::size_t longer = std::max(session.microphone_buffer.size(), session.call_audio_buffer.size());
    auto mixed = mix_sources(session.microphone_buffer, session.call_audio_buffer, 0, longer);
    session.frame_buffer.insert(session.frame_buffer.end(), mixed.begin(), mixed.end());
    session.microphone_buffer.clear();
    session.call_audio_buffer.clear();
  }
  if (auto failed = process_vad_frames(session, true)) return failed;
  auto [window, held_speech] = session.segmenter.flush();
  // A remainder without speech is dropped without using an index, so it leaves no gap.
  if (!window.samples.empty() && held_speech) return submit_speech_window(session, std::move(window));
  return std::nullopt;
}

// ---- live feeds -------------------------------------------------------------------------------------

std::optional<std::string> ChunkedTranscriptionManager::add_microphone_audio(std::vector<float> samples,
                                                                             const OperationToken& token) {
  bool mixed = false;
  {
    std::lock_guard lock(session_mutex_);
    // Only the mode is read here. The lock has to be released before add_mixed_audio, which takes
    // it itself.
    mixed = session_ && session_->mixed;
  }
  if (mixed) return add_mixed_audio(std::move(samples), false, token);

  std::lock_guard lock(session_mutex_);
  // The session may have changed since the first lock, so everything is tested again. The token
  // keeps late samples of an earlier recording out of this one, and samples arriving during a
  // pause are dropped.
  if (!session_ || !session_->active || session_->paused || session_->mixed ||
      session_->context.operation_id != token) {
    return std::nullopt;
  }
  auto& s = *session_;
  s.frame_buffer.insert(s.frame_buffer.end(), samples.begin(), samples.end());
  if (auto failed = process_vad_frames(s, false)) return failed;
  // After the framing, so the preview uses the index and buffer left once finished windows have
  // been cut off.
  submit_preview(s);
  return std::nullopt;
}

std::optional<std::string> ChunkedTranscriptionManager::add_mixed_audio(std::vector<float> samples, bool is_call_audio,
                                                                        const OperationToken& token) {
  std::lock_guard lock(session_mutex_);
  if (!session_ || !session_->active || session_->paused || session_->context.operation_id != token ||
      !session_->mixed) {
    return std::nullopt;
  }
  auto& s = *session_;
  auto& target = is_call_audio ? s.call_audio_buffer : s.microphone_buffer;
  // The inner minimum keeps the unsigned subtraction from wrapping. If the limit were 1,000
  // samples with 900 buffered, a delivery of 300 would add 100 and the rest would be dropped.
  const std::size_t room = kMaxSourceLead - std::min(kMaxSourceLead, target.size());
  const std::size_t take = std::min(room, samples.size());
  target.insert(target.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
  // Noted before mixing shortens the buffer, because the check further down asks whether this
  // delivery filled it.
  const std::size_t filled = target.size();

  // Only the stretch both sources have is mixed. With 500 microphone and 300 call samples, 300 are
  // mixed and 200 microphone samples wait for their counterpart.
  const std::size_t m = std::min(s.microphone_buffer.size(), s.call_audio_buffer.size());
  if (m > 0) {
    auto mixed = mix_sources(s.microphone_buffer, s.call_audio_buffer, 0, m);
    s.microphone_buffer.erase(s.microphone_buffer.begin(),
                              s.microphone_buffer.begin() + static_cast<std::ptrdiff_t>(m));
    s.call_audio_buffer.erase(s.call_audio_buffer.begin(),
                              s.call_audio_buffer.begin() + static_cast<std::ptrdiff_t>(m));
    s.frame_buffer.insert(s.frame_buffer.end(), mixed.begin(), mixed.end());
  }
  auto failed = process_vad_frames(s, false);
  if (!failed) submit_preview(s);

  // One source has run ahead by the full limit. The session is paused at once under the lock, so
  // later deliveries are dropped while the report runs on another thread, and the interrupted flag
  // rules out resuming.
  if (filled == kMaxSourceLead) {
    s.paused = true;
    s.capture_interrupted = true;
    if (app_) {
      std::weak_ptr<ChunkedTranscriptionManager> weak = weak_from_this();
      app_.runtime().spawn_blocking([weak, context = s.context] {
        if (auto m2 = weak.lock()) m2->report_audio_desync(context);
      });
    }
  }
  return failed;
}

// ---- pause, resume, reports, timer --------------------------------------------------------------------

void ChunkedTranscriptionManager::pause_session(const OperationToken& token) {
  std::lock_guard lock(session_mutex_);
  if (!session_ || session_->context.operation_id != token) return;
  auto& s = *session_;
  s.paused = true;
  // The shorter source is filled with silence so that both end at the pause and nothing is matched
  // with audio from after it. Unlike at the finish, the tail is averaged with zero: a lone 0.6
  // becomes 0.3.
  if (s.mixed) {
    const std::size_t longer = std::max(s.microphone_buffer.size(), s.call_audio_buffer.size());
    s.microphone_buffer.resize(longer, 0.0f);
    s.call_audio_buffer.resize(longer, 0.0f);
  }
  // Closing the window here keeps speech from before and after the pause apart. An error needs
  // only a log entry, because the window concerned is already in the failed set.
  if (auto failed = finalize_speech_window(s)) {
    QH_ERROR(kLogTarget, "Could not finish paused speech window: {}", *failed);
  }
}

// Changes nothing. It has to be asked before resume_session, which clears the pause without
// repeating these tests.
Status ChunkedTranscriptionManager::check_resume(const OperationToken& token) {
  std::lock_guard lock(session_mutex_);
  if (!session_ || session_->context.operation_id != token) return Err(std::string("This recording has changed"));
  if (session_->capture_interrupted) {
    return Err(std::string(
        "Audio capture was interrupted. Finish this visit to preserve the transcript, then start a new recording."));
  }
  // The flag stays set after the queue has emptied; an empty pending count is enough to allow the
  // resume, and resume_session then clears the flag.
  if (session_->backlog_paused && pending_->count(session_->session_id) > 0) {
    return Err(std::string("Transcription is still catching up. Wait for processing to finish, then resume."));
  }
  return {};
}

void ChunkedTranscriptionManager::resume_session(const OperationToken& token) {
  std::lock_guard lock(session_mutex_);
  if (!session_ || session_->context.operation_id != token) return;
  session_->paused = false;
  session_->backlog_paused = false;
}

// Runs on a background thread without the slot. The session is checked again after the pause,
// since the operation may have ended meanwhile. A failed pause is logged, and the user is still
// shown the backlog state.
void ChunkedTranscriptionManager::report_backlog_pause(const OperationContext& context) {
  if (!current_and_not_stopping(app_, context, "the backlog pause")) return;
  const Status paused = set_capture_paused(true, context.operation_id);
  if (!current_and_not_stopping(app_, context, "the backlog pause's notice")) return;
  auto windows = this->windows();
  windows->companion_set_backlog_paused(app_, context, true);
  windows->set_tray_state(app_, TrayIconState::Paused);
  if (!paused) QH_WARN(kLogTarget, "Backlog pause reported: {}", paused.error());
  windows->refresh_companion(app_);
}

// The session already dropped further audio when this was scheduled; here the capture itself is
// paused and the user told. The second check avoids showing the notice for an operation that has
// since ended.
void ChunkedTranscriptionManager::report_audio_desync(const OperationContext& context) {
  if (!current_and_not_stopping(app_, context, "the desync pause")) return;
  (void)set_capture_paused(true, context.operation_id);
  if (!current_and_not_stopping(app_, context, "the desync notice")) return;
  auto windows = this->windows();
  (void)windows->report_recording_error(app_, context,
                                        "Audio sources stopped staying in sync. Recording is paused. Finish this visit "
                                        "to save an incomplete transcript with marked gaps.");
  windows->set_tray_state(app_, TrayIconState::Paused);
}

bool ChunkedTranscriptionManager::recording_timer_tick(const std::string& session_id) {
  {
    std::lock_guard lock(session_mutex_);
    // Returning false ends the timer thread, so a finished or replaced session stops its own
    // timer. A paused session keeps ticking, and the recording clock leaves out paused time.
    if (!session_ || !session_->active || session_->session_id != session_id) return false;
  }
  // The audio manager is asked with the slot released: its pause path takes its own locks first
  // and then this manager's slot, so holding the slot here would invert that order.
  const std::uint64_t elapsed = recording_elapsed();
  const std::string formatted = format_elapsed(elapsed);
  ojson payload = ojson::object();
  payload["elapsed"] = elapsed;
  payload["formatted"] = formatted;
  payload["sessionId"] = session_id;
  auto windows = this->windows();
  windows->emit_recording_timer(app_, payload);
  (void)windows->set_tray_title(app_, formatted);
  return true;
}

// ---- inference worker -------------------------------------------------------------------------------

bool ChunkedTranscriptionManager::is_chunk_job_current(const ChunkJob& job) {
  // The flag is tested first because it needs no lock. The rest takes session_mutex_, so this must
  // not be called while holding it; still_current is asked after it is released.
  if (job.cancel_flag()->load()) return false;
  {
    std::lock_guard lock(session_mutex_);
    if (!session_ || !session_->active) return false;
    if (job.session_id() != session_->session_id || !(job.context() == session_->context)) return false;
    // A preview is outdated as soon as its window has been submitted and next_index has moved past
    // it.
    if (job.is_preview() && job.index() != session_->next_index) return false;
  }
  return still_current(app_ ? app_.state<UserSession>() : nullptr, job.context(), "a speech window's recognition");
}

Result<std::optional<std::string>> ChunkedTranscriptionManager::transcribe_chunk(const ChunkJob& job,
                                                                                 std::vector<float> samples,
                                                                                 bool may_unload) {
  // An empty optional means the job is outdated, and deliver then drops it silently. That differs
  // from an empty text, which means the window held no words.
  if (!is_chunk_job_current(job)) return std::optional<std::string>();
  // One recognition runs at a time. Waiting for the engine may take long, so the job is checked
  // again once the lock is held.
  std::lock_guard engine(engine_mutex_);
  if (!is_chunk_job_current(job)) return std::optional<std::string>();
  auto rec = recognizer();
  if (!rec) return Err(std::string("Speech recognition is unavailable"));
  // The callback lets the recognizer ask whether the work is still wanted. It takes session_mutex_
  // while engine_mutex_ is held, so code holding the slot must not wait for the engine.
  auto answer = rec->transcribe(std::move(samples), job.options(), may_unload,
                                [this, &job] { return is_chunk_job_current(job); });
  // An answer for an outdated job is discarded, even if it is an error, so a cancelled recording
  // does not report a failure.
  if (!is_chunk_job_current(job)) return std::optional<std::string>();
  return answer;
}

namespace {

Result<std::vector<float>> job_samples(const ChunkJob& job) {
  if (const auto* memory = std::get_if<InMemoryAudio>(&job.audio())) return memory->samples;
  // Copied, not moved: the session shares this buffer and may still need it to keep the audio at
  // the finish.
  if (const auto* held = std::get_if<HeldAudio>(&job.audio())) return *held->samples;
  const auto& persisted = std::get<PersistedAudio>(job.audio());
  auto bytes = read_file_nofollow(persisted.sample_path);
  if (!bytes) return Err(fmt::format("{} (os error {})", bytes.error().reason(), bytes.error().code));
  // A sample takes four bytes, so a file of 10 bytes, for example, was cut short and is refused as
  // a whole.
  if (bytes->size() % 4 != 0) return Err(std::string("Incomplete persisted audio"));
  return bytes_to_samples(*bytes);
}

// The samples a queued window holds: its span, or the padded length of a short one.
std::size_t window_samples(const ChunkJob& job) {
  const auto span = job.queued_span();
  // Works from the timing, so no file is read just to see whether a window fits. A span of 2 s is
  // 2,000,000,000 / 62,500 = 32,000 samples.
  const auto samples = static_cast<std::size_t>(span.count() / 62'500);
  return samples < kPadBelowSamples ? std::max(samples, kPaddedWindowSamples) : samples;
}

}  // namespace

void ChunkedTranscriptionManager::process_job(ChunkJob job) {
  if (!is_chunk_job_current(job)) return;
  const auto taken_at = std::chrono::steady_clock::now();
  auto samples = job_samples(job);
  // The windows waiting behind this one are recognised with it in one pass, as far as they fit.
  if (samples && !job.is_preview()) {
    auto rec = recognizer();
    if (rec && rec->recognises_together(job.options())) {
      std::size_t joined = samples->size();
      // joined grows only when a window is accepted. If the gap were 1,000 and the limit 100,000,
      // then 50,000 followed by 30,000 would make 81,000, and another 30,000 would be refused at
      // 112,000.
      auto following = queue_.take_following(job.session_id(), [&joined](const ChunkJob& next) {
        if (next.is_preview()) return false;
        const std::size_t grown = joined + kTogetherGapSamples + window_samples(next);
        if (grown > kTogetherMaxSamples) return false;
        joined = grown;
        return true;
      });
      if (!following.empty()) {
        std::vector<ChunkJob> jobs;
        // The current job goes first, so that it lines up with the samples already loaded for it.
        // It is moved from here, which is why the branch returns.
        jobs.push_back(std::move(job));
        for (auto& next : following) jobs.push_back(std::move(next));
        process_together(std::move(jobs), std::move(*samples), taken_at);
        return;
      }
    }
  }
  Result<std::optional<std::string>> outcome =
      samples ? transcribe_chunk(job, std::move(*samples), !job.is_preview()) : Err(samples.error());
  deliver(job, std::move(outcome), taken_at);
}

void ChunkedTranscriptionManager::process_together(std::vector<ChunkJob> jobs, std::vector<float> first,
                                                   std::chrono::steady_clock::time_point taken_at) {
  // Each outcome starts as "outdated", so a job that gets no answer below is dropped quietly by
  // deliver instead of being marked as failed.
  std::vector<Result<std::optional<std::string>>> outcomes(jobs.size(), std::optional<std::string>());
  std::vector<std::vector<float>> windows;
  // Maps a loaded window back to its job, since unreadable ones are left out. With three jobs and
  // the second unreadable it holds 0 and 2, and the second text goes to the third job.
  std::vector<std::size_t> members;
  windows.push_back(std::move(first));
  members.push_back(0);
  for (std::size_t i = 1; i < jobs.size(); ++i) {
    auto samples = job_samples(jobs[i]);
    if (!samples) {
      outcomes[i] = Err(samples.error());
      continue;
    }
    windows.push_back(std::move(*samples));
    members.push_back(i);
  }
  Result<std::optional<std::vector<std::string>>> answer = std::optional<std::vector<std::string>>();
  // The jobs were taken from the same session, so the first one is asked on behalf of the whole
  // pass.
  if (is_chunk_job_current(jobs[0])) {
    // This lock ends with its block. The fallback below calls transcribe_chunk, which takes the
    // same lock itself.
    std::lock_guard engine(engine_mutex_);
    auto rec = recognizer();
    if (!rec) {
      answer = Err(std::string("Speech recognition is unavailable"));
    } else if (is_chunk_job_current(jobs[0])) {
      answer =
          rec->transcribe_together(windows, jobs[0].options(), [this, &jobs] { return is_chunk_job_current(jobs[0]); });
    }
  }
  // Texts are matched to windows by position, so the counts must agree. An empty optional, meaning
  // outdated, matches neither branch: the windows are not tried again and the outcomes stay empty.
  if (answer && *answer && (*answer)->size() == members.size()) {
    for (std::size_t k = 0; k < members.size(); ++k) outcomes[members[k]] = std::optional<std::string>((**answer)[k]);
  } else if (!answer || *answer) {
    // The pass failed (or answered for other windows): each window is recognised on its own, so a
    // failure marks only the window that fails.
    QH_WARN(kLogTarget, "Recognising {} speech windows together failed ({}); recognising them one by one",
            members.size(), answer ? std::string("wrong number of texts") : answer.error());
    for (std::size_t k = 0; k < members.size(); ++k) {
      outcomes[members[k]] = transcribe_chunk(jobs[members[k]], std::move(windows[k]), true);
    }
  }
  for (std::size_t i = 0; i < jobs.size(); ++i) deliver(jobs[i], std::move(outcomes[i]), taken_at);
}

void ChunkedTranscriptionManager::deliver(const ChunkJob& job, Result<std::optional<std::string>> outcome,
                                          std::chrono::steady_clock::time_point taken_at) {
  // Checked first, so an outdated job changes neither the session nor the windows.
  if (!is_chunk_job_current(job)) return;
  if (outcome && !*outcome) return;
  if (!job.is_preview()) release_in_memory_window(job);
  if (!outcome) {
    QH_ERROR(kLogTarget, "Inference failed for sequence {}: {}", job.index(), outcome.error());
    if (job.is_preview()) {
      windows()->companion_flag_preview_error(app_, job.context());
    } else {
      std::lock_guard lock(session_mutex_);
      // The index also remains in submitted without being completed, so the finish lists it as
      // both failed and missing.
      if (session_ && session_->session_id == job.session_id()) session_->failed.insert(job.index());
    }
    return;
  }
  const std::string text = trim_unicode(**outcome);
  if (job.is_preview()) {
    windows()->companion_push_transcript_segment(app_, job.context(), job.index(), text, false);
    return;
  }

  std::uint32_t total = 0;
  bool stored = false;
  {
    std::lock_guard lock(session_mutex_);
    // Tested once more under the lock that guards the write, because the earlier check released it
    // and the session may have been replaced since.
    if (session_ && session_->active && session_->session_id == job.session_id() &&
        session_->context == job.context() && !session_->cancel_flag->load()) {
      if (text.empty()) {
        // A window of silence yields no words: that is not a failure and leaves no gap.
        session_->submitted.erase(job.index());
        session_->silent.insert(job.index());
      } else if (session_->completed.insert(job.index()).second) {
        const auto timing = job.timing();
        session_->results.push_back(ChunkResult{text, timing.start, timing.end, job.index()});
        total = static_cast<std::uint32_t>(session_->results.size());
        stored = true;
      }
    }
  }
  // Silent and repeated windows stop here. The events below are sent with the slot released, after
  // one more check that the job still counts.
  if (!stored) return;
  if (!is_chunk_job_current(job)) return;

  ojson payload = ojson::object();
  payload["context"] = to_json(job.context());
  payload["sequence"] = job.index();
  payload["sessionId"] = job.session_id();
  payload["text"] = text;
  payload["totalChunks"] = total;
  // Measured from when the worker took the job, so time in the queue is left out. Windows
  // recognised together share that start, and each reports the time of the whole pass.
  payload["transcriptionTime"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - taken_at).count();
  if (app_) app_.emit("chunk-transcribed", payload);
  windows()->companion_push_transcript_segment(app_, job.context(), job.index(), text, true);
  if (app_) {
    if (auto streaming = app_.state<streaming::StreamingManager>()) {
      streaming->on_chunk_transcribed(job.context(), job.index(), text);
    }
  }
}

// Makes room under the in-memory limit once a window has its outcome. The job still shares the
// buffer, so the memory itself is freed when the job ends.
void ChunkedTranscriptionManager::release_in_memory_window(const ChunkJob& job) {
  if (!std::holds_alternative<HeldAudio>(job.audio())) return;
  std::lock_guard lock(session_mutex_);
  if (!session_ || session_->session_id != job.session_id()) return;
  auto it = session_->in_memory.find(job.index());
  if (it == session_->in_memory.end()) return;
  // The minimum keeps the unsigned total from wrapping below zero.
  session_->in_memory_samples -= std::min(session_->in_memory_samples, it->second.samples->size());
  session_->in_memory.erase(it);
}

// Called after each job. Puts deferred windows back in index order until the queue refuses one or
// the backlog is used up. It does not end the capture pause; that takes resume_session.
void ChunkedTranscriptionManager::requeue_deferred_jobs() {
  std::lock_guard lock(session_mutex_);
  if (!session_ || session_->cancel_flag->load()) return;
  auto& s = *session_;
  while (s.deferred_from) {
    std::uint32_t i = *s.deferred_from;
    if (i >= s.next_index) {
      s.deferred_from.reset();
      break;
    }
    bool caught_up = false;
    // Failed windows have nothing to recognise. With deferred_from 5, next_index 8 and window 5
    // failed, the loop moves to 6, queues 6 and 7, and clears the marker at 8.
    while (s.failed.contains(i)) {
      i += 1;
      s.deferred_from = i;
      if (i >= s.next_index) {
        s.deferred_from.reset();
        caught_up = true;
        break;
      }
    }
    if (caught_up) break;

    const auto paths = chunk_job_paths(temp_root_, s.session_id, i);
    Result<JobTiming> timing = Err(std::string());
    // A window held in memory has no files, so its timing comes from the session. Otherwise the
    // timing file is read, and a negative span or one above 60 s is rejected as damaged.
    if (auto held = s.in_memory.find(i); held != s.in_memory.end()) {
      timing = held->second.timing;
    } else if (auto text = read_file_nofollow(timing_path(paths.sample), 4096); !text) {
      timing = Err(fmt::format("{} (os error {})", text.error().reason(), text.error().code));
    } else {
      timing = parse_job_timing(*text);
      if (timing && (timing->end < timing->start || timing->end - timing->start > std::chrono::seconds(60))) {
        timing = Err(std::string("Invalid deferred audio duration"));
      }
    }
    if (!timing) {
      QH_ERROR(kLogTarget, "Could not recover queued audio descriptor: {}", timing.error());
      s.failed.insert(i);
      // No job was built, so no guard will give back the count added at submission. Without this
      // the finish would keep waiting for a window that cannot come.
      pending_->release(s.session_id);
      s.deferred_from = i + 1;
      continue;
    }
    JobAudio audio = PersistedAudio{paths.sample, *timing};
    if (auto held = s.in_memory.find(i); held != s.in_memory.end()) audio = held->second;
    ChunkJob job(s.session_id, s.context, s.options.value_or(RecognitionOptions{}), std::move(audio),
                 PendingJobGuard(s.session_id, pending_), s.cancel_flag, i);
    auto offered = queue_.try_enqueue(std::move(job));
    if (auto* refused = std::get_if<inference_queue::Refused<ChunkJob>>(&offered)) {
      // The window stays stored and deferred_from still points at it, so the next finished job
      // tries it again.
      refused->job.keep_on_disk();
      break;
    }
    s.deferred_from = i + 1;
  }
}

// ---- finish -------------------------------------------------------------------------------------------

void ChunkedTranscriptionManager::prepare_for_termination(std::chrono::milliseconds window_wait) {
  // Declared outside the locked block so that the jobs are destroyed after the slot has been
  // released.
  std::vector<ChunkJob> held;
  {
    std::lock_guard lock(session_mutex_);
    if (session_) {
      auto& s = *session_;
      // Makes the finish treat the transcript as incomplete and keeps the recording from being
      // resumed, while terminating limits which later windows are still recognised.
      s.capture_interrupted = true;
      s.terminating = true;
      // The waiting windows stay on disk and no longer count as pending: finishing then waits only
      // for the window being recognised.
      held = queue_.take_session_jobs(s.session_id);
      for (auto& job : held) {
        job.keep_on_disk();
        s.held_back.insert(job.index());
        pending_->release(s.session_id);
      }
      // Deferred windows are in no queue, so they are collected by index. Failed ones are skipped
      // because they no longer hold a pending count, and releasing again would upset the total.
      if (s.deferred_from) {
        for (std::uint32_t i = *s.deferred_from; i < s.next_index; ++i) {
          if (s.failed.contains(i) || !s.submitted.contains(i)) continue;
          s.held_back.insert(i);
          pending_->release(s.session_id);
        }
        // Cleared so that requeue_deferred_jobs does not put these windows back when the running
        // job ends.
        s.deferred_from.reset();
      }
    }
  }
  held.clear();
  // Sets a deadline for waiting on pending windows, which is why this has to run before
  // finish_session. It applies even when no session is open.
  pending_->cap_waits(std::chrono::steady_clock::now() + window_wait);
}

std::optional<fs::path> ChunkedTranscriptionManager::keep_untranscribed_audio(
    const ChunkedSession& session, const std::vector<std::uint32_t>& indices) {
  if (indices.empty() || !app_) return std::nullopt;
  const fs::path folder = kept_audio_folder(app_.app_data_dir(), session.context.user_id, session.session_id);
  // The id is part of the folder path, so it is checked before anything is created on disk.
  if (auto valid = user_dir::check_user_id(session.context.user_id); !valid) {
    QH_ERROR(kLogTarget, "Could not keep the untranscribed audio of session {}: {}", session.session_id, valid.error());
    return std::nullopt;
  }
  if (auto made = user_dir::ensure_private_dir(folder); !made) {
    QH_ERROR(kLogTarget, "Could not keep the untranscribed audio of session {}: {}", session.session_id, made.error());
    return std::nullopt;
  }
  std::size_t kept = 0;
  for (auto index : indices) {
    std::vector<float> samples;
    // Memory comes first, since a window held there has no file. A window that cannot be kept is
    // skipped, and the others are still tried.
    if (auto held = session.in_memory.find(index); held != session.in_memory.end()) {
      samples = *held->second.samples;
    } else {
      const auto paths = chunk_job_paths(temp_root_, session.session_id, index);
      // Moved aside first: a job still running removes its own files when it ends.
      const fs::path aside = fs::path(paths.sample).concat(".kept");
      std::error_code ec;
      fs::rename(paths.sample, aside, ec);
      if (ec) {
        // A missing file is expected for a gap without stored audio, such as a detector failure,
        // so it is passed over without an error.
        if (ec != std::errc::no_such_file_or_directory) {
          QH_ERROR(kLogTarget, "Could not keep the audio of segment {}: {}", std::uint64_t(index) + 1, ec.message());
        }
        continue;
      }
      auto bytes = read_file_nofollow(aside);
      // Removed whether or not the read worked; the renamed file is no longer under a name that
      // the session's cleanup would find.
      remove_quietly(aside);
      if (!bytes || bytes->size() % 4 != 0) {
        QH_ERROR(kLogTarget, "Could not keep the audio of segment {}: its window file is unreadable",
                 std::uint64_t(index) + 1);
        continue;
      }
      samples = bytes_to_samples(*bytes);
    }
    const auto wav = cloud_dictation::encode_wav_pcm16(samples, kSampleRate);
    const fs::path target = folder / fmt::format("segment_{}.wav", std::uint64_t(index) + 1);
    if (auto written = write_text_file(target, std::string(wav.begin(), wav.end())); !written) {
      QH_ERROR(kLogTarget, "Could not keep the audio of segment {}: {}", std::uint64_t(index) + 1, written.error());
      remove_quietly(target);
      continue;
    }
    ++kept;
  }
  if (kept == 0) {
    std::error_code ec;
    // This removal only succeeds on an empty folder, so audio already kept there survives.
    fs::remove(folder, ec);
    return std::nullopt;
  }
  QH_WARN(kLogTarget, "Kept the audio of {} untranscribed speech windows of session {} in {}", kept, session.session_id,
          folder.string());
  return folder;
}

std::optional<ChunkedTranscript> ChunkedTranscriptionManager::finish_session(const OperationContext& context) {
  std::string session_id;
  {
    std::unique_lock lock(session_mutex_);
    if (!session_ || !(session_->context == context)) return std::nullopt;
    auto user_session = app_ ? app_.state<UserSession>() : nullptr;
    // The user or operation has changed, so the session is dropped without a transcript or an
    // event.
    if (!still_current(user_session, context, "the session's finish")) {
      close_session_jobs(*session_);
      session_.reset();
      return std::nullopt;
    }
    session_id = session_->session_id;
    // The last open window is submitted here and so is part of the wait below. If that fails, the
    // failed set makes the transcript incomplete and the finish goes on.
    if (auto failed = finalize_speech_window(*session_)) {
      QH_WARN(kLogTarget, "Failed to finalize speech window: {}", *failed);
    }
  }
  // Asked with the slot released (the audio manager's locks come before the slot).
  std::uint64_t duration = 0;
  const bool have_audio = options_.recording_elapsed || (app_ && app_.state<managers::audio::AudioRecordingManager>());

  if (const auto behind = pending_->count(session_id); behind > 0) {
    QH_INFO(kLogTarget, "Waiting for {} speech windows of session {} to be transcribed", behind, session_id);
  }
  // The slot must be free during this wait, because deliver needs it to store results. The limit
  // applies to a stretch without progress, so a long backlog that keeps moving is not cut off.
  const bool waited_out = !pending_->wait_while_progressing(session_id, options_.finish_wait_limit);
  if (have_audio) duration = recording_elapsed();

  std::unique_lock lock(session_mutex_);
  // The session may have been cancelled or replaced during the wait; then there is nothing to
  // return.
  if (!session_ || session_->session_id != session_id) return std::nullopt;
  auto& s = *session_;
  // From here on feeds and late results are ignored, so the sets and results read below are final.
  s.active = false;
  if (waited_out && s.terminating) {
    QH_WARN(kLogTarget, "Stopped waiting for {} speech windows of session {} as the program ends; their audio is kept",
            pending_->count(session_id), session_id);
  } else if (waited_out) {
    QH_WARN(kLogTarget,
            "Gave up waiting for {} speech windows of session {}: none finished in {} s; they are marked as gaps",
            pending_->count(session_id), session_id,
            std::chrono::duration_cast<std::chrono::seconds>(options_.finish_wait_limit).count());
  }
  if (!have_audio) {
    // Without an audio manager the wall time since the start is used, which includes pauses.
    duration = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - s.started_at).count());
  }

  std::vector<std::uint32_t> failed_list(s.failed.begin(), s.failed.end());
  std::vector<std::uint32_t> missing_list;
  // With 0, 1 and 2 submitted and 0 and 2 completed, 1 is missing. Silent windows were taken out
  // of submitted and do not count.
  for (auto i : s.submitted) {
    if (!s.completed.contains(i)) missing_list.push_back(i);
  }
  // Stopped while the capture was paused for the backlog: the end of the dictation was never recorded.
  const bool stopped_in_backlog_pause = s.backlog_paused && s.paused;
  const bool incomplete =
      !s.failed.empty() || s.capture_interrupted || s.submitted != s.completed || stopped_in_backlog_pause;

  if (incomplete) {
    std::vector<std::string> paragraphs{kIncompleteHeader};
    std::set<std::uint32_t> indices = s.submitted;
    indices.insert(s.failed.begin(), s.failed.end());
    std::vector<std::uint32_t> gaps;
    // Follows the index order, so each gap marker stands where its speech was. If window 1 of 0 to
    // 2 is missing, the text reads: header, text 0, the marker for segment 2, text 2.
    for (auto i : indices) {
      auto it = std::find_if(s.results.begin(), s.results.end(), [i](const ChunkResult& r) { return r.sequence == i; });
      paragraphs.push_back(it != s.results.end() ? it->text : gap_marker(i));
      if (it == s.results.end()) gaps.push_back(i);
    }
    // Ended by the system: what was not recognised in time is kept as audio for the user.
    if (s.terminating) {
      // Has to run before close_session_jobs, which deletes the window files this reads.
      if (auto folder = keep_untranscribed_audio(s, gaps)) paragraphs.push_back(kept_audio_paragraph(*folder));
    }
    if (s.capture_interrupted) paragraphs.emplace_back(kInterruptedParagraph);
    if (stopped_in_backlog_pause) paragraphs.emplace_back(kBacklogPausedParagraph);
    std::string text;
    for (std::size_t p = 0; p < paragraphs.size(); ++p) {
      if (p > 0) text += "\n\n";
      text += paragraphs[p];
    }
    QH_WARN(kLogTarget, "Session {} ended with an incomplete transcript: {} failed and {} missing speech windows{}{}",
            session_id, failed_list.size(), missing_list.size(), s.capture_interrupted ? ", capture interrupted" : "",
            stopped_in_backlog_pause ? ", stopped while paused for the backlog" : "");
    // Copied because the session is destroyed before the event is sent.
    const auto ctx = s.context;
    close_session_jobs(s);
    session_.reset();
    lock.unlock();
    ojson payload = ojson::object();
    payload["context"] = to_json(ctx);
    payload["failedSequences"] = sequence_list(failed_list);
    payload["missingSequences"] = sequence_list(missing_list);
    payload["sessionId"] = session_id;
    if (app_) app_.emit("transcription-error", payload);
    return ChunkedTranscript{std::move(text), true};
  }

  // Reached when no window failed or is missing. A recording with only silence also ends here,
  // with an empty text that is not marked incomplete.
  std::string text = assemble_chunk_transcript(s.results);
  const auto chunk_count = s.results.size();
  QH_INFO(kLogTarget, "Finalized session {}: {} chunks, {} chars, duration {}s", session_id, chunk_count, text.size(),
          duration);
  ojson payload = ojson::object();
  payload["chunkCount"] = chunk_count;
  payload["context"] = to_json(s.context);
  payload["duration"] = duration;
  payload["sessionId"] = session_id;
  payload["transcript"] = text;
  if (app_) app_.emit("chunked-session-complete", payload);
  close_session_jobs(s);
  session_.reset();
  return ChunkedTranscript{std::move(text), false};
}

// A copy made under the lock, so its values belong to the same moment and can be read without
// holding the slot. The buffers are given as sample counts only.
std::optional<ChunkedTranscriptionManager::SessionView> ChunkedTranscriptionManager::session_view() const {
  std::lock_guard lock(session_mutex_);
  if (!session_) return std::nullopt;
  const auto& s = *session_;
  SessionView v;
  v.session_id = s.session_id;
  v.context = s.context;
  v.next_index = s.next_index;
  v.submitted = s.submitted;
  v.completed = s.completed;
  v.failed = s.failed;
  v.deferred_from = s.deferred_from;
  v.mixed = s.mixed;
  v.active = s.active;
  v.paused = s.paused;
  v.backlog_paused = s.backlog_paused;
  v.capture_interrupted = s.capture_interrupted;
  v.microphone_buffered = s.microphone_buffer.size();
  v.call_audio_buffered = s.call_audio_buffer.size();
  v.frame_buffered = s.frame_buffer.size();
  return v;
}

}  // namespace qh::managers::chunked_transcription
