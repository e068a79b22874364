/*
 * The fixture puts a simulated app, a scripted recording, an empty model catalogue, a simulated
 * mouse hook and a real user session together, so that companion and overlay code runs against
 * doubles that a test can steer. SetUp registers the doubles with the app first, then the
 * companion state and the overlay adapters. A test usually calls create_windows, sign_in and
 * begin_visit, in that order, leaving out what it does not need. begin_visit starts the operation
 * in the session and hands its id to the recording, so both agree on which visit is running.
 * Results are read back through snapshot(), the companion state, the settings or the simulated
 * shell's windows and events.
 */
#pragma once
// A simulated application with the companion, the overlay windows and the outside-click monitor
// registered as start-up registers them, a real user session and a scripted recording.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "actions.hpp"
#include "companion.hpp"
#include "core/log.hpp"
#include "managers/user_session.hpp"
#include "overlay.hpp"
#include "overlay_geometry.hpp"
#include "platform/file_key_value_store.hpp"
#include "platform/sim/sim_input_hook.hpp"
#include "settings.hpp"
#include "shell/xvfb.hpp"
#include "support/fake_page.hpp"
#include "wiring/app_adapters.hpp"
#include "wiring/overlay_adapters.hpp"
#include "wiring/settings_adapters.hpp"

namespace qh::test {

using namespace std::chrono_literals;

// The recording manager as the companion sees it, scripted.
struct ScriptedRecording final : companion::CompanionRecording {
  // Tests that end a visit by setting `recording` directly take this lock as well.
  std::mutex m;
  bool recording = false;
  bool paused = false;
  Uuid token;
  std::optional<std::string> error;
  std::optional<std::string> binding;
  std::optional<std::string> resume_refusal;
  int preview_stops = 0;
  std::function<void()> on_binding_query;  // runs (unlocked) when the active binding is asked for

  // The operation id becomes the token that set_capture_paused compares, so a pause for another
  // visit is refused. `error` and `resume_refusal` keep what the test scripted.
  void start(const OperationContext& ctx) {
    std::lock_guard l(m);
    recording = true;
    paused = false;
    token = ctx.operation_id;
    binding = "transcribe";
  }
  bool is_recording() override {
    std::lock_guard l(m);
    return recording;
  }
  bool is_paused() override {
    std::lock_guard l(m);
    // `paused` can stay true after a test ends the recording, so it counts only while recording.
    return recording && paused;
  }
  // A refusal leaves `paused` as it was. `resume_refusal` applies to resuming only, so a pause
  // still works while it is set.
  Status set_capture_paused(bool p, const Uuid& t) override {
    std::lock_guard l(m);
    if (!recording) return Err("No visit is recording.");
    if (t != token) return Err("The active visit has changed.");
    if (!p && resume_refusal) return Err(*resume_refusal);
    paused = p;
    return {};
  }
  std::uint64_t recording_elapsed_seconds() override { return recording ? 12 : 0; }
  bool is_call_audio_live() override {
    std::lock_guard l(m);
    return recording && !paused;
  }
  std::optional<std::string> capture_error() override {
    std::lock_guard l(m);
    return error;
  }
  std::optional<std::string> microphone_name() override { return std::string("Sim Microphone"); }
  std::optional<std::string> active_binding_id() override {
    // The mutex is not recursive, so the hook runs before it is taken and may call this object's
    // other methods. The answer below then reflects what the hook changed.
    if (on_binding_query) on_binding_query();
    std::lock_guard l(m);
    return recording ? binding : std::nullopt;
  }
  void stop_any_mic_preview() override {
    std::lock_guard l(m);
    ++preview_stops;
  }
};

struct ScriptedCatalog final : companion::CompanionModelCatalog {
  std::map<std::string, companion::CatalogModel> models;
  std::optional<companion::CatalogModel> model_info(const std::string& id) override {
    auto it = models.find(id);
    if (it == models.end()) return std::nullopt;
    return it->second;
  }
};

class OverlayTest : public testing::Test {
 protected:
  // A derived fixture calls this first. One session object is registered as UserSession, as
  // CurrentUserProvider and behind SessionView, so a single sign_in is seen through all three.
  void SetUp() override {
    app().manage<platform::KeyValueStores>(std::make_shared<platform::FileKeyValueStores>(app().app_data_dir()));
    app().manage<companion::CompanionRecording>(recording);
    app().manage<companion::CompanionModelCatalog>(catalog);
    app().manage<platform::GlobalMouseHook>(hook);
    app().manage<UserSession>(session);
    app().manage<CurrentUserProvider>(session);
    app().manage<settings::SessionService>(std::make_shared<adapters::SessionView>(session));
    companion::register_companion_state(app());
    overlay::register_overlay_adapters(app());
  }
  const AppHandle& app() { return sim.app(); }
  platform::sim::SimShell& shell() { return sim.shell(); }

  // Runs `fn` on the main thread and waits for it.
  template <class F>
  void on_main(F&& fn) {
    auto r = app().run_on_main([&] { fn(); }, 10s);
    EXPECT_TRUE(r.has_value());
  }
  void create_windows() {
    on_main([&] { overlay::create_overlay_windows(app()); });
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(hook->wait_listening(5s));
  }
  void sign_in(const std::string& user = "alice") {
    // set_user needs the ticket of a begun transition, and the token is set only once the user is
    // accepted. For "alice" it is "token-of-alice".
    auto ticket = session->begin_auth_transition();
    ASSERT_TRUE(ticket.has_value());
    ASSERT_TRUE(session->set_user(*ticket, user).has_value());
    session->set_auth_token("token-of-" + user);
  }
  OperationContext begin_visit() {
    auto ctx = session->begin_recording_operation(true);
    // EXPECT is used because ASSERT cannot return from a function that has a result.
    EXPECT_TRUE(ctx.has_value());
    recording->start(*ctx);
    return *ctx;
  }
  void change_settings(const std::function<void(settings::AppSettings&)>& change) {
    (void)settings::update_settings(app(), [&](settings::AppSettings& s) -> Result<void> {
      change(s);
      return {};
    });
  }
  ojson snapshot() { return companion::to_json(companion::build_companion_snapshot(app())); }
  std::shared_ptr<companion::CompanionState> state() { return app().state<companion::CompanionState>(); }
  std::shared_ptr<platform::sim::SimWindow> window(std::string_view label) { return shell().sim_window(label); }

  // Members are destroyed in reverse order, so the app outlives the fixture's own pointers to the
  // doubles. They are shared because the app holds the same objects that the tests script and
  // inspect.
  SimApp sim;
  std::shared_ptr<ScriptedRecording> recording = std::make_shared<ScriptedRecording>();
  std::shared_ptr<ScriptedCatalog> catalog = std::make_shared<ScriptedCatalog>();
  std::shared_ptr<platform::sim::SimMouseHook> hook = std::make_shared<platform::sim::SimMouseHook>();
  std::shared_ptr<UserSession> session = std::make_shared<UserSession>();
};

}  // namespace qh::test
