// Chunk jobs, their window files and the pending-job tracker.
#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "core/json.hpp"
#include "managers/chunked_transcription.hpp"

namespace qh::managers::chunked_transcription {

namespace fs = std::filesystem;

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  // The error_code overload matters: a failure lands in ec instead of being thrown, and this is
  // reached from ChunkJob's destructor and its noexcept move assignment, where an escaping
  // exception would end the process. A file that is already gone is no error.
  fs::remove(p, ec);
}

namespace {

// Splits a duration into whole seconds and the remaining nanoseconds, as the pair [secs, nanos]. A
// negative duration counts as 0, so both parts are never negative; 1'500'000'000 ns gives [1,
// 500000000].
json duration_json(std::chrono::nanoseconds d) {
  const auto count = d.count() < 0 ? 0 : d.count();
  // "secs" then "nanos": written by hand below to keep this order.
  return json::array({count / 1'000'000'000, count % 1'000'000'000});
}

std::string duration_text(std::chrono::nanoseconds d) {
  const auto parts = duration_json(d);
  return fmt::format(R"({{"secs":{},"nanos":{}}})", parts[0].get<std::int64_t>(), parts[1].get<std::int64_t>());
}

// Takes {"secs":S,"nanos":N} or [S, N]. A part of the wrong type stays empty, so a negative or
// fractional number is reported as a missing field.
Result<std::chrono::nanoseconds> parse_duration(const json& value) {
  const auto invalid = [] { return Err(std::string("invalid type: expected struct Duration")); };
  std::optional<std::uint64_t> secs, nanos;
  auto take = [](const json& v) -> std::optional<std::uint64_t> {
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) return std::nullopt;
    return v.get<std::uint64_t>();
  };
  if (value.is_array()) {
    if (value.size() != 2) return invalid();
    secs = take(value[0]);
    nanos = take(value[1]);
  } else if (value.is_object()) {
    if (value.contains("secs")) secs = take(value["secs"]);
    if (value.contains("nanos")) nanos = take(value["nanos"]);
  } else {
    return invalid();
  }
  if (!secs) return Err(std::string("missing field `secs`"));
  if (!nanos) return Err(std::string("missing field `nanos`"));
  if (*nanos >= 1'000'000'000) return Err(std::string("invalid value: nanos out of range"));
  // Keeps the sum below within 64 bits. The largest seconds value let through is 9223372035; with
  // 999'999'999 ns added it is still under INT64_MAX, whereas one second more could overflow.
  if (*secs > static_cast<std::uint64_t>(INT64_MAX / 1'000'000'000 - 1)) {
    return Err(std::string("invalid value: duration out of range"));
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(*secs) * 1'000'000'000 + static_cast<std::int64_t>(*nanos));
}

}  // namespace

std::string job_timing_to_json(const JobTiming& timing) {
  return fmt::format(R"({{"start":{},"end":{}}})", duration_text(timing.start), duration_text(timing.end));
}

Result<JobTiming> parse_job_timing(std::string_view text) {
  // Repeated keys must be refused, which the plain parser would hide: count them on the way in.
  std::vector<std::string> top_keys;
  int depth = 0;
  auto counter = [&](int d, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) ++depth;
    if (event == json::parse_event_t::object_end || event == json::parse_event_t::array_end) --depth;
    // Depth 1 means a key of the outermost object. The "secs" and "nanos" inside "start" and "end"
    // arrive at depth 2 and are not collected, so their normal recurrence is not taken for a
    // duplicate.
    if (event == json::parse_event_t::key && d == 1) top_keys.push_back(parsed.get<std::string>());
    (void)depth;
    return true;
  };
  json value;
  try {
    value = json::parse(text.begin(), text.end(), counter);
  } catch (const json::exception& e) {
    return Err(std::string(e.what()));
  }
  JobTiming timing;
  if (value.is_array()) {
    if (value.size() != 2) return Err(std::string("invalid length: expected struct JobTiming with 2 elements"));
    timing.start = QH_TRY(parse_duration(value[0]));
    timing.end = QH_TRY(parse_duration(value[1]));
    return timing;
  }
  if (!value.is_object()) return Err(std::string("invalid type: expected struct JobTiming"));
  // Exactly one of each key must have been seen. Once this loop is through, both lookups below
  // find their key.
  for (const char* key : {"start", "end"}) {
    const auto n = std::count(top_keys.begin(), top_keys.end(), key);
    if (n == 0) return Err(fmt::format("missing field `{}`", key));
    if (n > 1) return Err(fmt::format("duplicate field `{}`", key));
  }
  timing.start = QH_TRY(parse_duration(value["start"]));
  timing.end = QH_TRY(parse_duration(value["end"]));
  return timing;
}

fs::path session_directory(const fs::path& temp_root, const std::string& session_id) {
  return temp_root / ("quillharbor_chunks_" + session_id);
}

ChunkJobPaths chunk_job_paths(const fs::path& temp_root, const std::string& session_id, std::uint32_t index) {
  const fs::path sample =
      session_directory(temp_root, session_id) / fmt::format("quillharbor_transcription_{}_{}.raw", session_id, index);
  fs::path partial = sample;
  // Only the last extension is replaced: for session "ab" and index 3,
  // "quillharbor_transcription_ab_3.raw" becomes "quillharbor_transcription_ab_3.raw.partial" in
  // the same directory.
  partial.replace_extension("raw.partial");
  return {partial, sample};
}

// Expects the final ".raw" path, so that "x_3.raw" gives "x_3.job.json". From the partial path
// only ".partial" would be replaced, naming a different file.
fs::path timing_path(const fs::path& sample_path) {
  fs::path p = sample_path;
  p.replace_extension("job.json");
  return p;
}

std::vector<float> bytes_to_samples(std::string_view bytes) {
  // Trailing bytes that don't fill a whole float are ignored: 10 bytes give 2 samples.
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = 0;
    // Starts at the highest byte so that the first one ends up lowest, whatever the machine's own
    // byte order. Bytes 00 00 80 3F become 0x3F800000, which is 1.0f. The unsigned cast stops
    // bytes from 0x80 up from being sign-extended over the others.
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | static_cast<unsigned char>(bytes[i * 4 + b]);
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

// ---- PendingJobTracker ----

void PendingJobTracker::add(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  // PendingJobGuard's constructor does not count, so each armed guard needs its own add; without
  // it, the guard's release would take away another job's count.
  ++counts_[session_id];
}

void PendingJobTracker::release(const std::string& session_id) {
  {
    std::lock_guard lock(mutex_);
    // An unknown session is ignored, so a guard dropped after remove() has no effect on the count.
    if (auto it = counts_.find(session_id); it != counts_.end()) {
      if (it->second <= 1) {
        counts_.erase(it);
      } else {
        --it->second;
      }
    }
  }
  // All sessions share one condition variable, so every waiter is woken and checks its own session
  // again.
  changed_.notify_all();
}

void PendingJobTracker::remove(const std::string& session_id) {
  {
    std::lock_guard lock(mutex_);
    counts_.erase(session_id);
  }
  changed_.notify_all();
}

std::uint32_t PendingJobTracker::count(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(session_id);
  return it == counts_.end() ? 0 : it->second;
}

bool PendingJobTracker::wait_until_idle(const std::string& session_id, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  auto idle = [&] {
    auto it = counts_.find(session_id);
    return it == counts_.end() || it->second == 0;
  };
  while (!idle()) {
    // Worked out again on each wake, so a cap set during the wait takes effect at once. Idleness
    // is tested first: an idle session gives true even when the deadline has passed.
    const auto until = cap_ ? std::min(deadline, *cap_) : deadline;
    if (std::chrono::steady_clock::now() >= until) return false;
    changed_.wait_until(lock, until);
  }
  return true;
}

void PendingJobTracker::cap_waits(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    // The cap only ever moves earlier: after one 5 s away, another 8 s away changes nothing.
    cap_ = cap_ ? std::min(*cap_, deadline) : deadline;
  }
  changed_.notify_all();
}

bool PendingJobTracker::wait_while_progressing(const std::string& session_id, std::chrono::milliseconds stall_limit) {
  std::unique_lock lock(mutex_);
  const auto pending = [&]() -> std::uint32_t {
    auto it = counts_.find(session_id);
    return it == counts_.end() ? 0 : it->second;
  };
  for (;;) {
    // Each round starts a fresh stall limit from the present count. With a limit of 3 minutes and
    // three jobs ending after 2, 4 and 6 minutes, the wait succeeds at 6 minutes, though no single
    // round was longer than 2.
    const std::uint32_t before = pending();
    if (before == 0) return true;
    const auto now = std::chrono::steady_clock::now();
    auto deadline = now + stall_limit;
    const auto cap = cap_;
    if (cap) {
      if (now >= *cap) return false;
      deadline = std::min(deadline, *cap);
    }
    // A new cap wakes the wait, which then goes on under it.
    if (!changed_.wait_until(lock, deadline, [&] { return pending() < before || cap_ != cap; })) return false;
  }
}

// ---- PendingJobGuard ----

PendingJobGuard::PendingJobGuard(PendingJobGuard&& other) noexcept
    : session_id_(std::move(other.session_id_)), tracker_(std::move(other.tracker_)), armed_(other.armed_) {
  // The count now belongs to the new guard; were both armed, one job would be released twice.
  other.armed_ = false;
}

PendingJobGuard& PendingJobGuard::operator=(PendingJobGuard&& other) noexcept {
  if (this != &other) {
    // Gives back the count this guard already holds before its session id is overwritten.
    if (armed_ && tracker_) tracker_->release(session_id_);
    session_id_ = std::move(other.session_id_);
    tracker_ = std::move(other.tracker_);
    armed_ = other.armed_;
    other.armed_ = false;
  }
  return *this;
}

PendingJobGuard::~PendingJobGuard() {
  if (armed_ && tracker_) tracker_->release(session_id_);
}

// ---- ChunkJob ----

ChunkJob::ChunkJob(std::string session_id, OperationContext context, RecognitionOptions options, JobAudio audio,
                   std::optional<PendingJobGuard> pending_guard, std::shared_ptr<std::atomic<bool>> cancel_flag,
                   std::uint32_t index)
    : session_id_(std::move(session_id)),
      context_(std::move(context)),
      options_(std::move(options)),
      audio_(std::move(audio)),
      pending_guard_(std::move(pending_guard)),
      cancel_flag_(std::move(cancel_flag)),
      index_(index) {}

ChunkJob::ChunkJob(ChunkJob&& other) noexcept
    : session_id_(std::move(other.session_id_)),
      context_(std::move(other.context_)),
      options_(std::move(other.options_)),
      audio_(std::move(other.audio_)),
      pending_guard_(std::move(other.pending_guard_)),
      cancel_flag_(other.cancel_flag_),
      index_(other.index_),
      delete_files_(other.delete_files_) {
  // The moved-from audio still has the persisted alternative, so its destructor would otherwise go
  // on to delete files that now belong to the new job.
  other.delete_files_ = false;
  other.pending_guard_.reset();
}

ChunkJob& ChunkJob::operator=(ChunkJob&& other) noexcept {
  if (this != &other) {
    // Must come before audio_ is replaced, as the old job's paths are lost after that.
    remove_files();
    session_id_ = std::move(other.session_id_);
    context_ = std::move(other.context_);
    options_ = std::move(other.options_);
    audio_ = std::move(other.audio_);
    // Also releases the old job's pending count, whether or not the other job brings a guard.
    pending_guard_ = std::move(other.pending_guard_);
    cancel_flag_ = other.cancel_flag_;
    index_ = other.index_;
    delete_files_ = other.delete_files_;
    other.delete_files_ = false;
    other.pending_guard_.reset();
  }
  return *this;
}

// The files go first; the pending guard is destroyed after this body. A waiter woken by the count
// reaching 0 therefore doesn't overtake the deletion.
ChunkJob::~ChunkJob() { remove_files(); }

JobTiming ChunkJob::timing() const {
  if (const auto* p = std::get_if<PersistedAudio>(&audio_)) return p->timing;
  if (const auto* h = std::get_if<HeldAudio>(&audio_)) return h->timing;
  return {};
}

std::chrono::nanoseconds ChunkJob::queued_span() const {
  const JobTiming t = timing();
  // Never negative: a window from 2 s to 7 s spans 5 s, and a preview, whose timing is all zero,
  // spans 0.
  return t.end > t.start ? t.end - t.start : std::chrono::nanoseconds{0};
}

// Only persisted audio has files. Ownership is not given up here, so the destructor tries again,
// which does no harm once they are gone.
void ChunkJob::remove_files() {
  if (!delete_files_) return;
  const auto* p = std::get_if<PersistedAudio>(&audio_);
  if (!p) return;
  remove_quietly(p->sample_path);
  remove_quietly(timing_path(p->sample_path));
}

void ChunkJob::keep_on_disk() {
  delete_files_ = false;
  // A disarmed guard no longer releases, so the count stays until the tracker is told directly
  // through release() or remove().
  if (pending_guard_) pending_guard_->disarm();
}

void ChunkJob::release_parts() {
  delete_files_ = false;
  // Destroying an armed guard lowers the pending count right now, not when the job is dropped.
  // Files not yet removed at this point would stay on disk.
  pending_guard_.reset();
}

}  // namespace qh::managers::chunked_transcription
