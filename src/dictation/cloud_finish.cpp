#include "dictation/cloud_finish.hpp"

#include <atomic>

#include "audio_toolkit/unicode.hpp"
#include "core/channel.hpp"
#include "core/log.hpp"
#include "dictation/ending.hpp"
#include "managers/user_session.hpp"
#include "platform/app_handle.hpp"
#include "settings.hpp"

namespace qh::dictation {

namespace {

constexpr std::string_view kLogTarget = "dictation::cloud_finish";

std::string trimmed(const std::string& text) { return std::string(audio_toolkit::unicode::trim_white_space(text)); }

}  // namespace

LiveFinishResult finish_live_session(LiveSession& session, const MainThreadPaste& paste,
                                     std::chrono::milliseconds drain_limit, std::chrono::milliseconds suffix_limit) {
  session.close_audio();
  auto final_transcript = session.wait_final_transcript(drain_limit);
  if (!final_transcript) {
    QH_DEBUG(kLogTarget, "Timed out waiting for cloud live session drain");
    // The text that streamed is all there is: keep it rather than treat the dictation as empty.
    final_transcript = session.streamed_transcript();
  }
  const std::string transcript = *final_transcript;
  LiveFinishResult result;
  if (trimmed(transcript).empty()) return result;

  const bool raw = settings::normalize_dictation_mode(session.dictation_mode()) == "raw";
  const auto outcome = session.unpasted_suffix(transcript);
  switch (outcome.kind) {
    case UnpastedSuffix::Kind::AlreadyInserted:
      result.text = transcript;
      result.delivered = true;
      result.outcome = InsertionOutcome::PasteSentUnverified;
      break;
    case UnpastedSuffix::Kind::Suffix: {
      auto answer = paste(outcome.suffix, suffix_limit);
      if (answer && *answer) {
        session.append_transcript(outcome.suffix);
        result.text = transcript;
        result.delivered = true;
        // The streamed part was never checked, so the whole shows as sent (or as left on the
        // clipboard when that is where the rest went), never as verified.
        result.outcome = **answer == InsertionOutcome::ClipboardReady ? InsertionOutcome::ClipboardReady
                                                                      : InsertionOutcome::PasteSentUnverified;
      } else {
        // The paste did not happen (it was withdrawn or failed): only the rest is still to insert.
        result.text = outcome.suffix;
      }
      break;
    }
    case UnpastedSuffix::Kind::NothingInserted:
      result.text = raw ? trimmed(transcript) : trimmed(session.polish(transcript));
      break;
    case UnpastedSuffix::Kind::NotStreaming:
      result.text = transcript;
      result.copy_only = true;
      break;
  }
  if (result.delivered && !raw) {
    const std::string streamed = session.streamed_transcript();
    if (trimmed(streamed).size() > 2) (void)session.polish(streamed);
  }
  return result;
}

MainThreadPaste main_thread_paste(const AppHandle& app, std::shared_ptr<UserSession> session,
                                  OperationContext context) {
  return [app, session, context](const std::string& text,
                                 std::chrono::milliseconds limit) -> std::optional<Result<InsertionOutcome>> {
    // Whoever takes the claim first decides: the main thread pastes, or the waiter withdraws it.
    auto claim = std::make_shared<std::atomic<bool>>(false);
    auto [tx, rx] = oneshot<Result<InsertionOutcome>>();
    auto sender = std::make_shared<OneShotSender<Result<InsertionOutcome>>>(std::move(tx));
    app.post_to_main([app, session, context, text, claim, sender] {
      if (claim->exchange(true)) return;
      sender->send(paste_into_target(app, context, text, session, true));
    });
    auto answer = rx.wait_for(limit);
    if (answer) return std::move(*answer);
    if (!claim->exchange(true)) return std::nullopt;  // withdrawn before it started
    // It started just now: its answer is on the way.
    auto late = rx.wait_for(std::chrono::seconds(10));
    if (late) return std::move(*late);
    return std::nullopt;
  };
}

}  // namespace qh::dictation
