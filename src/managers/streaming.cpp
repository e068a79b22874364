/*
 * Keeps at most one transcription session, gathers its text parts by sequence number and reports
 * its progress to the application as events. Parts are announced with note_expected_part before
 * their text arrives through on_chunk_transcribed, and the session ends by being finished,
 * cancelled or replaced. Calls that carry another operation's context leave the session alone, so
 * late results cannot leak into a newer one. mutex_ guards session_ throughout.
 */
#include "managers/streaming.hpp"

#include <ctime>

#include <fmt/format.h>

#include "core/os_time.hpp"
#include "core/uuid.hpp"
#include "settings.hpp"

namespace qh::managers::streaming {

namespace {

// Reads the session without locking, so callers hold mutex_.
bool belongs(const std::optional<StreamingSession>& session, const OperationContext& context) {
  return session && session->context == context;
}

}  // namespace

std::string_view mode_name(StreamingMode mode) {
  switch (mode) {
    case StreamingMode::RealTime:
      return "RealTime";
    case StreamingMode::Accumulating:
      return "Accumulating";
    case StreamingMode::Disabled:
      break;
  }
  return "Disabled";
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  // floor, unlike a truncating cast, keeps the remainder non-negative before 1970: -0.25 s becomes
  // -1 s plus 750000000 ns.
  auto secs = floor<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  const std::tm tm = utc_calendar_time(tt);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Uses the shortest of 0, 3, 6 or 9 digits that loses nothing: 250000000 ns gives ".250" and
  // 1500 ns gives ".000001500".
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  return out + "+00:00";
}

Result<std::string> StreamingManager::start_session(const std::string& binding_id, const OperationContext& context) {
  const auto settings = settings::read_settings(app_);
  StreamingMode mode = StreamingMode::Disabled;
  // In the Disabled mode the session still exists and collects parts; it just sends no chunk
  // events.
  if (!settings.ai_scribe_enabled && settings.streaming_mode_enabled) mode = StreamingMode::RealTime;

  StreamingSession session{Uuid::new_v4().to_string(), context, std::chrono::steady_clock::now(), {}, 0, mode};
  // Copied before the session is moved away, since the event and the return value need it.
  const std::string id = session.session_id;
  {
    std::lock_guard lock(mutex_);
    session_ = std::move(session);
  }
  ojson payload = ojson::object();
  payload["bindingId"] = binding_id;
  payload["context"] = to_json(context);
  payload["mode"] = std::string(mode_name(mode));
  payload["sessionId"] = id;
  app_.emit("streaming-session-started", payload);
  return id;
}

void StreamingManager::note_expected_part(const OperationContext& context, std::uint32_t index) {
  std::lock_guard lock(mutex_);
  if (!belongs(session_, context)) return;
  // Index 4 means that 5 parts are expected. A lower index arriving later leaves the count
  // unchanged.
  const std::uint64_t wanted = std::uint64_t(index) + 1;
  if (wanted > session_->expected_parts) session_->expected_parts = static_cast<std::uint32_t>(wanted);
}

void StreamingManager::on_chunk_transcribed(const OperationContext& context, std::uint32_t sequence,
                                            const std::string& text) {
  std::lock_guard lock(mutex_);
  if (!belongs(session_, context)) return;
  // With 3 parts expected, sequence 2 is accepted and 3 is dropped. For a repeated sequence the
  // first text stays and no second event is sent.
  if (sequence >= session_->expected_parts || session_->parts.contains(sequence)) return;
  session_->parts.emplace(sequence, text);
  if (session_->mode != StreamingMode::RealTime) return;
  ojson payload = ojson::object();
  payload["confidence"] = nullptr;
  payload["context"] = to_json(context);
  payload["id"] = session_->session_id + ":" + std::to_string(sequence);
  payload["isPartial"] = false;
  payload["sequence"] = sequence;
  payload["sessionId"] = session_->session_id;
  payload["text"] = text;
  payload["timestamp"] = rfc3339_utc(std::chrono::system_clock::now());
  // Sent with mutex_ held, so the session cannot be finished or cancelled between storing a part
  // and announcing it.
  app_.emit("transcript-chunk", payload);
}

StreamingMode StreamingManager::session_mode(const OperationContext& context) {
  std::lock_guard lock(mutex_);
  return belongs(session_, context) ? session_->mode : StreamingMode::Disabled;
}

std::optional<StreamingSessionSummary> StreamingManager::finish_session(const OperationContext& context) {
  std::lock_guard lock(mutex_);
  if (!belongs(session_, context)) return std::nullopt;
  // Taken out and cleared under the lock, so only one caller gets the summary; a second call
  // returns nothing.
  StreamingSession session = std::move(*session_);
  session_.reset();
  StreamingSessionSummary summary;
  for (const auto& [sequence, text] : session.parts) {
    // Counting parts, not just looking at the text, keeps a separator after an empty first part:
    // "" and "b" give " b".
    if (!summary.transcript.empty() || summary.total_parts > 0) summary.transcript += ' ';
    summary.transcript += text;
    ++summary.total_parts;
  }
  summary.session_id = std::move(session.session_id);
  summary.context = std::move(session.context);
  summary.duration = std::chrono::steady_clock::now() - session.started_at;
  summary.expected_parts = session.expected_parts;
  summary.mode = session.mode;
  return summary;
}

void StreamingManager::cancel_session_for(const OperationContext& context) {
  std::optional<StreamingSession> taken;
  {
    std::lock_guard lock(mutex_);
    if (!belongs(session_, context)) return;
    taken = std::move(session_);
    // A moved-from optional still holds a value, so it must be reset explicitly. The event is sent
    // after the lock is released.
    session_.reset();
  }
  ojson payload = ojson::object();
  payload["sessionId"] = taken->session_id;
  app_.emit("streaming-session-cancelled", payload);
}

// Ends the session whichever operation it belongs to.
void StreamingManager::cancel_active_session() {
  std::lock_guard lock(mutex_);
  if (!session_) return;
  ojson payload = ojson::object();
  payload["sessionId"] = session_->session_id;
  app_.emit("streaming-session-cancelled", payload);
  session_.reset();
}

std::optional<StreamingSession> StreamingManager::snapshot() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, which later changes to the session do not reach.
  return session_;
}

bool emit_streaming_session_complete(const AppHandle& app, const StreamingSessionSummary& summary,
                                     const std::optional<std::string>& replacement) {
  ojson payload = ojson::object();
  payload["completedParts"] = summary.total_parts;
  payload["context"] = to_json(summary.context);
  payload["duration"] = std::chrono::duration_cast<std::chrono::seconds>(summary.duration).count();
  payload["expectedParts"] = summary.expected_parts;
  payload["mode"] = std::string(mode_name(summary.mode));
  payload["sessionId"] = summary.session_id;
  // Compares counts only: 4 of 5 is incomplete, while 0 of 0 counts as complete.
  payload["streamingComplete"] = summary.total_parts == summary.expected_parts;
  payload["totalParts"] = summary.total_parts;
  // A replacement changes the text alone; the counts still describe the streamed parts.
  payload["transcript"] = replacement ? *replacement : summary.transcript;
  app.emit("streaming-session-complete", payload);
  return true;
}

}  // namespace qh::managers::streaming
