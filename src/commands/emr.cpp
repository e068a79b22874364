/*
 * Lets the pages scan the EMR window and fill its fields for a signed-in user with privacy mode
 * off. The four commands that reach the bridge share one path: take session and bridge from the
 * application's state, pass `check`, then hand the bridge call to the blocking pool through
 * `run_blocking` and wait for the answer. `QH_TRY` ends a command at the first failure, so a
 * refused user causes no scan, window change or event. The two overlay requests also publish their
 * scan as an event. The status relay stands apart and uses neither session nor bridge.
 */
#include "commands/emr.hpp"

#include <exception>

#include "../settings.hpp"  // the settings record (not the settings commands beside this file)
#include "clipboard.hpp"
#include "core/log.hpp"
#include "emr_bridge.hpp"
#include "managers/user_session.hpp"
#include "ports/dictation_services.hpp"

namespace qh::commands {
namespace {
constexpr std::string_view kLogTarget = "commands::emr";

// The wording of one command: two refusals for `check`, and the prefix that `run_blocking` puts
// before its own failure texts. The members are views, so they must point at text that outlives
// every call, as the literals below do.
struct Texts {
  std::string_view sign_in;
  std::string_view privacy;
  std::string_view prefix;
};

constexpr Texts kCapture{"Sign in to use Smart Pull and Smart Push.",
                         "Smart Pull and Smart Push are disabled while Privacy Mode is on.",
                         "Failed to scan EMR window: "};
constexpr Texts kPush{"Sign in to use Smart Push.", "Smart Push is disabled while Privacy Mode is on.",
                      "Failed to push fields to EMR: "};
constexpr Texts kPull{"Sign in to use Smart Pull.", "Smart Pull is disabled while Privacy Mode is on.",
                      "Failed to scan EMR window: "};
// An overlay push only scans at this stage and fills nothing, so its prefix speaks of scanning
// while its refusals speak of Smart Push.
constexpr Texts kOverlayPush{"Sign in to use Smart Push.", "Smart Push is disabled while Privacy Mode is on.",
                             "Failed to scan EMR window: "};

// The signed-in user, or the command's refusal (sign-in first, then privacy mode).
Result<std::string> check(const AppHandle& app, const UserSession& session, const Texts& texts) {
  // The order decides the refusal: with no user and privacy mode on, the caller gets the sign-in
  // text, and the settings are read only once a user is known.
  auto user = session.get_current_user();
  if (!user) return Err(std::string(texts.sign_in));
  if (settings::read_settings(app).privacy_mode_enabled) return Err(std::string(texts.privacy));
  return *user;
}

// Runs `work` on the blocking pool and waits for it; a task that ends in a fault or never runs
// fails with the prefix and a description.
template <class T, class F>
Result<T> run_blocking(const AppHandle& app, std::string_view prefix, F work) {
  auto [tx, rx] = oneshot<Result<T>>();
  auto sender = std::make_shared<OneShotSender<Result<T>>>(std::move(tx));
  app.runtime().spawn_blocking([sender, prefix = std::string(prefix), work = std::move(work)]() mutable {
    try {
      // An error that `work` returns travels as an ordinary answer and keeps its own text. An
      // exception gets the prefix, as in "Failed to scan EMR window: task failed: " followed by
      // `what()`.
      sender->send(work());
    } catch (const std::exception& e) {
      sender->send(Err(std::string(prefix) + "task failed: " + e.what()));
    }
  });
  auto answer = rx.wait();
  if (!answer) return Err(std::string(prefix) + "task was cancelled");
  return std::move(*answer);
}

// Shows and focuses the main window; failures are only logged.
void show_main_window(const AppHandle& app) {
  auto window = app.window("main");
  if (!window) {
    QH_DEBUG(kLogTarget, "Main window not found");
    return;
  }
  // Showing and focusing are tried independently: after a failed show is logged, focus is still
  // attempted.
  if (auto shown = window->show(); !shown) QH_ERROR(kLogTarget, "Failed to show window: {}", shown.error());
  if (auto focused = window->set_focus(); !focused) QH_ERROR(kLogTarget, "Failed to focus window: {}", focused.error());
}

// The lambda holds the bridge by shared pointer and the user by value, so both last as long as the
// task that uses them.
Result<EmrSnapshot> scan(Call& c, const Texts& texts, std::shared_ptr<EmrBridge> bridge, const std::string& user) {
  return run_blocking<EmrSnapshot>(c.app(), texts.prefix, [bridge, user] { return bridge->capture_snapshot(user); });
}

}  // namespace

void register_emr_commands(CommandTable& table) {
  // Each call builds a fresh list, which lets the push command append its own arguments without
  // changing what the others declare.
  const auto emr_args = [] {
    return std::vector<Arg>{app_arg(), state_arg<UserSession>("session", "UserSession"),
                            state_arg<EmrBridge>("bridge", "EmrBridge")};
  };
  table.add(
      {"capture_emr_snapshot", Kind::Async, emr_args(), "EmrSnapshot, or error text", [](Call& c) -> CommandResult {
         auto session = QH_TRY(c.state<UserSession>("session"));
         auto bridge = QH_TRY(c.state<EmrBridge>("bridge"));
         const auto user = QH_TRY(check(c.app(), *session, kCapture));
         return to_json(QH_TRY(scan(c, kCapture, bridge, user)));
       }});
  auto push_args = emr_args();
  push_args.push_back(json_arg("snapshotId", "string"));
  push_args.push_back(json_arg("expectedWindowTitle", "string"));
  push_args.push_back(json_arg("fills", "array of EmrFieldFill"));
  table.add({"push_emr_fields", Kind::Async, push_args, "EmrPushSummary, or error text", [](Call& c) -> CommandResult {
               auto session = QH_TRY(c.state<UserSession>("session"));
               auto bridge = QH_TRY(c.state<EmrBridge>("bridge"));
               auto snapshot_id = QH_TRY(c.arg<std::string>("snapshotId"));
               auto expected_title = QH_TRY(c.arg<std::string>("expectedWindowTitle"));
               auto fills = QH_TRY(c.arg<std::vector<EmrFieldFill>>("fills"));
               // The arguments are read before the check, so one that cannot be read is reported
               // ahead of a refusal.
               const auto user = QH_TRY(check(c.app(), *session, kPush));
               // With nothing to fill, the caller gets a default summary and the bridge is not
               // called. Standing after the check, this shortcut still refuses a caller who is not
               // signed in or has privacy mode on.
               if (fills.empty()) return to_json(EmrPushSummary{});
               auto summary = QH_TRY(run_blocking<EmrPushSummary>(
                   c.app(), kPush.prefix, [app = c.app(), bridge, user, snapshot_id, expected_title, fills]() mutable {
                     return bridge->push_fields(app, user, snapshot_id, expected_title, std::move(fills));
                   }));
               return to_json(summary);
             }});
  // The page's own pull progress, relayed to every window; a failed emit is dropped.
  table.add({"notify_emr_context_status",
             Kind::Sync,
             {app_arg(), json_arg("attached", "bool"), json_arg("label", "optional string"),
              json_arg("pulling", "bool"), json_arg("error", "optional string")},
             "null",
             [](Call& c) -> CommandResult {
               // The event goes out only when all four arguments were readable, so no window
               // receives a partly filled status.
               EmrContextStatus status;
               status.attached = QH_TRY(c.arg<bool>("attached"));
               status.label = QH_TRY(c.arg<std::optional<std::string>>("label"));
               status.pulling = QH_TRY(c.arg<bool>("pulling"));
               status.error = QH_TRY(c.arg<std::optional<std::string>>("error"));
               c.app().emit("emr-context-status", to_json(status));
               return nullptr;
             }});
  table.add({"request_overlay_smart_pull", Kind::Async, emr_args(), "EmrSnapshot, or error text",
             [](Call& c) -> CommandResult {
               auto session = QH_TRY(c.state<UserSession>("session"));
               auto bridge = QH_TRY(c.state<EmrBridge>("bridge"));
               const auto user = QH_TRY(check(c.app(), *session, kPull));
               // Sent after the check, so a refused request announces nothing, and before the
               // scan, so the windows hear of the pull while it is still running.
               c.app().emit("emr-context-status", to_json(EmrContextStatus{false, std::nullopt, true, std::nullopt}));
               auto snapshot = QH_TRY(scan(c, kPull, bridge, user));
               auto payload = to_json(snapshot);
               // The same JSON goes to the windows and back to the caller, so both work from one
               // scan. A failed scan has already returned and sends no such event.
               c.app().emit("emr-overlay-pull-requested", payload);
               return payload;
             }});
  table.add({"request_overlay_smart_push", Kind::Async, emr_args(), "EmrSnapshot, or error text",
             [](Call& c) -> CommandResult {
               auto session = QH_TRY(c.state<UserSession>("session"));
               auto bridge = QH_TRY(c.state<EmrBridge>("bridge"));
               const auto user = QH_TRY(check(c.app(), *session, kOverlayPush));
               auto snapshot = QH_TRY(scan(c, kOverlayPush, bridge, user));
               auto payload = to_json(snapshot);
               // Everything visible waits for a successful scan: if it fails, the controls and the
               // main window are left as they were. `OverlayControls` is optional and skipped when
               // absent. The event goes last, and a main window that cannot be shown does not hold
               // it back.
               if (auto controls = c.app().state<OverlayControls>()) controls->collapse_controls();
               show_main_window(c.app());
               c.app().emit("emr-overlay-push-requested", payload);
               return payload;
             }});
}

}  // namespace qh::commands
