#pragma once
// The bounded queue of transcription jobs and its single worker thread.
//
// A job type `Job` provides:
//   const std::string& session_id() const;
//   std::chrono::nanoseconds queued_span() const;   // audio counted against the 60 s bound
//   const std::shared_ptr<std::atomic<bool>>& cancel_flag() const;
// Jobs are moved in and out; dropping a job runs its own clean-up.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace qh::inference_queue {

inline constexpr std::size_t kMaxQueuedJobs = 8;
inline constexpr std::chrono::nanoseconds kMaxQueuedAudio = std::chrono::seconds(60);

// Logs the escaped-job line of the worker.
void log_job_panicked();

// The error of a job whose engine lock was left poisoned by an earlier failure.
std::string engine_lock_failed();

struct Accepted {
  bool full = false;  // 8 jobs now waiting, or exactly 60 s of queued audio
};

template <class Job>
struct Refused {
  Job job;
};

template <class Job>
using EnqueueResult = std::variant<Accepted, Refused<Job>>;

template <class Job>
struct RunningJob {
  std::string session_id;
  std::shared_ptr<std::atomic<bool>> cancelled;
};

template <class Job>
struct QueueState {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> jobs;
  std::optional<Job> preview;
  std::optional<RunningJob<Job>> running;
  std::chrono::nanoseconds queued_audio{0};
  bool shut_down = false;
};

// What the worker does with a job; provided by the owner of the sessions.
template <class Job>
struct WorkerHooks {
  std::function<void(Job&&)> process;      // runs a live job (takes ownership)
  std::function<void(Job&)> remove_files;  // clean-up of a job that was cancelled
  std::function<void()> after_job;         // re-offers deferred work
};

template <class Job>
class InferenceQueue {
 public:
  InferenceQueue() : state_(std::make_shared<QueueState<Job>>()) {}
  ~InferenceQueue() { shutdown(); }
  InferenceQueue(const InferenceQueue&) = delete;
  InferenceQueue& operator=(const InferenceQueue&) = delete;

  // Starts the single worker thread. Throws std::system_error when no thread can be created.
  void start_worker(WorkerHooks<Job> hooks) {
    std::lock_guard lock(handle_mutex_);
    // The thread shares only the queue state, so it may outlive this handle after a shutdown
    // called from inside a job.
    worker_ = std::thread([state = state_, hooks = std::move(hooks)] { run_worker(*state, hooks); });
  }

  EnqueueResult<Job> try_enqueue(Job job) {
    std::optional<Job> dropped_preview;
    bool full = false;
    {
      std::lock_guard lock(state_->mutex);
      const auto span = clamp_span(job);
      if (state_->shut_down || job.cancel_flag()->load() || state_->jobs.size() >= kMaxQueuedJobs ||
          state_->queued_audio + span > kMaxQueuedAudio) {
        return Refused<Job>{std::move(job)};
      }
      state_->queued_audio += span;
      state_->jobs.push_back(std::move(job));
      full = state_->jobs.size() == kMaxQueuedJobs || state_->queued_audio == kMaxQueuedAudio;
      if (state_->preview) {
        dropped_preview = std::move(state_->preview);
        state_->preview.reset();
      }
    }
    dropped_preview.reset();
    state_->wake.notify_one();
    return Accepted{full};
  }

  // Puts a live-preview job in the single preview slot, replacing a waiting one. Dropped when
  // the queue is shut down or the job's session is cancelled; never refused for back-pressure.
  void submit_preview(Job job) {
    std::optional<Job> dropped;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->shut_down || job.cancel_flag()->load()) {
        dropped = std::move(job);
      } else {
        dropped = std::move(state_->preview);
        state_->preview = std::move(job);
      }
    }
    dropped.reset();
    state_->wake.notify_one();
  }

  // Blocks until a job is available; none once the queue is shut down.
  std::optional<Job> next_job() { return next_job_in(*state_); }

  void finish_job() { finish_job_in(*state_); }

  void cancel_session_jobs(const std::string& session_id) {
    std::vector<Job> removed;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->running && state_->running->session_id == session_id) {
        state_->running->cancelled->store(true);
      }
      std::optional<Job> preview;
      removed = remove_session_jobs_locked(session_id, true, preview);
      if (preview) removed.push_back(std::move(*preview));
    }
    removed.clear();
    state_->wake.notify_all();
  }

  // Takes the session's waiting jobs out of the queue (a waiting preview of it is dropped) and
  // hands them back without cancelling them; the job being run is left alone.
  std::vector<Job> take_session_jobs(const std::string& session_id) {
    std::vector<Job> taken;
    std::optional<Job> dropped_preview;
    {
      std::lock_guard lock(state_->mutex);
      taken = remove_session_jobs_locked(session_id, false, dropped_preview);
    }
    dropped_preview.reset();
    return taken;
  }

  // Takes waiting jobs of `session_id` from the front of the queue, in order, for as long as
  // `fits` accepts each (the worker recognises them together with the job it is running). A job
  // of another session or a refused one ends the run; a waiting preview stays.
  std::vector<Job> take_following(const std::string& session_id, const std::function<bool(const Job&)>& fits) {
    std::vector<Job> taken;
    {
      std::lock_guard lock(state_->mutex);
      while (!state_->jobs.empty()) {
        Job& front = state_->jobs.front();
        if (front.session_id() != session_id || front.cancel_flag()->load() || !fits(front)) break;
        const auto span = clamp_span(front);
        state_->queued_audio = state_->queued_audio > span ? state_->queued_audio - span : std::chrono::nanoseconds{0};
        taken.push_back(std::move(front));
        state_->jobs.pop_front();
      }
    }
    return taken;
  }

  void shutdown() {
    std::vector<Job> removed;
    {
      std::lock_guard lock(state_->mutex);
      state_->shut_down = true;
      if (state_->running) state_->running->cancelled->store(true);
      for (auto& job : state_->jobs) {
        job.cancel_flag()->store(true);
        removed.push_back(std::move(job));
      }
      state_->jobs.clear();
      if (state_->preview) {
        state_->preview->cancel_flag()->store(true);
        removed.push_back(std::move(*state_->preview));
        state_->preview.reset();
      }
      state_->queued_audio = std::chrono::nanoseconds{0};
    }
    removed.clear();
    state_->wake.notify_all();

    std::lock_guard lock(handle_mutex_);
    if (!worker_.joinable()) return;
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
    } else {
      worker_.join();
    }
  }

  // Observers for the owner and for tests.
  std::size_t queued_jobs() const {
    std::lock_guard lock(state_->mutex);
    return state_->jobs.size();
  }
  std::chrono::nanoseconds queued_audio() const {
    std::lock_guard lock(state_->mutex);
    return state_->queued_audio;
  }

 private:
  // With the lock held: the session's waiting jobs taken out of the queue, its waiting preview
  // into `preview` (all marked cancelled when `cancel`).
  std::vector<Job> remove_session_jobs_locked(const std::string& session_id, bool cancel, std::optional<Job>& preview) {
    std::vector<Job> removed;
    std::deque<Job> kept;
    for (auto& job : state_->jobs) {
      if (job.session_id() == session_id) {
        if (cancel) job.cancel_flag()->store(true);
        const auto span = clamp_span(job);
        state_->queued_audio = state_->queued_audio > span ? state_->queued_audio - span : std::chrono::nanoseconds{0};
        removed.push_back(std::move(job));
      } else {
        kept.push_back(std::move(job));
      }
    }
    state_->jobs = std::move(kept);
    if (state_->preview && state_->preview->session_id() == session_id) {
      if (cancel) state_->preview->cancel_flag()->store(true);
      preview = std::move(state_->preview);
      state_->preview.reset();
    }
    return removed;
  }

  static std::chrono::nanoseconds clamp_span(const Job& job) {
    const auto span = job.queued_span();
    return span.count() > 0 ? span : std::chrono::nanoseconds{0};
  }

  static std::optional<Job> next_job_in(QueueState<Job>& state) {
    std::unique_lock lock(state.mutex);
    if (state.shut_down) return std::nullopt;
    while (state.jobs.empty() && !state.preview) {
      state.wake.wait(lock);
      if (state.shut_down) return std::nullopt;
    }
    std::optional<Job> job;
    if (!state.jobs.empty()) {
      job.emplace(std::move(state.jobs.front()));
      state.jobs.pop_front();
      const auto span = clamp_span(*job);
      state.queued_audio = state.queued_audio > span ? state.queued_audio - span : std::chrono::nanoseconds{0};
    } else {
      job.emplace(std::move(*state.preview));
      state.preview.reset();
    }
    state.running = RunningJob<Job>{job->session_id(), job->cancel_flag()};
    return job;
  }

  static void finish_job_in(QueueState<Job>& state) {
    std::lock_guard lock(state.mutex);
    state.running.reset();
  }

  static void run_worker(QueueState<Job>& state, const WorkerHooks<Job>& hooks) {
    for (;;) {
      auto job = next_job_in(state);
      if (!job) return;
      bool panicked = false;
      try {
        if (job->cancel_flag()->load()) {
          if (hooks.remove_files) hooks.remove_files(*job);
          job.reset();
        } else if (hooks.process) {
          Job owned = std::move(*job);
          job.reset();
          hooks.process(std::move(owned));
        }
      } catch (...) {
        panicked = true;
      }
      job.reset();
      finish_job_in(state);
      if (panicked) log_job_panicked();
      if (hooks.after_job) {
        try {
          hooks.after_job();
        } catch (...) {
          log_job_panicked();
        }
      }
    }
  }

  std::shared_ptr<QueueState<Job>> state_;
  mutable std::mutex handle_mutex_;
  std::thread worker_;
};

}  // namespace qh::inference_queue
