// The EMR and paste commands through the page, on the scripted desktop.
#include <gtest/gtest.h>

#include "platform/file_key_value_store.hpp"
#include "rate_limiter.hpp"
#include "settings.hpp"
#include "sim_insertion.hpp"

namespace qh {
namespace {

using platform::ControlKind;
using platform::sim::SimElementSpec;
using test::FakePage;
using test::SimInsertion;

// page is built from s.sim, and members are initialised in the order of declaration, so s has to
// stay above it.
struct PageFixture : testing::Test {
  SimInsertion s;
  FakePage page{s.sim};
  void SetUp() override {
    // Stores are backed by files in the app's data directory and registered before each test body
    // runs.
    s.app().manage<platform::KeyValueStores>(std::make_shared<platform::FileKeyValueStores>(s.app().app_data_dir()));
  }
  // A sign-in takes two steps: the ticket from begin_auth_transition has to be handed to set_user.
  // A failed assertion here ends only this helper, not the test that called it.
  void sign_in(const std::string& user = "user-1") {
    auto ticket = s.session->begin_auth_transition();
    ASSERT_TRUE(s.session->set_user(*ticket, user));
  }
  // Reads the settings, changes one flag and writes the whole set back, so the other settings keep
  // their values.
  void privacy(bool on) {
    auto settings = settings::read_settings(s.app());
    settings.privacy_mode_enabled = on;
    settings::write_settings(s.app(), settings);
  }
  // An EMR window with one field behind our own window.
  void chart() {
    // Tests rely on the window title and on this being the only field: the push must name the same
    // title, and the field gets the id qh_field_0.
    s.desktop->add_process(700, "/usr/bin/emr");
    auto w = s.desktop->add_window({700, "Chart - Doe"});
    s.desktop->add_element(s.desktop->root_element(w), SimElementSpec{.kind = ControlKind::Edit, .name = "Plan"});
    s.desktop->set_foreground(w);
  }
};

// A command with the error it must give when nobody is signed in, and the one for a signed-in user
// in Privacy Mode.
struct Refusal {
  std::string command;
  std::string sign_in;
  std::string privacy;
};

// Privacy Mode is on during both passes. In the first one both conditions are broken, so getting
// the sign-in message proves that sign-in is checked first; after sign_in the same calls reach the
// privacy check.
TEST_F(PageFixture, EveryEmrCommandChecksSignInThenPrivacy) {
  const Refusal refusals[] = {
      {"capture_emr_snapshot", "Sign in to use Smart Pull and Smart Push.",
       "Smart Pull and Smart Push are disabled while Privacy Mode is on."},
      {"push_emr_fields", "Sign in to use Smart Push.", "Smart Push is disabled while Privacy Mode is on."},
      {"request_overlay_smart_pull", "Sign in to use Smart Pull.", "Smart Pull is disabled while Privacy Mode is on."},
      {"request_overlay_smart_push", "Sign in to use Smart Push.", "Smart Push is disabled while Privacy Mode is on."},
  };
  // push_emr_fields needs arguments. The fill has no fieldId, yet the refusal is what comes back,
  // not a complaint about the arguments.
  const json push_args = {{"snapshotId", "x"}, {"expectedWindowTitle", "t"}, {"fills", json::array({{"a", "b"}})}};
  privacy(true);
  for (const auto& r : refusals) {
    const json args = r.command == "push_emr_fields" ? push_args : json::object();
    EXPECT_EQ(page.invoke(r.command, args).error(), r.sign_in);
  }
  sign_in();
  for (const auto& r : refusals) {
    const json args = r.command == "push_emr_fields" ? push_args : json::object();
    EXPECT_EQ(page.invoke(r.command, args).error(), r.privacy);
  }
  // None of the eight refused calls sent an event to the shell, so the overlay is not told of a
  // request that was turned down.
  EXPECT_TRUE(s.sim.shell().events().empty());
}

// Walks from an empty desktop to a filled field. The chart opens only after the first scan, which
// therefore fails for want of a window although the user is signed in.
TEST_F(PageFixture, ScanPushAndTheOverlayRequests) {
  sign_in();
  EXPECT_EQ(page.invoke("capture_emr_snapshot").error(), std::string(emr::kNoWindow));
  // An empty push answers at once, whatever the snapshot id.
  auto empty =
      page.invoke("push_emr_fields", {{"snapshotId", "never"}, {"expectedWindowTitle", ""}, {"fills", json::array()}});
  EXPECT_EQ(empty.value, json::parse(R"({"filledCount":0,"failedCount":0,"abortedReason":null,"results":[]})"));

  chart();
  // The overlay request returns the snapshot itself, and its snapshotId and field id are what the
  // following push refers to.
  auto snap = page.invoke("request_overlay_smart_pull");
  ASSERT_TRUE(snap.ok) << snap.value.dump();
  EXPECT_EQ(snap.value["fields"][0]["id"], "qh_field_0");
  auto pushed =
      page.invoke("push_emr_fields", {{"snapshotId", snap.value["snapshotId"]},
                                      {"expectedWindowTitle", "Chart - Doe"},
                                      {"fills", json::array({{{"fieldId", "qh_field_0"}, {"value", "Rest"}}})}});
  ASSERT_TRUE(pushed.ok) << pushed.value.dump();
  EXPECT_EQ(pushed.value["filledCount"], 1);
  // A fill without its fieldId is reported as a malformed argument naming the missing key, even
  // though the snapshot id is unknown as well.
  auto missing =
      page.invoke("push_emr_fields",
                  {{"snapshotId", "x"}, {"expectedWindowTitle", "t"}, {"fills", json::array({{{"value", "Rest"}}})}});
  EXPECT_NE(missing.error().find("missing field `fieldId`"), std::string::npos) << missing.error();

  auto push_request = page.invoke("request_overlay_smart_push");
  ASSERT_TRUE(push_request.ok);
  std::vector<std::string> events;
  for (const auto& e : s.sim.shell().events()) events.push_back(e.event);
  // The exact list also shows what stays silent: the failed scan, the empty push, the real push
  // and the malformed one add no event. The pull sends its status before the request.
  EXPECT_EQ(events, (std::vector<std::string>{"emr-context-status", "emr-overlay-pull-requested",
                                              "emr-overlay-push-requested"}));
  // Compared as dumped text, so the order of the keys counts too. The status is sent while the
  // pull is still running, hence pulling is true and nothing is attached yet.
  EXPECT_EQ(s.sim.shell().events()[0].payload.dump(), R"({"attached":false,"label":null,"pulling":true,"error":null})");
}

// Follows one recording operation through its pastes: a chunk, the finished note, a late text with
// no target left, and a call after the operation has ended.
TEST_F(PageFixture, PasteCommandsAnswerTheOutcomeAndCacheNotes) {
  sign_in();
  s.desktop->add_process(500, "/usr/bin/editor");
  auto w = s.desktop->add_window({500, "Chart"});
  auto field = s.desktop->add_element(s.desktop->root_element(w), SimElementSpec{});
  s.desktop->focus(field);
  auto context = *s.session->begin_recording_operation(false);
  // The field has the focus by now, so it becomes the paste target for this operation.
  s.worker->capture_paste_target(context.operation_id, true, false);

  auto chunk = page.invoke("paste_transcript_chunk", {{"content", "Chunk. "}, {"context", to_json(context)}});
  EXPECT_EQ(chunk.value, "pasted_verified");
  EXPECT_TRUE(s.worker->current_target_token()) << "chunks keep the target";
  // The field receives the text without its Markdown marks, added after the chunk, while the cache
  // keeps the Markdown source for the user. Unlike a chunk, the note also gives up the target,
  // which the last check of this step confirms.
  auto note = page.invoke("paste_markdown_as_plain", {{"markdown", "**Plan:** rest"}, {"context", to_json(context)}});
  EXPECT_EQ(note.value, "pasted_verified");
  EXPECT_EQ(s.desktop->value_of(field), "Chunk. Plan: rest");
  EXPECT_EQ(s.cache->get_for_user("user-1")->content, "**Plan:** rest");
  EXPECT_EQ(s.feedback->seen().back(), "tray: idle");
  EXPECT_FALSE(s.worker->current_target_token());

  // No target any more: the text waits on the clipboard.
  auto generated = page.invoke("paste_generated_content", {{"content", "Generated"}, {"context", to_json(context)}});
  EXPECT_EQ(generated.value, "clipboard_ready");
  EXPECT_EQ(s.clipboard->content().text, "Generated");

  // Completing the operation makes its context stale, so the same context that worked above is now
  // refused with an error instead of falling back to the clipboard.
  s.session->complete_operation(context);
  EXPECT_EQ(page.invoke("paste_markdown_as_rtf", {{"markdown", "x"}, {"context", to_json(context)}}).error(),
            "Operation context is stale");
}

}  // namespace
}  // namespace qh
