/*
 * Runs a dictation recognised on this device: a chunked transcription session yields the text, and
 * a streaming session may run beside it. `start` opens the sessions for an operation; `finish`
 * later closes the chunked one and sorts what came back into a `RouteResult`. Streaming is
 * optional throughout, but without the chunked manager both calls report failure.
 */
#include "dictation/local_route.hpp"

#include <chrono>

#include "core/log.hpp"
#include "managers/chunked_transcription.hpp"
#include "managers/streaming.hpp"
#include "platform/app_handle.hpp"

namespace qh::dictation {

namespace {
constexpr std::string_view kLogTarget = "dictation::local_route";
using Clock = std::chrono::steady_clock;
}  // namespace

LocalRoute::LocalRoute(const AppHandle& app)
    : streaming_(app.state<managers::streaming::StreamingManager>()),
      chunked_(app.state<managers::chunked_transcription::ChunkedTranscriptionManager>()) {}

Result<std::string> LocalRoute::start(const std::string& binding_id, const OperationContext& context,
                                      bool with_call_audio) {
  if (!chunked_) return Err(std::string("Chunked transcription manager unavailable"));
  if (with_call_audio) {
    QH_INFO(kLogTarget, "Using rolling mixed transcription for system-audio recording");
    // Mixed recording starts no streaming session, so one still active is cancelled first.
    if (streaming_) streaming_->cancel_active_session();
    auto started = chunked_->start_mixed_session(context);
    if (!started) QH_ERROR(kLogTarget, "Failed to start mixed transcription session: {}", started.error());
    return started;
  }
  // A streaming failure is logged and not returned, because the chunked session below decides
  // whether the start succeeded.
  if (streaming_ && binding_id != "workspace") {
    if (auto streamed = streaming_->start_session(binding_id, context); !streamed) {
      QH_ERROR(kLogTarget, "Failed to start streaming session: {}", streamed.error());
    }
  }
  auto started = chunked_->start_session(context);
  if (!started) QH_ERROR(kLogTarget, "Failed to start chunked transcription session: {}", started.error());
  return started;
}

// Route and mode keep their defaults, `Local` and `Disabled`, on every return.
RouteResult LocalRoute::finish(const OperationContext& context, const managers::audio::StopOutcome& stopped) {
  RouteResult result;
  if (!stopped.stopped) {
    result.kind = ResultKind::NoAudio;
    return result;
  }
  if (!chunked_) {
    result.kind = ResultKind::Failed;
    result.text = stopped.error.value_or("Chunked transcription manager unavailable for rolling recording");
    return result;
  }
  // A capture that stopped with an error is still finished; the mark must precede
  // `finish_session`, which ends the session.
  if (stopped.error) {
    QH_ERROR(kLogTarget, "Capture stopped with an error: {}", *stopped.error);
    chunked_->mark_capture_interrupted(context);
  }
  const auto finish_at = Clock::now();
  auto finished = chunked_->finish_session(context);
  if (!finished) {
    result.kind = ResultKind::Failed;
    result.text = "Recording session is no longer available";
    return result;
  }
  result.text = std::move(finished->text);
  // Failed windows outrank the text check: white space from an incomplete session gives
  // `Incomplete`, not `Blank`.
  result.kind = finished->incomplete ? ResultKind::Incomplete : kind_of_text(result.text);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - finish_at).count();
  QH_DEBUG(kLogTarget, "Transcription completed in {:.3}ms ({} chars)", static_cast<double>(us) / 1000.0,
           result.text.size());
  return result;
}

// Ends streaming only; the chunked session is not touched here.
void LocalRoute::cancel() {
  if (streaming_) streaming_->cancel_active_session();
}

}  // namespace qh::dictation
