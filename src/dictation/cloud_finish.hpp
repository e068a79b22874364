#pragma once
// The end of a cloud live dictation, on the transcription task: the live session is closed, its
// final transcript awaited (bounded), and what streaming did not already insert is inserted or
// handed to the main thread. Cloud dictation provides the session through `LiveSession`.
//
// Three rules keep the user's text whole and the outcome honest:
//   - when the final transcript does not arrive in time, the text that streamed is kept;
//   - a suffix paste that does not answer in time is withdrawn before the fallback runs, and the
//     fallback inserts only the suffix, so no text is pasted twice;
//   - text that only streaming inserted is shown as sent (not verified) unless a verified paste
//     confirmed it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "operation_context.hpp"
#include "ports/dictation_services.hpp"

namespace qh {
class AppHandle;
class UserSession;
}  // namespace qh

namespace qh::dictation {

inline constexpr std::chrono::seconds kLiveDrainLimit{8};
inline constexpr std::chrono::seconds kSuffixPasteLimit{2};

// What streaming inserted compared with the final transcript.
struct UnpastedSuffix {
  enum class Kind { AlreadyInserted, Suffix, NothingInserted, NotStreaming } kind = Kind::NothingInserted;
  std::string suffix;
};

// The live session taken out of the cloud manager.
class LiveSession {
 public:
  virtual ~LiveSession() = default;
  // Ends the audio so that the session finishes.
  virtual void close_audio() = 0;
  // The final transcript, or none when it did not arrive within `limit` or the session failed.
  virtual std::optional<std::string> wait_final_transcript(std::chrono::milliseconds limit) = 0;
  // Everything the session streamed so far.
  virtual std::string streamed_transcript() = 0;
  virtual UnpastedSuffix unpasted_suffix(const std::string& final_transcript) = 0;
  virtual void append_transcript(const std::string& text) = 0;
  // The polish request of the session ("live" mode); the text unchanged on any failure.
  virtual std::string polish(const std::string& text) = 0;
  virtual std::string dictation_mode() = 0;
};

struct LiveFinishResult {
  std::string text;
  bool delivered = false;
  bool copy_only = false;
  // What the screen shows for delivered text.
  InsertionOutcome outcome = InsertionOutcome::PasteSentUnverified;
};

// Pastes `text` on the main thread; answers the outcome, or none when no answer came in `limit`
// (the paste is then withdrawn if it has not started).
using MainThreadPaste =
    std::function<std::optional<Result<InsertionOutcome>>(const std::string& text, std::chrono::milliseconds limit)>;

// Steps 2-8 of the live finish: an empty text means no speech.
LiveFinishResult finish_live_session(LiveSession& session, const MainThreadPaste& paste,
                                     std::chrono::milliseconds drain_limit = kLiveDrainLimit,
                                     std::chrono::milliseconds suffix_limit = kSuffixPasteLimit);

// A paste posted to the main thread that can be withdrawn until it starts.
MainThreadPaste main_thread_paste(const AppHandle& app, std::shared_ptr<UserSession> session, OperationContext context);

}  // namespace qh::dictation
