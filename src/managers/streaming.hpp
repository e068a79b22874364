#pragma once
// The streaming session of a local dictation: collects the text of every transcribed speech window
// under its sequence number and, in real-time mode, sends each one to the pages at once as
// "transcript-chunk" so that they can paste the dictation piece by piece while the user speaks.
//
// One `StreamingManager` exists per process (registered as shared state at start-up). It holds at
// most one session, tied to one recording operation by its `OperationContext`; every call made for
// another operation does nothing and reports nothing.
//
// Operations used by cancel and logout (both never fail):
//   cancel_active_session()      removes whatever session exists and sends
//                                "streaming-session-cancelled" {sessionId}.
//   cancel_session_for(context)  the same, only for the session of that operation.
//
// Locking: one mutex guards the slot; only event emission runs under it. Any thread may call.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "operation_context.hpp"
#include "platform/app_handle.hpp"

namespace qh::managers::streaming {

enum class StreamingMode : std::uint8_t { Disabled = 0, RealTime = 1, Accumulating = 2 };

// "Disabled", "RealTime", "Accumulating".
std::string_view mode_name(StreamingMode mode);

struct StreamingSession {
  std::string session_id;
  OperationContext context;
  std::chrono::steady_clock::time_point started_at;
  std::map<std::uint32_t, std::string> parts;
  std::uint32_t expected_parts = 0;
  StreamingMode mode = StreamingMode::Disabled;
};

struct StreamingSessionSummary {
  std::string session_id;
  OperationContext context;
  std::string transcript;  // the parts in sequence order joined with one space
  std::chrono::nanoseconds duration{0};
  std::uint32_t expected_parts = 0;
  std::uint32_t total_parts = 0;
  StreamingMode mode = StreamingMode::Disabled;
};

class StreamingManager {
 public:
  explicit StreamingManager(AppHandle app) : app_(std::move(app)) {}

  // Starts a session for the operation (replacing any other silently) and sends
  // "streaming-session-started" {bindingId, context, mode, sessionId}. The mode is Disabled with
  // the AI scribe on, else RealTime when streaming is enabled in the settings. Answers the id.
  Result<std::string> start_session(const std::string& binding_id, const OperationContext& context);

  // The chunked session numbered window `index`: the session now expects index + 1 parts.
  void note_expected_part(const OperationContext& context, std::uint32_t index);

  // A window's text; kept once per announced index; sent as "transcript-chunk" in RealTime mode.
  void on_chunk_transcribed(const OperationContext& context, std::uint32_t sequence, const std::string& text);

  // The session's mode, Disabled when the operation has no session.
  StreamingMode session_mode(const OperationContext& context);

  // Takes the operation's session out and summarises it (no event).
  std::optional<StreamingSessionSummary> finish_session(const OperationContext& context);

  void cancel_session_for(const OperationContext& context);
  void cancel_active_session();

  // For diagnostics and tests: a copy of the current session.
  std::optional<StreamingSession> snapshot() const;

 private:
  AppHandle app_;
  mutable std::mutex mutex_;
  std::optional<StreamingSession> session_;
};

// Sends "streaming-session-complete" for the summary, with `replacement` as its transcript when
// given. Answers whether the event was sent.
bool emit_streaming_session_complete(const AppHandle& app, const StreamingSessionSummary& summary,
                                     const std::optional<std::string>& replacement);

// The current UTC time in RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits as needed.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

}  // namespace qh::managers::streaming
