#pragma once
// The paste-target worker: when a dictation starts it remembers the text field that has the keyboard
// focus (the paste target); when the text is ready it brings exactly that field back into focus,
// tells whether a paste changed the field's value, and returns the focus to where it was.
//
// All accessibility work runs on one thread, "quillharbor-uia-worker"; everything else talks to it
// through `UiaWorker`, by requests with one-shot replies and 5-second time-outs. A target is pinned
// by its runtime id, process id, process creation time and session, its top-level window and its
// own window, so that a paste never lands in another application or a recycled window.
//
// Entry points (any thread; the paste pipeline in clipboard.hpp calls them on the main thread):
// - `begin_capture_paste_target(operation id, attempt, lenient, on_answer)` at the start of a
//   dictation: attempt = the binding is not "workspace" and none of our own windows has focus;
//   lenient = the setting `compatibility_paste_enabled`. It arms the slot for the operation and
//   returns at once: locating the focused field can take seconds on a first use, and the capture
//   must not wait for it. The worker answers later (`on_answer` is told on its thread); every
//   slot operation first waits for a capture still under way (up to 5 s), so nothing sees the slot
//   half-made. `capture_paste_target` does both and answers the target's token, or none.
// - `release_target_for_operation(operation id)` at every end of an operation (completion, cancel,
//   failed start, delayed finish).
// - the token operations below, used by the paste pipeline.
//
// Lock order: the slot before the cancel-flag map; the cancel-flag map is never held while waiting
// for the worker. `capture_paste_target` holds the slot while it waits for the worker.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "core/channel.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "platform/accessibility.hpp"

namespace qh {

inline constexpr std::string_view kUiaWorkerThreadName = "quillharbor-uia-worker";

// The answer of `UiaWorker::verify_insertion`.
enum class VerifyAnswer : int {
  Changed = 0,     // the target has the focus and its value differs from the baseline
  Unobserved = 1,  // the target has the focus but no change could be observed (no baseline, no value)
  Lost = 2,        // the target lost focus, is gone, its value is unchanged, or text it held beside the
                   // paste is gone
};

namespace uia {

// Shared between a client and the worker for one focus request.
struct RequestControl {
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<bool>> done;
  std::chrono::steady_clock::time_point deadline;
  bool may_continue() const { return std::chrono::steady_clock::now() < deadline && !cancel->load() && !done->load(); }
};

struct Capture {
  std::string token;
  bool lenient = false;
  std::shared_ptr<OneShotSender<bool>> reply;
  // Told the answer on the worker thread after the reply, when set.
  std::function<void(bool)> on_answer;
};
struct RestoreTarget {
  std::string token;
  RequestControl control;
  std::shared_ptr<OneShotSender<bool>> reply;
};
struct Verify {
  std::string token;
  std::shared_ptr<OneShotSender<int>> reply;
};
struct RestorePrevious {
  std::string token;
  RequestControl control;
  std::shared_ptr<OneShotSender<bool>> reply;
};
struct Release {
  std::string token;
};
struct Shutdown {};

using UiaRequest = std::variant<Capture, RestoreTarget, Verify, RestorePrevious, Release, Shutdown>;

// Whether the path of a process image names a remote-session client (Citrix, the remote desktop
// clients, VMware Horizon).
bool is_remote_session_client_path(std::string_view image_path);

}  // namespace uia

class UiaWorker {
 public:
  // Starts the worker thread over `desktop` (null: every request answers its failure value).
  // Fails with "failed to spawn UIA worker thread".
  static Result<std::shared_ptr<UiaWorker>> spawn(std::shared_ptr<platform::AccessibleDesktop> desktop);
  ~UiaWorker();
  UiaWorker(const UiaWorker&) = delete;
  UiaWorker& operator=(const UiaWorker&) = delete;

  void begin_capture_paste_target(const Uuid& operation_id, bool attempt, bool lenient,
                                  std::function<void(bool captured)> on_answer = {});
  std::optional<std::string> capture_paste_target(const Uuid& operation_id, bool attempt, bool lenient);
  bool release_target_for_operation(const Uuid& operation_id);
  std::optional<std::string> current_target_token();
  bool is_current_target(const std::string& token);
  bool restore_target_focus(const std::string& token);
  VerifyAnswer verify_insertion(const std::string& token);
  bool finish_target(const std::string& token);

  // Every client wait and every focus deadline.
  static constexpr std::chrono::seconds kReplyTimeout{5};

 private:
  UiaWorker() = default;
  bool release_token(const std::string& token);  // slot lock held by the caller where it matters
  bool focus_request(const std::string& token, bool restore_target);
  // Waits for a capture still under way and files its answer in the slot; slot lock held.
  void settle_capture();

  std::shared_ptr<Channel<uia::UiaRequest>> requests_ = std::make_shared<Channel<uia::UiaRequest>>();
  std::mutex thread_mutex_;
  std::jthread thread_;
  std::mutex flags_mutex_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> cancel_flags_;
  struct PendingCapture {
    std::string token;
    OneShotReceiver<bool> answer;
  };
  struct Slot {
    std::optional<std::string> token;
    bool armed = false;
    Uuid operation_id;
    std::optional<PendingCapture> pending;
  };
  mutable std::mutex slot_mutex_;
  Slot slot_;
};

}  // namespace qh
