#pragma once
// The local route of a dictation: speech recognised on this device by the chunked transcription,
// with live streaming beside it (not in the workspace), or, with call audio, the mixed session
// alone. It has the cloud route's shape: start at the start of the recording, finish once capture
// has stopped, cancel when the start goes no further. It only produces a result; the ending
// (dictation/ending.hpp) decides what becomes of it.

#include <memory>
#include <string>

#include "core/result.hpp"
#include "dictation/ending.hpp"
#include "managers/audio.hpp"
#include "operation_context.hpp"

namespace qh {
class AppHandle;
namespace managers::chunked_transcription {
class ChunkedTranscriptionManager;
}
namespace managers::streaming {
class StreamingManager;
}
}  // namespace qh

namespace qh::dictation {

class LocalRoute {
 public:
  // Over the registered managers (either may be missing).
  explicit LocalRoute(const AppHandle& app);

  // Starts the sessions of a recording; the chunked session's id, or why it did not start.
  Result<std::string> start(const std::string& binding_id, const OperationContext& context, bool with_call_audio);
  // The result once capture stopped: the chunked session's text, or why there is none.
  RouteResult finish(const OperationContext& context, const managers::audio::StopOutcome& stopped);
  // Ends the streaming session a start left behind.
  void cancel();

 private:
  std::shared_ptr<managers::streaming::StreamingManager> streaming_;
  std::shared_ptr<managers::chunked_transcription::ChunkedTranscriptionManager> chunked_;
};

}  // namespace qh::dictation
