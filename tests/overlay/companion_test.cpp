// The companion snapshot: its JSON form, the visit phase, readiness, visibility and errors, and the
// bounded wait of a refresh whose main thread is busy.
#include <future>

#include "overlay_fixture.hpp"

namespace qh::test {
namespace {

using companion::build_companion_snapshot;

// Iteration has to yield the keys in the order they were inserted. The expected list is not
// alphabetical, so a JSON type that sorts its keys would fail here, as would a key added without
// extending the list.
TEST_F(OverlayTest, FreshSnapshotHasEveryKeyInOrderAndCountsRevisions) {
  const auto first = snapshot();
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"revision",
                                            "phase",
                                            "elapsed",
                                            "operationId",
                                            "ready",
                                            "recordingReady",
                                            "setupMessage",
                                            "needsPermissions",
                                            "visible",
                                            "systemAudio",
                                            "captureError",
                                            "outputError",
                                            "clipboardReady",
                                            "transcript",
                                            "transcriptView",
                                            "previewError",
                                            "activeMicrophone",
                                            "dictationCommandMode",
                                            "canUseRaw",
                                            "settings"}));
  EXPECT_EQ(first["revision"], 0);
  EXPECT_EQ(first["phase"], "idle");
  EXPECT_EQ(first["ready"], false);
  EXPECT_EQ(first["visible"], false);
  EXPECT_EQ(first["transcript"], "");
  // Comparing the dumped text checks key order as well as values. The revision inside the
  // transcript view is a separate count from the snapshot's own.
  EXPECT_EQ(first["transcriptView"].dump(), R"({"operationId":null,"revision":0,"segments":[],"finalized":false})");
  EXPECT_EQ(first["setupMessage"], std::string(companion::kPreparingMessage));
  EXPECT_TRUE(first["operationId"].is_null());
  EXPECT_TRUE(first["captureError"].is_null());
  EXPECT_EQ(first["settings"].dump(), settings::to_page_json(settings::read_settings(app())).dump());
  // Nothing changed between the two snapshots, yet the number rises from 0 to 1: it counts
  // snapshots built, not changes of state.
  EXPECT_EQ(snapshot()["revision"], 1);
}

TEST_F(OverlayTest, VisibilityFollowsReadinessPositionAndVisibilitySettings) {
  using settings::OverlayPosition;
  using settings::OverlayVisibility;
  struct Case {
    bool signed_in, companion_ready;
    OverlayPosition position;
    OverlayVisibility visibility;
    std::string overlay_state;  // recorded state, no operation
    bool ready, visible;
  };
  // Readiness needs both the sign-in and the companion flag, and without it even Always shows
  // nothing. Position None hides a ready overlay, and Hidden wins over a recorded "sent".
  // RecordingOnly hides an empty state but shows "sent" and "unavailable", so an outcome stays on
  // view after the recording has ended.
  const Case cases[] = {
      {false, true, OverlayPosition::Bottom, OverlayVisibility::Always, "", false, false},
      {true, false, OverlayPosition::Bottom, OverlayVisibility::Always, "", false, false},
      {true, true, OverlayPosition::Bottom, OverlayVisibility::Always, "", true, true},
      {true, true, OverlayPosition::Top, OverlayVisibility::Always, "", true, true},
      {true, true, OverlayPosition::None, OverlayVisibility::Always, "", true, false},
      {true, true, OverlayPosition::Bottom, OverlayVisibility::Hidden, "sent", true, false},
      {true, true, OverlayPosition::Bottom, OverlayVisibility::RecordingOnly, "", true, false},
      {true, true, OverlayPosition::Bottom, OverlayVisibility::RecordingOnly, "sent", true, true},
      {true, true, OverlayPosition::Bottom, OverlayVisibility::RecordingOnly, "unavailable", true, true},
  };
  bool signed_in = false;
  for (const auto& c : cases) {
    if (c.signed_in && !signed_in) {
      sign_in();
      signed_in = true;
    }
    // The loop signs in once and has no way back, so a signed-out row placed after a signed-in one
    // would run with the wrong user state. This stops the test instead.
    ASSERT_EQ(signed_in, c.signed_in) << "cases signed out come first";
    change_settings([&](settings::AppSettings& s) {
      s.overlay_position = c.position;
      s.overlay_visibility = c.visibility;
    });
    {
      // The lock ends with this block, so the snapshot below is built without the test holding it.
      auto lock = state()->lock();
      state()->companion_ready = c.companion_ready;
      state()->overlay_state = c.overlay_state;
    }
    const auto snap = snapshot();
    EXPECT_EQ(snap["ready"], c.ready) << snap.dump();
    EXPECT_EQ(snap["visible"], c.visible) << snap.dump();
  }
}

// Walks one visit through its phases. Each step changes one source, and the snapshot must pick the
// right one: the recorded state while there is no operation, then the operation and the recorder.
TEST_F(OverlayTest, PhaseFollowsOperationStopRecordingAndRecordedState) {
  sign_in();
  EXPECT_EQ(snapshot()["phase"], "idle");
  {
    auto lock = state()->lock();
    state()->overlay_state = "copied";
  }
  auto snap = snapshot();
  EXPECT_EQ(snap["phase"], "copied");
  EXPECT_EQ(snap["clipboardReady"], true);
  {
    auto lock = state()->lock();
    // A recorded "recording" without an operation behind it reads as idle, whereas the outcome
    // "copied" above is shown as it stands.
    state()->overlay_state = "recording";
  }
  EXPECT_EQ(snapshot()["phase"], "idle");

  // The operation exists before the recorder runs, and that gap is the phase "starting".
  auto ctx = *session->begin_recording_operation(true);
  EXPECT_EQ(snapshot()["phase"], "starting");
  recording->start(ctx);
  snap = snapshot();
  EXPECT_EQ(snap["phase"], "recording");
  EXPECT_EQ(snap["operationId"], ctx.operation_id.to_string());
  EXPECT_EQ(snap["elapsed"], 12);
  EXPECT_EQ(snap["ready"], true) << "a current operation makes the companion ready";
  EXPECT_TRUE(snap["setupMessage"].is_null());
  EXPECT_EQ(snap["activeMicrophone"], "Sim Microphone");
  ASSERT_TRUE(recording->set_capture_paused(true, ctx.operation_id).has_value());
  EXPECT_EQ(snapshot()["phase"], "paused");
  // The recorder is still paused here, so a stop that has begun must outrank the pause.
  ASSERT_TRUE(session->begin_operation_stop(ctx));
  EXPECT_EQ(snapshot()["phase"], "transcribing");
  {
    auto lock = state()->lock();
    // Once the stop has begun, a recorded "generating" takes the place of "transcribing".
    state()->overlay_state = "generating";
  }
  EXPECT_EQ(snapshot()["phase"], "generating");
}

TEST_F(OverlayTest, CaptureErrorPausesTheVisitInTheSameSnapshot) {
  sign_in();
  begin_visit();
  {
    // The simulated recorder has its own mutex, separate from the state lock. The guard is
    // confined to this block so that it is released before the snapshot is built.
    std::lock_guard l(recording->m);
    recording->error = "Microphone disconnected";
  }
  // One snapshot has to carry both the error and the paused phase. If the pause came a snapshot
  // later, the page would show an error beside a running recording.
  const auto snap = snapshot();
  EXPECT_EQ(snap["phase"], "paused");
  EXPECT_EQ(snap["captureError"], "Microphone disconnected");
  std::lock_guard l(recording->m);
  // Marks the simulated recorder as stopped before the test ends with its visit still open.
  recording->recording = false;
}

TEST_F(OverlayTest, NotedIdleKeepsAFinishedVisitsOutcome) {
  struct Case {
    std::string before;
    bool transcript;
    std::string after;
  };
  // With a transcript, the outcomes "copied" and "sent" survive the idle note, while the
  // unfinished states "transcribing" and "recording" turn into "finished". Without one even
  // "copied" falls back to idle, because no visit is left for it to describe.
  const Case cases[] = {{"copied", true, "copied"},
                        {"transcribing", true, "finished"},
                        {"sent", true, "sent"},
                        {"recording", true, "finished"},
                        {"copied", false, "idle"}};
  sign_in();
  for (const auto& c : cases) {
    {
      auto lock = state()->lock();
      state()->overlay_state = c.before;
      // Cleared on each pass, since a transcript operation left over from the row before would
      // make the last row keep "copied".
      state()->transcript_operation.reset();
      if (c.transcript) state()->transcript_operation = *session->new_operation_context();
    }
    // Called after the block above has released the state lock; the result is then read under a
    // new one.
    companion::companion_note_overlay_state(app(), "idle");
    auto lock = state()->lock();
    EXPECT_EQ(state()->overlay_state, c.after) << c.before;
  }
}

TEST_F(OverlayTest, OutputErrorBelongsToItsUserAndRecordingClearsIt) {
  sign_in("alice");
  {
    auto lock = state()->lock();
    // The error is stored with the ID of the user it belongs to, and the snapshot compares that ID
    // with the current user.
    state()->output_error = std::pair{std::string("alice"), std::string("Paste failed")};
  }
  EXPECT_EQ(snapshot()["outputError"], "Paste failed");
  sign_in("bob");
  EXPECT_TRUE(snapshot()["outputError"].is_null());
  // Bob's sign-in hid the error but did not erase it, so it is back for alice. Noting a new
  // recording is what removes it.
  sign_in("alice");
  EXPECT_EQ(snapshot()["outputError"], "Paste failed");
  companion::companion_note_overlay_state(app(), "recording");
  EXPECT_TRUE(snapshot()["outputError"].is_null());
}

TEST_F(OverlayTest, CatchUpMessageWinsOverAStoredErrorWhilePausedForBacklog) {
  sign_in();
  auto ctx = begin_visit();
  companion::companion_begin_transcript(app(), ctx);
  {
    auto lock = state()->lock();
    // The error has to belong to the signed-in user. Another user's error would be hidden anyway,
    // and the catch-up message would then win without a rival.
    state()->output_error = std::pair{std::string("alice"), std::string("Paste failed")};
  }
  // The backlog flag and the recorder's pause are set separately, and the message is expected with
  // both in place.
  companion::companion_set_backlog_paused(app(), ctx, true);
  ASSERT_TRUE(recording->set_capture_paused(true, ctx.operation_id).has_value());
  EXPECT_EQ(snapshot()["outputError"], std::string(companion::kCatchUpMessage));
  std::lock_guard l(recording->m);
  recording->recording = false;
}

TEST_F(OverlayTest, AnotherUsersTranscriptIsNotShown) {
  sign_in("alice");
  auto ctx = *session->begin_recording_operation(true);
  companion::companion_begin_transcript(app(), ctx);
  companion::companion_push_transcript_segment(app(), ctx, 0, "private words", true);
  EXPECT_EQ(snapshot()["transcript"], "private words");
  // Ends alice's operation before the user changes, so what bob sees depends on who owns the
  // transcript and not on an operation still running.
  session->cancel_recording_operation();
  sign_in("bob");
  const auto snap = snapshot();
  EXPECT_EQ(snap["transcript"], "");
  // The text, segments and operation ID are withheld from bob, but the view's revision stays at 2
  // and does not start again at 0.
  EXPECT_EQ(snap["transcriptView"].dump(), R"({"operationId":null,"revision":2,"segments":[],"finalized":false})");
}

TEST_F(OverlayTest, ReadinessComesFromTheCloudRouteOrADownloadedSpeechModel) {
  struct Case {
    bool ai_scribe;
    std::string model;
    bool ready;
  };
  // The flag says whether the model is downloaded and the string names its engine. "llama" is
  // downloaded but is no speech model, so it separates the two conditions.
  catalog->models = {{"whisper-small", {true, "Whisper"}}, {"parakeet", {false, "Parakeet"}}, {"llama", {true, "Uzu"}}};
  sign_in();
  // With ai_scribe off the cloud route is used, so an empty model name is fine. With it on, the
  // model must be in the catalog, be downloaded and handle speech; "parakeet", "llama" and
  // "missing" each fail one of these.
  const Case cases[] = {{false, "", true},      {true, "whisper-small", true}, {true, "parakeet", false},
                        {true, "llama", false}, {true, "missing", false},      {true, "", false}};
  for (const auto& c : cases) {
    change_settings([&](settings::AppSettings& s) {
      s.ai_scribe_enabled = c.ai_scribe;
      s.selected_model = c.model;
    });
    // An empty result means ready. The refusals share one message, so the reason cannot be told
    // from the text.
    auto failure = companion::check_recording_readiness(app());
    EXPECT_EQ(!failure, c.ready) << c.model;
    if (failure) {
      EXPECT_EQ(failure->message, companion::kPreparingMessage);
    }
  }
}

TEST_F(OverlayTest, RefreshShowsAndHidesTheOverlayWindowAndEmitsTheSnapshot) {
  create_windows();
  sign_in();
  auto overlay = window(overlay_geometry::kOverlayLabel);
  ASSERT_TRUE(overlay);
  EXPECT_FALSE(overlay->visible()) << "created hidden";
  // Drops events from creating the windows and signing in, so that the count of one below covers
  // just the call that follows.
  shell().clear_events();
  companion::set_companion_ready(app(), true, false);
  EXPECT_TRUE(overlay->visible());
  auto changed = shell().events_named("companion-changed");
  ASSERT_EQ(changed.size(), 1U);
  EXPECT_EQ(changed[0].payload["visible"], true);
  EXPECT_EQ(recording->preview_stops, 1) << "leaving the rehearsal stops a level preview";
  // Hiding from the menu is saved as a setting and does more than hide the window, so a later
  // refresh does not bring the overlay back.
  companion::handle_companion_menu_event(app(), "companion.hide");
  EXPECT_FALSE(overlay->visible());
  EXPECT_EQ(settings::read_settings(app()).overlay_visibility, settings::OverlayVisibility::Hidden);
}

// A thread that refreshes while the main thread waits for that very thread must not hang: the
// wait for the main thread is bounded, the refresh goes on and the snapshot is still announced.
TEST_F(OverlayTest, RefreshFromAWorkerWhileTheMainThreadWaitsOnItDoesNotDeadlock) {
  create_windows();
  sign_in();
  {
    auto lock = state()->lock();
    state()->companion_ready = true;
  }
  {
    auto geometry = app().state<overlay_geometry::GeometryState>();
    std::lock_guard l(geometry->mutex);
    // Shortened so that the expected timeouts end quickly, far inside the 20 seconds allowed
    // further down.
    geometry->main_thread_wait = 50ms;
  }
  std::promise<Result<overlay_geometry::OverlayLayout>> collapse;
  auto collapsed = collapse.get_future();
  std::promise<void> main_waiting;
  shell().post_to_main([&] {
    // Tells the test that the main thread is inside this task. From here until the join returns it
    // can run nothing else that is posted to it.
    main_waiting.set_value();
    std::thread worker([&] {
      companion::refresh_companion(app());  // the overlay must be shown: collapses the panel first
      // The refresh does not hand back the outcome of its own collapse, so the worker asks for one
      // directly to let the test check the timeout error. The main thread is still blocked in the
      // join at this point.
      collapse.set_value(overlay_geometry::set_controls_expanded(app(), false, std::nullopt));
    });
    worker.join();  // the main thread waits for the worker
  });
  main_waiting.get_future().wait();
  // An unbounded wait would leave worker and main thread waiting on each other, and the future
  // would not become ready. The limit turns that hang into a failure.
  ASSERT_EQ(collapsed.wait_for(20s), std::future_status::ready) << "the worker hangs on the main thread";
  auto result = collapsed.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Timed out waiting for the main thread");
  // The collapse timed out, yet the refresh still went on to show the window.
  EXPECT_TRUE(window(overlay_geometry::kOverlayLabel)->visible());
  // The promise is set before the worker exits, so the main thread may still be in the join. The
  // event is therefore waited for and not looked up once.
  EXPECT_TRUE(shell().wait_for_event("companion-changed", 5s));
}

}  // namespace
}  // namespace qh::test
